// The definition of the batch builds of one feature type and distance; included only by their units.
#pragma once

#include "distance/measures.hpp"
#include "python/dispatch.hpp"

namespace orvanum::python {

template <FeatureKind F>
struct FeatureType;
template <>
struct FeatureType<FeatureKind::vii> {
    using type = VII;
};
template <>
struct FeatureType<FeatureKind::vvi> {
    using type = VVI;
};
template <>
struct FeatureType<FeatureKind::vvv> {
    using type = VVV;
};

template <DistanceKind D>
struct MeasureType;
template <>
struct MeasureType<DistanceKind::euclidean> {
    using type = CentroidEuclideanDistance;
};
template <>
struct MeasureType<DistanceKind::manhattan> {
    using type = CentroidManhattanDistance;
};
template <>
struct MeasureType<DistanceKind::avgintercluster> {
    using type = AverageInterclusterDistance;
};
template <>
struct MeasureType<DistanceKind::avgintracluster> {
    using type = AverageIntraclusterDistance;
};
template <>
struct MeasureType<DistanceKind::varianceincrease> {
    using type = VarianceIncreaseDistance;
};
template <>
struct MeasureType<DistanceKind::radius> {
    using type = RadiusDistance;
};

template <FeatureKind F, DistanceKind D>
PyOrvane build_for(DistanceKind absorption, const BuildInput& in) {
    using CF = typename FeatureType<F>::type;
    using Dist = typename MeasureType<D>::type;
    auto run = [&]<DistanceKind A>() {
        return build_tree_and_extract<CF, Dist, typename MeasureType<A>::type>(in.data, in.dim, in.capacity,
                                                                                in.max_leaves, in.threshold);
    };
    switch (absorption) {
        case DistanceKind::euclidean: return run.template operator()<DistanceKind::euclidean>();
        case DistanceKind::manhattan: return run.template operator()<DistanceKind::manhattan>();
        case DistanceKind::avgintercluster: return run.template operator()<DistanceKind::avgintercluster>();
        case DistanceKind::avgintracluster: return run.template operator()<DistanceKind::avgintracluster>();
        case DistanceKind::varianceincrease: return run.template operator()<DistanceKind::varianceincrease>();
        case DistanceKind::radius: break;
    }
    return run.template operator()<DistanceKind::radius>();
}

}  // namespace orvanum::python

// The definition of the batch builds of one feature type and distance; included only by their units.
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

#include "distance/measures.hpp"
#include "python/dispatch.hpp"

namespace orvanum::python {

// The engine types behind the parsed kinds, in the order of the kinds' values.
using FeatureTypes = std::tuple<VII, VVI, VVV>;
using MeasureTypes = std::tuple<CentroidEuclideanDistance, CentroidManhattanDistance, AverageInterclusterDistance,
                                AverageIntraclusterDistance, VarianceIncreaseDistance, RadiusDistance>;

template <FeatureKind F>
using FeatureType = std::tuple_element_t<static_cast<std::size_t>(F), FeatureTypes>;
template <std::size_t A>
using MeasureType = std::tuple_element_t<A, MeasureTypes>;

template <FeatureKind F, DistanceKind D>
PyOrvane build_for(DistanceKind absorption, const BuildInput& in) {
    using CF = FeatureType<F>;
    using Dist = MeasureType<static_cast<std::size_t>(D)>;
    using Build = PyOrvane (*)(const BuildInput&);
    // One build per absorption measure, chosen once per call.
    static constexpr auto builds = []<std::size_t... A>(std::index_sequence<A...>) {
        return std::array<Build, sizeof...(A)>{+[](const BuildInput& input) {
            return build_tree_and_extract<CF, Dist, MeasureType<A>>(input.data, input.dim, input.capacity,
                                                                    input.max_leaves, input.threshold,
                                                                    input.detached);
        }...};
    }(std::make_index_sequence<std::tuple_size_v<MeasureTypes>>{});
    return builds.at(static_cast<std::size_t>(absorption))(in);
}

}  // namespace orvanum::python

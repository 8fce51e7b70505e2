// The average inter-cluster measure: AverageInterclusterDistance, point and cluster forms.
#pragma once

#include <cstdint>
#include <span>

#include "cluster_feature/cf_model.hpp"
#include "distance/measure_forms.hpp"

namespace orvanum {

// The mean squared distance between the points of one cluster and a point (or the points of a
// second cluster): the squared centroid distance plus each side's mean squared deviation about
// its own centroid, E + S/n (point form) and (E + Sa/na) + Sb/nb (cluster form).
struct AverageInterclusterDistance : MeasureForms<AverageInterclusterDistance> {
    static constexpr bool kSquaredKernel = true;

    // An empty feature is +0.0 away from everything: the count is tested before anything is
    // read, so not even a NaN mean or deviation reaches the result.
    template <CFModel CF, class E>
    static double point_value(const CF& a, E distance) {
        if (a.n == 0) return 0.0;
        const double e = distance();
        const double s = a.total_ssd();
        const double n = static_cast<double>(a.n);
        return e + s / n;
    }

    // Not symmetric in its last bit: a's quotient joins E before b's does, so every caller passes
    // the feature already in the tree (or the lower position) as a.
    template <CFModel CF, class E>
    static double cf_value(const CF& a, const CF& b, E distance) {
        if (a.n == 0 || b.n == 0) return 0.0;
        const double e = distance();
        const double qa = a.total_ssd() / static_cast<double>(a.n);
        const double qb = b.total_ssd() / static_cast<double>(b.n);
        return (e + qa) + qb;
    }
};

}  // namespace orvanum

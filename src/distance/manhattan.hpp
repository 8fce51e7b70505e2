// The manhattan measure: CentroidManhattanDistance, point and cluster forms.
#pragma once

#include <cstdint>
#include <span>

#include "cluster_feature/cf_model.hpp"
#include "distance/vector_distance.hpp"

namespace orvanum {

// The L1 distance of centroids. Unlike every other measure its value is not squared, despite the
// shared operation names: a threshold used with it as absorption measure is in plain coordinate
// units, and the rebuild estimate (the squared mean of square roots) stays in those units.
// Only the means are read; an empty cluster feature is measured at the origin, with no count guard.
struct CentroidManhattanDistance {
    static constexpr bool kSquaredKernel = false;

    template <CFModel CF, class E>
    static double point_value(const CF&, E e) {
        return e();
    }

    template <CFModel CF, class E>
    static double cf_value(const CF&, const CF&, E e) {
        return e();
    }

    template <CFModel CF>
    static double sq_dist_point(const CF& a, std::span<const double> x, std::uint64_t dim) {
        return manhattan_distance(a.mean, x, dim);
    }

    template <CFModel CF>
    static double sq_dist_cf(const CF& a, const CF& b, std::uint64_t dim) {
        return manhattan_distance(a.mean, b.mean, dim);
    }
};

}  // namespace orvanum

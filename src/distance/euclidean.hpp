// The euclidean measure: squared distance between centroids, blind to counts and deviations.
#pragma once

#include <cstdint>
#include <span>

#include "cluster_feature/cf_model.hpp"
#include "distance/vector_distance.hpp"

namespace orvanum {

struct CentroidEuclideanDistance {
    static constexpr bool kSquaredKernel = true;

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
        return sq_euclidean_distance(a.mean, x, dim);
    }

    template <CFModel CF>
    static double sq_dist_cf(const CF& a, const CF& b, std::uint64_t dim) {
        return sq_euclidean_distance(a.mean, b.mean, dim);
    }
};

}  // namespace orvanum

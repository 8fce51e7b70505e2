// The two forms of a measure built on one vector distance of the means, derived from its formulas.
#pragma once

#include <cstdint>
#include <span>

#include "cluster_feature/cf_model.hpp"
#include "distance/vector_distance.hpp"

namespace orvanum {

// The vector distance a measure is built on: squared euclidean or manhattan.
template <bool Squared>
[[gnu::always_inline]] inline double means_distance(std::span<const double> u, std::span<const double> v,
                                                    std::uint64_t dim) {
    if constexpr (Squared) {
        return sq_euclidean_distance(u, v, dim);
    } else {
        return manhattan_distance(u, v, dim);
    }
}

// Supplies M's point form and cluster form from its formulas point_value and cf_value, which take the
// distance of the means lazily, so that a formula that returns early never reads the means.
template <class M>
struct MeasureForms {
    template <CFModel CF>
    static double sq_dist_point(const CF& a, std::span<const double> x, std::uint64_t dim) {
        return M::point_value(a, [&] { return means_distance<M::kSquaredKernel>(a.mean, x, dim); });
    }

    template <CFModel CF>
    static double sq_dist_cf(const CF& a, const CF& b, std::uint64_t dim) {
        return M::cf_value(a, b, [&] { return means_distance<M::kSquaredKernel>(a.mean, b.mean, dim); });
    }
};

// A measure whose value is the vector distance of the centroids alone, blind to counts and deviations.
template <class M, bool Squared>
struct CentroidMeasure : MeasureForms<M> {
    static constexpr bool kSquaredKernel = Squared;
    // The value is the vector distance itself, so a search can choose inside the kernel.
    static constexpr bool kMeansOnly = true;

    template <CFModel CF, class E>
    static double point_value(const CF&, E e) {
        return e();
    }

    template <CFModel CF, class E>
    static double cf_value(const CF&, const CF&, E e) {
        return e();
    }
};

}  // namespace orvanum

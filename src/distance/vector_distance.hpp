// Squared euclidean and manhattan distance of two vectors, in a fixed eight-lane order.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include "cluster_feature/checked.hpp"

namespace orvanum {

namespace detail {

// Full chunks of eight coordinates feed eight lane accumulators (lane t takes coordinates
// 8c + t); the lanes are then added strictly left to right, and a tail of fewer than eight
// coordinates is summed on its own, from -0.0, and added last. Both helpers share this shape and
// differ only in the lane step. The vector path rounds exactly like the scalar one: each lane
// is one IEEE operation per coordinate.
template <bool Squared>
double lane_distance(std::span<const double> u, std::span<const double> v, std::uint64_t dim) {
    const std::uint64_t chunks = dim / 8;
    double lanes[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
#if defined(__AVX2__) && defined(__FMA__)
    __m256d lo = _mm256_setzero_pd();
    __m256d hi = _mm256_setzero_pd();
    [[maybe_unused]] const __m256d sign = _mm256_set1_pd(-0.0);
    for (std::uint64_t c = 0; c < chunks; ++c) {
        const std::uint64_t j = 8 * c;
        check_len(u, j + 8);
        check_len(v, j + 8);
        const __m256d d_lo = _mm256_sub_pd(_mm256_loadu_pd(u.data() + j), _mm256_loadu_pd(v.data() + j));
        const __m256d d_hi = _mm256_sub_pd(_mm256_loadu_pd(u.data() + j + 4), _mm256_loadu_pd(v.data() + j + 4));
        if constexpr (Squared) {
            lo = _mm256_fmadd_pd(d_lo, d_lo, lo);
            hi = _mm256_fmadd_pd(d_hi, d_hi, hi);
        } else {
            lo = _mm256_add_pd(lo, _mm256_andnot_pd(sign, d_lo));
            hi = _mm256_add_pd(hi, _mm256_andnot_pd(sign, d_hi));
        }
    }
    _mm256_storeu_pd(lanes, lo);
    _mm256_storeu_pd(lanes + 4, hi);
#else
    for (std::uint64_t c = 0; c < chunks; ++c) {
        const std::uint64_t j = 8 * c;
        check_len(u, j + 8);
        check_len(v, j + 8);
        for (std::uint64_t t = 0; t < 8; ++t) {
            const double d = u[j + t] - v[j + t];
            if constexpr (Squared) {
                lanes[t] = std::fma(d, d, lanes[t]);
            } else {
                lanes[t] = lanes[t] + std::fabs(d);
            }
        }
    }
#endif
    const double sum = ((((((lanes[0] + lanes[1]) + lanes[2]) + lanes[3]) + lanes[4]) + lanes[5]) + lanes[6]) +
                       lanes[7];
    if (dim % 8 == 0) return sum;
    double tail = -0.0;
    for (std::uint64_t k = 8 * chunks; k < dim; ++k) {
        const double d = checked_at(u, k) - checked_at(v, k);
        if constexpr (Squared) {
            const double p = d * d;
            tail = tail + p;
        } else {
            tail = tail + std::fabs(d);
        }
    }
    return sum + tail;
}

}  // namespace detail

// Sum over k < dim of (u[k] - v[k])^2; the full chunks use fused multiply-add, the tail does not.
inline double sq_euclidean_distance(std::span<const double> u, std::span<const double> v, std::uint64_t dim) {
    return detail::lane_distance<true>(u, v, dim);
}

// Sum over k < dim of |u[k] - v[k]|, neither squared nor rooted.
inline double manhattan_distance(std::span<const double> u, std::span<const double> v, std::uint64_t dim) {
    return detail::lane_distance<false>(u, v, dim);
}

}  // namespace orvanum

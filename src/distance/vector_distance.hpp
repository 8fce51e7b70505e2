// Squared euclidean and manhattan distance of two vectors, in a fixed eight-lane order, one at a time or
// four candidates per call.
#pragma once

#include <cmath>
#include <cstddef>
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
// coordinates is summed on its own, from -0.0, and added last. Both measures share this shape and
// differ only in the lane step. The vector path rounds exactly like the scalar one: each lane
// is one IEEE operation per coordinate.
//
// The batched form runs B candidates through the same steps side by side, each with its own eight
// lanes and its own tail, so every candidate's value has exactly the bits of a call on its own;
// only the instruction-level parallelism differs. The operand order of the subtraction is
// kept (u - v), so that even a NaN's payload is the one the single call gives.
inline constexpr std::size_t kBatch = 4;

[[gnu::always_inline]] inline double lane_sum(const double (&lanes)[8]) {
    return ((((((lanes[0] + lanes[1]) + lanes[2]) + lanes[3]) + lanes[4]) + lanes[5]) + lanes[6]) + lanes[7];
}

template <bool Squared>
[[gnu::always_inline]] inline double tail_sum(const double* u, const double* v, std::uint64_t from, std::uint64_t dim) {
    double tail = -0.0;
    for (std::uint64_t k = from; k < dim; ++k) {
        const double d = u[k] - v[k];
        if constexpr (Squared) {
            const double p = d * d;
            tail = tail + p;
        } else {
            tail = tail + std::fabs(d);
        }
    }
    return tail;
}

// The distances of u[0..B) to v (or of v to each u[t] when VFirst: the subtraction is then
// v - u[t]), each vector holding at least dim values; the caller has checked the lengths.
template <bool Squared, bool VFirst, std::size_t B>
[[gnu::always_inline]] inline void lane_distance_batch(const double* const* u, const double* v, std::uint64_t dim,
                                                       double* out) {
    const std::uint64_t chunks = dim / 8;
    double lanes[B][8];
#if defined(__AVX2__) && defined(__FMA__)
    __m256d lo[B];
    __m256d hi[B];
    for (std::size_t t = 0; t < B; ++t) {
        lo[t] = _mm256_setzero_pd();
        hi[t] = _mm256_setzero_pd();
    }
    [[maybe_unused]] const __m256d sign = _mm256_set1_pd(-0.0);
    for (std::uint64_t c = 0; c < chunks; ++c) {
        const std::uint64_t j = 8 * c;
        const __m256d v_lo = _mm256_loadu_pd(v + j);
        const __m256d v_hi = _mm256_loadu_pd(v + j + 4);
        for (std::size_t t = 0; t < B; ++t) {
            const __m256d u_lo = _mm256_loadu_pd(u[t] + j);
            const __m256d u_hi = _mm256_loadu_pd(u[t] + j + 4);
            const __m256d d_lo = VFirst ? _mm256_sub_pd(v_lo, u_lo) : _mm256_sub_pd(u_lo, v_lo);
            const __m256d d_hi = VFirst ? _mm256_sub_pd(v_hi, u_hi) : _mm256_sub_pd(u_hi, v_hi);
            if constexpr (Squared) {
                lo[t] = _mm256_fmadd_pd(d_lo, d_lo, lo[t]);
                hi[t] = _mm256_fmadd_pd(d_hi, d_hi, hi[t]);
            } else {
                lo[t] = _mm256_add_pd(lo[t], _mm256_andnot_pd(sign, d_lo));
                hi[t] = _mm256_add_pd(hi[t], _mm256_andnot_pd(sign, d_hi));
            }
        }
    }
    for (std::size_t t = 0; t < B; ++t) {
        _mm256_storeu_pd(lanes[t], lo[t]);
        _mm256_storeu_pd(lanes[t] + 4, hi[t]);
    }
#else
    for (std::size_t t = 0; t < B; ++t) {
        for (std::size_t l = 0; l < 8; ++l) lanes[t][l] = 0.0;
    }
    for (std::uint64_t c = 0; c < chunks; ++c) {
        const std::uint64_t j = 8 * c;
        for (std::size_t t = 0; t < B; ++t) {
            for (std::uint64_t l = 0; l < 8; ++l) {
                const double d = VFirst ? v[j + l] - u[t][j + l] : u[t][j + l] - v[j + l];
                if constexpr (Squared) {
                    lanes[t][l] = std::fma(d, d, lanes[t][l]);
                } else {
                    lanes[t][l] = lanes[t][l] + std::fabs(d);
                }
            }
        }
    }
#endif
    for (std::size_t t = 0; t < B; ++t) {
        const double sum = lane_sum(lanes[t]);
        if (dim % 8 == 0) {
            out[t] = sum;
        } else {
            out[t] = sum + (VFirst ? tail_sum<Squared>(v, u[t], 8 * chunks, dim) : tail_sum<Squared>(u[t], v, 8 * chunks, dim));
        }
    }
}

#if defined(__AVX2__) && defined(__FMA__)
// Four candidates at once with the lane sums and the tails formed across candidates: after a 4 x 4
// transpose, vector t of the lane accumulators holds lane t of every candidate, so the strict left to
// right sum of the lanes becomes seven vector additions that round per candidate exactly like the
// scalar ones; the tail does the same, one coordinate at a time.
template <bool Squared, bool VFirst>
[[gnu::always_inline]] inline void lane_distance_four(const double* const* u, const double* v, std::uint64_t dim,
                                                      double* out) {
    const std::uint64_t chunks = dim / 8;
    __m256d lo[4];
    __m256d hi[4];
    for (std::size_t t = 0; t < 4; ++t) {
        lo[t] = _mm256_setzero_pd();
        hi[t] = _mm256_setzero_pd();
    }
    const __m256d sign = _mm256_set1_pd(-0.0);
    const auto step = [&](__m256d acc, __m256d a, __m256d b) {
        const __m256d d = VFirst ? _mm256_sub_pd(b, a) : _mm256_sub_pd(a, b);
        if constexpr (Squared) {
            return _mm256_fmadd_pd(d, d, acc);
        } else {
            return _mm256_add_pd(acc, _mm256_andnot_pd(sign, d));
        }
    };
    for (std::uint64_t c = 0; c < chunks; ++c) {
        const std::uint64_t j = 8 * c;
        const __m256d v_lo = _mm256_loadu_pd(v + j);
        const __m256d v_hi = _mm256_loadu_pd(v + j + 4);
        for (std::size_t t = 0; t < 4; ++t) {
            lo[t] = step(lo[t], _mm256_loadu_pd(u[t] + j), v_lo);
            hi[t] = step(hi[t], _mm256_loadu_pd(u[t] + j + 4), v_hi);
        }
    }
    // Transposes four vectors of four lanes: out[l] holds lane l of in[0..3].
    const auto transpose = [](const __m256d (&in)[4], __m256d (&t)[4]) {
        const __m256d a = _mm256_unpacklo_pd(in[0], in[1]);
        const __m256d b = _mm256_unpackhi_pd(in[0], in[1]);
        const __m256d c = _mm256_unpacklo_pd(in[2], in[3]);
        const __m256d d = _mm256_unpackhi_pd(in[2], in[3]);
        t[0] = _mm256_permute2f128_pd(a, c, 0x20);
        t[1] = _mm256_permute2f128_pd(b, d, 0x20);
        t[2] = _mm256_permute2f128_pd(a, c, 0x31);
        t[3] = _mm256_permute2f128_pd(b, d, 0x31);
    };
    __m256d low_lanes[4];
    __m256d high_lanes[4];
    transpose(lo, low_lanes);
    transpose(hi, high_lanes);
    __m256d sum = _mm256_add_pd(low_lanes[0], low_lanes[1]);
    sum = _mm256_add_pd(sum, low_lanes[2]);
    sum = _mm256_add_pd(sum, low_lanes[3]);
    sum = _mm256_add_pd(sum, high_lanes[0]);
    sum = _mm256_add_pd(sum, high_lanes[1]);
    sum = _mm256_add_pd(sum, high_lanes[2]);
    sum = _mm256_add_pd(sum, high_lanes[3]);
    if (dim % 8 != 0) {
        __m256d tail = sign;
        for (std::uint64_t k = 8 * chunks; k < dim; ++k) {
            const __m256d a = _mm256_set_pd(u[3][k], u[2][k], u[1][k], u[0][k]);
            const __m256d b = _mm256_set1_pd(v[k]);
            const __m256d d = VFirst ? _mm256_sub_pd(b, a) : _mm256_sub_pd(a, b);
            if constexpr (Squared) {
                tail = _mm256_add_pd(tail, _mm256_mul_pd(d, d));
            } else {
                tail = _mm256_add_pd(tail, _mm256_andnot_pd(sign, d));
            }
        }
        sum = _mm256_add_pd(sum, tail);
    }
    _mm256_storeu_pd(out, sum);
}
#endif

// The fault of a vector shorter than dim, with the text of the first check that fails when the chunks
// and then the tail are read in order (u before v at each step).
[[noreturn, gnu::cold, gnu::noinline]] inline void distance_length_fault(std::uint64_t u_len, std::uint64_t v_len,
                                                                         std::uint64_t dim) {
    const std::uint64_t chunks = dim / 8;
    for (std::uint64_t c = 0; c < chunks; ++c) {
        const std::uint64_t end = 8 * c + 8;
        if (u_len < end) slice_fault(end, u_len);
        if (v_len < end) slice_fault(end, v_len);
    }
    for (std::uint64_t k = 8 * chunks; k < dim; ++k) {
        if (k >= u_len) index_fault(k, u_len);
        if (k >= v_len) index_fault(k, v_len);
    }
    internal_fault(fault_text::kRangeEnd);  // unreachable: some vector is shorter than dim
}

template <bool Squared>
[[gnu::always_inline]] inline double lane_distance(std::span<const double> u, std::span<const double> v,
                                                   std::uint64_t dim) {
    if (u.size() < dim || v.size() < dim) [[unlikely]] distance_length_fault(u.size(), v.size(), dim);
    const double* const us[1] = {u.data()};
    double out[1];
    lane_distance_batch<Squared, false, 1>(us, v.data(), dim, out);
    return out[0];
}

}  // namespace detail

// Sum over k < dim of (u[k] - v[k])^2; the full chunks use fused multiply-add, the tail does not.
[[gnu::always_inline]] inline double sq_euclidean_distance(std::span<const double> u, std::span<const double> v,
                                                           std::uint64_t dim) {
    return detail::lane_distance<true>(u, v, dim);
}

// Sum over k < dim of |u[k] - v[k]|, neither squared nor rooted.
[[gnu::always_inline]] inline double manhattan_distance(std::span<const double> u, std::span<const double> v,
                                                        std::uint64_t dim) {
    return detail::lane_distance<false>(u, v, dim);
}

// The vector distance (squared euclidean when Squared, manhattan otherwise) of each of the n vectors
// u[i] to v, into out[i]: u[i] - v, or v - u[i] when VFirst. Every vector holds at least dim values;
// the caller has checked them. Each value has the bits of the single call with the same operands.
template <bool Squared, bool VFirst = false>
inline void vector_distances(const double* const* u, std::size_t n, const double* v, std::uint64_t dim, double* out) {
    std::size_t i = 0;
#if defined(__AVX2__) && defined(__FMA__)
    for (; i + detail::kBatch <= n; i += detail::kBatch) detail::lane_distance_four<Squared, VFirst>(u + i, v, dim, out + i);
    if (i == n) return;
    // The last, partial batch repeats its last candidate in the places left over.
    const double* rest[detail::kBatch];
    double values[detail::kBatch];
    for (std::size_t t = 0; t < detail::kBatch; ++t) rest[t] = u[i + t < n ? i + t : n - 1];
    detail::lane_distance_four<Squared, VFirst>(rest, v, dim, values);
    for (std::size_t t = 0; i + t < n; ++t) out[i + t] = values[t];
#else
    for (; i + detail::kBatch <= n; i += detail::kBatch) {
        detail::lane_distance_batch<Squared, VFirst, detail::kBatch>(u + i, v, dim, out + i);
    }
    for (; i < n; ++i) detail::lane_distance_batch<Squared, VFirst, 1>(u + i, v, dim, out + i);
#endif
}

}  // namespace orvanum

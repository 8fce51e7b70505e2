// Squared euclidean and manhattan distance of two vectors in a fixed eight-lane order: one pair, many
// candidates against one vector, or the first nearest of many; an AVX2 and FMA path chosen at run time
// where the processor has them, and a portable path that rounds identically.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "cluster_feature/checked.hpp"

// On x86-64 the AVX2 and FMA kernels are compiled beside the portable ones, for those instructions
// alone (by target attributes, not by compiler flags), and run only on a processor that reports them.
// ORVANUM_PORTABLE leaves them out.
#if defined(__x86_64__) && !defined(ORVANUM_PORTABLE)
#define ORVANUM_VECTOR_PATH 1
#include <immintrin.h>
#endif

namespace orvanum {

namespace detail {

// Full chunks of eight coordinates feed eight lane accumulators (lane t takes coordinates
// 8c + t); the lanes are then added strictly left to right, and a tail of fewer than eight
// coordinates is summed on its own, from -0.0, and added last. Both measures share this shape and
// differ only in the lane step: a fused multiply-add of the difference with itself, or the addition
// of its absolute value. Each lane step is one IEEE operation per coordinate, so every path rounds
// alike.
//
// Several candidates go through the same steps side by side, each with its own eight lanes and its
// own tail, so every candidate's value has exactly the bits of a call on its own; only the
// instruction-level parallelism differs. The operand order of the subtraction is kept (u - v, or
// v - u when VFirst), so a NaN from one operand keeps its payload. Where two NaNs meet in a sum,
// which payload survives is left to the compiler, which may swap the operands of an addition; no
// result depends on it, since a NaN value never wins a later candidate's place, never absorbs and
// never raises the threshold.
inline constexpr std::size_t kBatch = 4;

[[gnu::always_inline]] inline double lane_sum(const double (&lanes)[8]) {
    return ((((((lanes[0] + lanes[1]) + lanes[2]) + lanes[3]) + lanes[4]) + lanes[5]) + lanes[6]) + lanes[7];
}

template <bool Squared, bool VFirst>
[[gnu::always_inline]] inline double tail_sum(const double* u, const double* v, std::uint64_t from, std::uint64_t dim) {
    double tail = -0.0;
    for (std::uint64_t k = from; k < dim; ++k) {
        const double d = VFirst ? v[k] - u[k] : u[k] - v[k];
        if constexpr (Squared) {
            const double p = d * d;
            tail = tail + p;
        } else {
            tail = tail + std::fabs(d);
        }
    }
    return tail;
}

// The chosen candidate of a nearest search and its value.
struct Nearest {
    std::size_t index;
    double value;
};

// The rule of every nearest search: a scan in order, in which the first candidate starts the minimum
// and a later value replaces it only when strictly smaller, so a tie or a NaN never does (and a NaN
// first candidate is never replaced). value(i) is candidate i's value, for i < n; n is at least 1.
template <class Value>
[[gnu::always_inline]] inline Nearest first_minimum(std::size_t n, Value&& value) {
    Nearest best{0, value(std::size_t{0})};
    for (std::size_t i = 1; i < n; ++i) {
        const double candidate = value(i);
        if (candidate < best.value) best = {i, candidate};
    }
    return best;
}

// The plain C++ kernels, one candidate at a time. A squared lane step is std::fma, but for the first
// chunk, whose lanes start at +0.0 and take the square itself with the same bits; a manhattan lane
// step adds the absolute value.
struct PortableKernel {
    template <bool Squared, bool VFirst>
    [[gnu::always_inline]] static double one(const double* u, const double* v, std::uint64_t dim) {
        const std::uint64_t chunks = dim / 8;
        double lanes[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        std::uint64_t c = 0;
        if constexpr (Squared) {
            // The first chunk's lanes start at +0.0, and fma(d, d, +0.0) is d * d rounded once, with the
            // same bits (a square is never -0.0): one multiplication instead of a call where the
            // processor has no fused multiply-add.
            if (chunks > 0) {
                for (std::uint64_t l = 0; l < 8; ++l) {
                    const double d = VFirst ? v[l] - u[l] : u[l] - v[l];
                    lanes[l] = d * d;
                }
                c = 1;
            }
        }
        for (; c < chunks; ++c) {
            const std::uint64_t j = 8 * c;
            for (std::uint64_t l = 0; l < 8; ++l) {
                const double d = VFirst ? v[j + l] - u[j + l] : u[j + l] - v[j + l];
                if constexpr (Squared) {
                    lanes[l] = std::fma(d, d, lanes[l]);
                } else {
                    lanes[l] = lanes[l] + std::fabs(d);
                }
            }
        }
        const double sum = lane_sum(lanes);
        return dim % 8 == 0 ? sum : sum + tail_sum<Squared, VFirst>(u, v, 8 * chunks, dim);
    }

    // Unrolled by kBatch candidates, whose sums are independent and so can overlap.
    template <bool Squared, bool VFirst>
    [[gnu::always_inline]] static void distances(const double* const* u, std::size_t n, const double* v,
                                                 std::uint64_t dim, double* out) {
        const std::size_t batched = n - n % kBatch;
        for (std::size_t i = 0; i < batched; i += kBatch) {
            for (std::size_t t = 0; t < kBatch; ++t) out[i + t] = one<Squared, VFirst>(u[i + t], v, dim);
        }
        for (std::size_t i = batched; i < n; ++i) out[i] = one<Squared, VFirst>(u[i], v, dim);
    }

    template <bool Squared>
    [[gnu::always_inline]] static Nearest nearest(const double* const* u, std::size_t n, const double* v,
                                                  std::uint64_t dim) {
        return first_minimum(n, [&](std::size_t i) { return one<Squared, false>(u[i], v, dim); });
    }
};

#if ORVANUM_VECTOR_PATH
// The AVX2 and FMA kernels. Every function that touches a vector register carries the target
// attribute itself: the code around them is compiled for baseline x86-64.
struct Avx2Kernel {
    template <bool Squared, bool VFirst>
    [[gnu::target("avx2,fma"), gnu::always_inline]] static __m256d step(__m256d acc, __m256d a, __m256d b) {
        const __m256d d = VFirst ? _mm256_sub_pd(b, a) : _mm256_sub_pd(a, b);
        if constexpr (Squared) {
            return _mm256_fmadd_pd(d, d, acc);
        } else {
            return _mm256_add_pd(acc, _mm256_andnot_pd(_mm256_set1_pd(-0.0), d));
        }
    }

    template <bool Squared, bool VFirst>
    [[gnu::target("avx2,fma")]] static double one(const double* u, const double* v, std::uint64_t dim) {
        const std::uint64_t chunks = dim / 8;
        __m256d lo = _mm256_setzero_pd();
        __m256d hi = _mm256_setzero_pd();
        for (std::uint64_t c = 0; c < chunks; ++c) {
            const std::uint64_t j = 8 * c;
            lo = step<Squared, VFirst>(lo, _mm256_loadu_pd(u + j), _mm256_loadu_pd(v + j));
            hi = step<Squared, VFirst>(hi, _mm256_loadu_pd(u + j + 4), _mm256_loadu_pd(v + j + 4));
        }
        double lanes[8];
        _mm256_storeu_pd(lanes, lo);
        _mm256_storeu_pd(lanes + 4, hi);
        const double sum = lane_sum(lanes);
        return dim % 8 == 0 ? sum : sum + tail_sum<Squared, VFirst>(u, v, 8 * chunks, dim);
    }

    // Transposes four vectors of four lanes: out[l] holds lane l of in[0..3].
    [[gnu::target("avx2,fma"), gnu::always_inline]] static void transpose(const __m256d (&in)[4], __m256d (&out)[4]) {
        const __m256d a = _mm256_unpacklo_pd(in[0], in[1]);
        const __m256d b = _mm256_unpackhi_pd(in[0], in[1]);
        const __m256d c = _mm256_unpacklo_pd(in[2], in[3]);
        const __m256d d = _mm256_unpackhi_pd(in[2], in[3]);
        out[0] = _mm256_permute2f128_pd(a, c, 0x20);
        out[1] = _mm256_permute2f128_pd(b, d, 0x20);
        out[2] = _mm256_permute2f128_pd(a, c, 0x31);
        out[3] = _mm256_permute2f128_pd(b, d, 0x31);
    }

    // Four candidates at once with the lane sums and the tails formed across candidates: after a 4 x 4
    // transpose, vector t of the lane accumulators holds lane t of every candidate, so the strict left
    // to right sum of the lanes becomes seven vector additions that round per candidate exactly like
    // the scalar ones; the tail does the same, one coordinate at a time.
    template <bool Squared, bool VFirst>
    [[gnu::target("avx2,fma")]] static __m256d four_vector(const double* const* u, const double* v, std::uint64_t dim) {
        const std::uint64_t chunks = dim / 8;
        __m256d lo[4];
        __m256d hi[4];
        for (std::size_t t = 0; t < 4; ++t) {
            lo[t] = _mm256_setzero_pd();
            hi[t] = _mm256_setzero_pd();
        }
        for (std::uint64_t c = 0; c < chunks; ++c) {
            const std::uint64_t j = 8 * c;
            const __m256d v_lo = _mm256_loadu_pd(v + j);
            const __m256d v_hi = _mm256_loadu_pd(v + j + 4);
            for (std::size_t t = 0; t < 4; ++t) {
                lo[t] = step<Squared, VFirst>(lo[t], _mm256_loadu_pd(u[t] + j), v_lo);
                hi[t] = step<Squared, VFirst>(hi[t], _mm256_loadu_pd(u[t] + j + 4), v_hi);
            }
        }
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
            const __m256d sign = _mm256_set1_pd(-0.0);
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
        return sum;
    }

    template <bool Squared, bool VFirst>
    [[gnu::target("avx2,fma")]] static void four(const double* const* u, const double* v, std::uint64_t dim,
                                                double* out) {
        _mm256_storeu_pd(out, four_vector<Squared, VFirst>(u, v, dim));
    }

    // A batch of the n < kBatch candidates u[0..n) that repeats the last one in the places left over.
    static void pad(const double* const* u, std::size_t n, const double* (&out)[kBatch]) {
        for (std::size_t t = 0; t < kBatch; ++t) out[t] = u[t < n ? t : n - 1];
    }

    // The first nearest, chosen without a branch per candidate. Each of the four lanes keeps the
    // smallest value of the candidates it has seen (i, i + 4, ...) and its position, replaced only by a
    // strictly smaller value; at the end the smallest of the lanes' values wins, and among equal ones
    // the lowest position. That is the choice of a scan in order that keeps the first minimum: a first
    // candidate that is NaN is never replaced, so it is returned at once; after a first candidate that
    // is not NaN, a NaN or +inf never wins, so the lanes start at +inf and a NaN never enters them.
    template <bool Squared>
    [[gnu::target("avx2,fma")]] static Nearest nearest(const double* const* u, std::size_t n, const double* v,
                                                      std::uint64_t dim) {
        const double* padded[kBatch];
        const auto batch_at = [&](std::size_t i) -> const double* const* {
            if (i + kBatch <= n) return u + i;
            pad(u + i, n - i, padded);
            return padded;
        };
        __m256d values = four_vector<Squared, false>(batch_at(0), v, dim);
        const double first = _mm256_cvtsd_f64(values);
        if (first != first) return {0, first};
        const __m256d count = _mm256_set1_pd(static_cast<double>(n));
        const __m256d nan = _mm256_set1_pd(__builtin_nan(""));
        const __m256d step = _mm256_set1_pd(4.0);
        __m256d position = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
        __m256d best = _mm256_set1_pd(__builtin_inf());
        __m256d chosen = _mm256_setzero_pd();
        std::size_t i = 0;
        for (;;) {
            // The places past the last candidate hold a repeated candidate; NaN keeps them out.
            values = _mm256_blendv_pd(values, nan, _mm256_cmp_pd(position, count, _CMP_GE_OQ));
            const __m256d smaller = _mm256_cmp_pd(values, best, _CMP_LT_OQ);
            best = _mm256_blendv_pd(best, values, smaller);
            chosen = _mm256_blendv_pd(chosen, position, smaller);
            i += kBatch;
            if (i >= n) break;
            position = _mm256_add_pd(position, step);
            values = four_vector<Squared, false>(batch_at(i), v, dim);
        }
        double lane_best[kBatch];
        double lane_chosen[kBatch];
        _mm256_storeu_pd(lane_best, best);
        _mm256_storeu_pd(lane_chosen, chosen);
        // Lane 0 took the first candidate, so it holds that value or a smaller one. A lane that took no
        // value still holds +inf at position 0: it ties only with a lane 0 at +inf, which has kept
        // position 0 too, so the answer is the first candidate with its value either way.
        std::size_t lane = 0;
        for (std::size_t t = 1; t < kBatch; ++t) {
            if (lane_best[t] < lane_best[lane] ||
                (lane_best[t] == lane_best[lane] && lane_chosen[t] < lane_chosen[lane])) {
                lane = t;
            }
        }
        return {static_cast<std::size_t>(lane_chosen[lane]), lane_best[lane]};
    }

    // Fewer than kBatch candidates: one padded batch.
    template <bool Squared, bool VFirst>
    [[gnu::target("avx2,fma")]] static void rest(const double* const* u, std::size_t n, const double* v,
                                                std::uint64_t dim, double* out) {
        const double* padded[kBatch];
        pad(u, n, padded);
        double values[kBatch];
        four<Squared, VFirst>(padded, v, dim, values);
        for (std::size_t t = 0; t < n; ++t) out[t] = values[t];
    }

    // n candidates in batches of kBatch, the last one padded.
    template <bool Squared, bool VFirst>
    [[gnu::target("avx2,fma"), gnu::always_inline]] static void distances(const double* const* u, std::size_t n,
                                                                         const double* v, std::uint64_t dim,
                                                                         double* out) {
        std::size_t i = 0;
        for (; i + kBatch <= n; i += kBatch) four<Squared, VFirst>(u + i, v, dim, out + i);
        if (i < n) rest<Squared, VFirst>(u + i, n - i, v, dim, out + i);
    }
};
#endif

// Each path's entry points. The caller has checked that every vector holds at least dim values and,
// for a search, that there is at least one candidate.
namespace portable {
template <bool Squared, bool VFirst>
double distance(const double* u, const double* v, std::uint64_t dim) {
    return PortableKernel::one<Squared, VFirst>(u, v, dim);
}
template <bool Squared, bool VFirst>
void distances(const double* const* u, std::size_t n, const double* v, std::uint64_t dim, double* out) {
    PortableKernel::distances<Squared, VFirst>(u, n, v, dim, out);
}
template <bool Squared>
Nearest nearest(const double* const* u, std::size_t n, const double* v, std::uint64_t dim) {
    return PortableKernel::nearest<Squared>(u, n, v, dim);
}
}  // namespace portable

#if ORVANUM_VECTOR_PATH
// `flatten` pulls the kernels, and all they call, into these bodies, where the target allows the
// vector instructions to be inlined.
namespace avx2 {
template <bool Squared, bool VFirst>
[[gnu::target("avx2,fma")]] double distance(const double* u, const double* v, std::uint64_t dim) {
    return Avx2Kernel::one<Squared, VFirst>(u, v, dim);
}
template <bool Squared, bool VFirst>
[[gnu::target("avx2,fma"), gnu::flatten]] void distances(const double* const* u, std::size_t n, const double* v,
                                                          std::uint64_t dim, double* out) {
    Avx2Kernel::distances<Squared, VFirst>(u, n, v, dim, out);
}
template <bool Squared>
[[gnu::target("avx2,fma"), gnu::flatten]] Nearest nearest(const double* const* u, std::size_t n, const double* v,
                                                           std::uint64_t dim) {
    return Avx2Kernel::nearest<Squared>(u, n, v, dim);
}
}  // namespace avx2

// Whether this processor runs the AVX2 and FMA path. Asked once, on first use; the module asks when it
// is imported, so the choice is made before any build.
[[gnu::always_inline]] inline bool vector_path_available() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return available;
}
#else
constexpr bool vector_path_available() { return false; }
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
inline double checked_distance(std::span<const double> u, std::span<const double> v, std::uint64_t dim) {
    if (u.size() < dim || v.size() < dim) [[unlikely]] distance_length_fault(u.size(), v.size(), dim);
#if ORVANUM_VECTOR_PATH
    if (vector_path_available()) return avx2::distance<Squared, false>(u.data(), v.data(), dim);
#endif
    return portable::distance<Squared, false>(u.data(), v.data(), dim);
}

}  // namespace detail

// The name of the kernels this processor runs: "avx2-fma" or "portable".
inline const char* vector_path_name() { return detail::vector_path_available() ? "avx2-fma" : "portable"; }

// Chooses the kernels now, by what the processor has, rather than at the first distance: a caller
// that makes the choice before any build has every build use it.
inline void choose_kernels() { static_cast<void>(detail::vector_path_available()); }

// Sum over k < dim of (u[k] - v[k])^2 in the eight-lane order: a full chunk's square joins its lane by a
// fused multiply-add (the first chunk's, onto +0.0, is the square itself, with the same bits); a
// tail's square is rounded before it is added.
inline double sq_euclidean_distance(std::span<const double> u, std::span<const double> v, std::uint64_t dim) {
    return detail::checked_distance<true>(u, v, dim);
}

// Sum over k < dim of |u[k] - v[k]|, neither squared nor rooted.
inline double manhattan_distance(std::span<const double> u, std::span<const double> v, std::uint64_t dim) {
    return detail::checked_distance<false>(u, v, dim);
}

// The vector distance (squared euclidean when Squared, manhattan otherwise) of each of the n vectors
// u[i] to v, into out[i]: u[i] - v, or v - u[i] when VFirst. Every vector holds at least dim values;
// the caller has checked them. Each value has the bits of the single call with the same operands.
template <bool Squared, bool VFirst = false>
inline void vector_distances(const double* const* u, std::size_t n, const double* v, std::uint64_t dim, double* out) {
#if ORVANUM_VECTOR_PATH
    if (detail::vector_path_available()) return detail::avx2::distances<Squared, VFirst>(u, n, v, dim, out);
#endif
    detail::portable::distances<Squared, VFirst>(u, n, v, dim, out);
}

// The first of the n >= 1 vectors u[i] nearest to v by the vector distance (u[i] - v), with its value:
// the choice that first_minimum makes over vector_distances' values.
template <bool Squared>
inline detail::Nearest first_nearest(const double* const* u, std::size_t n, const double* v, std::uint64_t dim) {
#if ORVANUM_VECTOR_PATH
    if (detail::vector_path_available()) return detail::avx2::nearest<Squared>(u, n, v, dim);
#endif
    return detail::portable::nearest<Squared>(u, n, v, dim);
}

}  // namespace orvanum

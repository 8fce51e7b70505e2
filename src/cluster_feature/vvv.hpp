// VVV: a cluster feature that keeps the full co-deviation matrix, packed as its upper triangle.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "cluster_feature/cf_model.hpp"
#include "cluster_feature/checked.hpp"

namespace orvanum {

// Position of element (i, j) of a packed dim x dim symmetric matrix stored row by row as its
// upper triangle; (i, j) and (j, i) share one position.
constexpr std::uint64_t packed_index(std::uint64_t i, std::uint64_t j, std::uint64_t dim) {
    const std::uint64_t lo = std::min(i, j);
    const std::uint64_t hi = std::max(i, j);
    // lo * (lo - 1) is always even; for lo = 0 the term is 0 and must not wrap around.
    const std::uint64_t before = lo == 0 ? 0 : lo * (lo - 1) / 2;
    return lo * dim - before + (hi - lo);
}

// Number of packed values of a dim x dim matrix; a number too large to count is refused like a failed
// allocation.
inline std::uint64_t packed_len(std::uint64_t dim) {
    if (dim != 0 && dim + 1 > UINT64_MAX / dim) allocation_failure(UINT64_MAX, sizeof(double), "a cluster feature");
    return dim * (dim + 1) / 2;
}

struct VVV : FeatureOps<VVV> {
    std::vector<double> mean;
    std::vector<double> ssd;
    std::uint64_t n = 0;
    std::uint64_t dim = 0;

    static VVV make(std::uint64_t dim) {
        VVV cf;
        // The matrix first: a dim too large for it fails before the mean is made and filled.
        cf.ssd = checked_vector<double>(packed_len(dim), "a cluster feature");
        cf.mean = checked_vector<double>(dim, "a cluster feature");
        cf.dim = dim;
        return cf;
    }

    // The two updates hold the loops over the matrix, where a vvv build spends half its time; started
    // on a cache line, their loops lie the same way whatever code comes before them in the module,
    // which otherwise moves their speed by some per cent from one build to the next.
    [[gnu::aligned(64)]] void add_point(std::span<const double> x) {
        check_len(x, dim);
        check_len(mean, dim);
        if (n == 0) {
            // The matrix of an empty feature is all zero already.
            std::copy_n(x.begin(), dim, mean.begin());
            n = 1;
            return;
        }
        std::vector<double>& delta = scratch();
        for (std::uint64_t k = 0; k < dim; ++k) delta[k] = x[k] - mean[k];
        // The count is converted first and then incremented in floating point.
        const double count = static_cast<double>(n) + 1.0;
        const double inv = 1.0 / count;
        const double w = 1.0 - inv;
        check_len(ssd, packed_len(dim));
        // Cell (lo, hi) gets w * (delta[hi] * delta[lo]). Each cell is one update independent of every
        // other, so walking them in storage order gives the same bits as any other order.
        double* cell = ssd.data();
        for (std::uint64_t lo = 0; lo < dim; ++lo) {
            const double d_lo = delta[lo];
            for (std::uint64_t hi = lo; hi < dim; ++hi, ++cell) *cell = *cell + w * (delta[hi] * d_lo);
        }
        // Multiplication by the reciprocal, not division.
        for (std::uint64_t k = 0; k < dim; ++k) mean[k] = mean[k] + inv * delta[k];
        n += 1;
    }

    [[gnu::aligned(64)]] void merge(const VVV& other) {
        const std::uint64_t n1 = n;
        const std::uint64_t n2 = other.n;
        if (n1 == 0) {
            if (mean.size() != other.mean.size() || ssd.size() != other.ssd.size()) {
                internal_fault(fault_text::kCopyLengths);
            }
            // Into the buffers the feature has: a node lists the mean's address.
            std::copy(other.mean.begin(), other.mean.end(), mean.begin());
            n = n2;
            std::copy(other.ssd.begin(), other.ssd.end(), ssd.begin());
            return;
        }
        // An empty operand changes nothing, and returning first keeps every bit so: the formula below
        // would turn a -0.0 cell into +0.0, and an infinite mean into NaN through 0 * inf.
        if (n2 == 0) return;
        const std::uint64_t cells = packed_len(dim);
        check_len(mean, dim);
        check_len(other.mean, dim);
        check_len(ssd, cells);
        check_len(other.ssd, cells);
        n = n1 + n2;
        const double other_n = static_cast<double>(n2);
        const double f = other_n / static_cast<double>(n);
        std::vector<double>& delta = scratch();
        for (std::uint64_t k = 0; k < dim; ++k) delta[k] = other.mean[k] - mean[k];
        // Cell (lo, hi) gets weight * ((n2 * delta[hi]) * delta[lo]) plus both old cells. Each cell is
        // one update independent of every other, so walking them in storage order changes no bit.
        const double weight = 1.0 - f;
        double* cell = ssd.data();
        const double* other_cell = other.ssd.data();
        for (std::uint64_t lo = 0; lo < dim; ++lo) {
            const double d_lo = delta[lo];
            for (std::uint64_t hi = lo; hi < dim; ++hi, ++cell, ++other_cell) {
                *cell = weight * ((other_n * delta[hi]) * d_lo) + (*other_cell + *cell);
            }
        }
        for (std::uint64_t k = 0; k < dim; ++k) mean[k] = mean[k] + f * delta[k];
    }

    // Whether the storage has the sizes that make(dim) gives it.
    bool has_shape(std::uint64_t d) const { return mean.size() == d && ssd.size() == packed_len(d); }

    // The trace, summed along the diagonal from -0.0.
    double total_ssd() const {
        double total = -0.0;
        for (std::uint64_t r = 0; r < dim; ++r) total = total + checked_at(ssd, packed_index(r, r, dim));
        return total;
    }

    // Obtains now what updates of features of dim values need: afterwards add_point and merge allocate
    // nothing in this thread, so that a caller can make every allocation before it changes anything.
    static void prepare_updates(std::uint64_t dim) { scratch(dim); }

private:
    // One deviation buffer of dim values per thread, reused from call to call.
    static std::vector<double>& scratch(std::uint64_t dim) {
        thread_local std::vector<double> buffer;
        if (buffer.size() < dim) {
            checked_reserve(buffer, dim, "the deviations of a cluster feature update");
            buffer.resize(static_cast<std::size_t>(dim));
        }
        return buffer;
    }
    std::vector<double>& scratch() const { return scratch(dim); }
};

}  // namespace orvanum

// VII: a cluster feature that keeps one summed squared deviation over all dimensions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "cluster_feature/cf_model.hpp"
#include "cluster_feature/checked.hpp"

namespace orvanum {

struct VII : FeatureOps<VII> {
    std::vector<double> mean;
    std::uint64_t n = 0;
    double ssd = 0.0;
    std::uint64_t dim = 0;

    static VII make(std::uint64_t dim) {
        VII cf;
        cf.mean = checked_vector<double>(dim, "a cluster feature");
        cf.dim = dim;
        return cf;
    }

    void add_point(std::span<const double> x) {
        check_len(x, dim);
        check_len(mean, dim);
        if (n == 0) {
            std::copy_n(x.begin(), dim, mean.begin());
            n = 1;
            ssd = 0.0;
            return;
        }
        n += 1;
        const double count = static_cast<double>(n);
        const double w = 1.0 - (1.0 / count);
        const std::size_t len = static_cast<std::size_t>(dim);
        // The total is accumulated coordinate by coordinate, in increasing order. The terms and the
        // new means of a block of coordinates are formed first, where they can go side by side; only
        // the total waits for the previous coordinate.
        constexpr std::size_t kBlock = 32;
        double term[kBlock];
        const double* __restrict xs = x.data();
        double* __restrict ms = mean.data();
        for (std::size_t start = 0; start < len; start += kBlock) {
            const std::size_t m = std::min(kBlock, len - start);
            for (std::size_t j = 0; j < m; ++j) {
                const double delta = xs[start + j] - ms[start + j];
                term[j] = w * (delta * delta);
                ms[start + j] = ms[start + j] + delta / count;
            }
            for (std::size_t j = 0; j < m; ++j) ssd = ssd + term[j];
        }
    }

    void merge(const VII& other) {
        const std::uint64_t n1 = n;
        const std::uint64_t n2 = other.n;
        if (n1 == 0) {
            if (mean.size() != other.mean.size()) internal_fault(fault_text::kCopyLengths);
            // Into the buffer the mean has: a node lists its address.
            std::copy(other.mean.begin(), other.mean.end(), mean.begin());
            n = n2;
            ssd = other.ssd;
            return;
        }
        // An empty operand changes nothing, and returning first keeps every bit so: the formula below
        // would turn a -0.0 deviation or mean into +0.0, and an infinite mean into NaN through 0 * inf.
        if (n2 == 0) return;
        check_len(mean, dim);
        check_len(other.mean, dim);
        n = n1 + n2;
        const double other_n = static_cast<double>(n2);
        const double f = other_n / static_cast<double>(n);
        const double c = (1.0 - f) * other_n;
        double total = ssd + other.ssd;
        for (std::uint64_t k = 0; k < dim; ++k) {
            const double delta = other.mean[k] - mean[k];
            mean[k] = mean[k] + f * delta;
            total = total + (c * delta) * delta;
        }
        ssd = total;
    }

    double total_ssd() const { return ssd; }

    // Whether the storage has the sizes that make(dim) gives it.
    bool has_shape(std::uint64_t d) const { return mean.size() == d; }
};

}  // namespace orvanum

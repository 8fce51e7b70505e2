// VVI: a cluster feature that keeps one summed squared deviation per dimension.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "cluster_feature/cf_model.hpp"
#include "cluster_feature/checked.hpp"

namespace orvanum {

struct VVI : FeatureOps<VVI> {
    std::vector<double> mean;
    std::vector<double> ssd;
    std::uint64_t n = 0;
    std::uint64_t dim = 0;

    static VVI make(std::uint64_t dim) {
        VVI cf;
        cf.mean = checked_vector<double>(dim, "a cluster feature");
        cf.ssd = checked_vector<double>(dim, "a cluster feature");
        cf.dim = dim;
        return cf;
    }

    void add_point(std::span<const double> x) {
        check_len(x, dim);
        check_len(mean, dim);
        check_len(ssd, dim);
        if (n == 0) {
            std::copy_n(x.begin(), dim, mean.begin());
            std::fill(ssd.begin(), ssd.end(), 0.0);
            n = 1;
            return;
        }
        n += 1;
        const double count = static_cast<double>(n);
        const double w = 1.0 - (1.0 / count);
        for (std::uint64_t k = 0; k < dim; ++k) {
            const double delta = x[k] - mean[k];
            ssd[k] = ssd[k] + w * (delta * delta);
            mean[k] = mean[k] + delta / count;
        }
    }

    void merge(const VVI& other) {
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
        // would turn a -0.0 deviation or mean into +0.0, and an infinite mean into NaN through 0 * inf.
        if (n2 == 0) return;
        check_len(mean, dim);
        check_len(other.mean, dim);
        check_len(ssd, dim);
        check_len(other.ssd, dim);
        n = n1 + n2;
        const double other_n = static_cast<double>(n2);
        const double f = other_n / static_cast<double>(n);
        const double c = (1.0 - f) * other_n;
        // The correction joins the other's deviation first, and that sum joins our own.
        for (std::uint64_t k = 0; k < dim; ++k) {
            const double delta = other.mean[k] - mean[k];
            ssd[k] = ssd[k] + (other.ssd[k] + (c * delta) * delta);
            mean[k] = mean[k] + f * delta;
        }
    }

    // Whether the storage has the sizes that make(dim) gives it.
    bool has_shape(std::uint64_t d) const { return mean.size() == d && ssd.size() == d; }

    // Summed in index order from -0.0, so an empty sum is -0.0.
    double total_ssd() const {
        double total = -0.0;
        for (const double v : ssd) total = total + v;
        return total;
    }
};

}  // namespace orvanum

// Helpers shared by the engine tests: typed feature lists, bit comparison, two-pass references.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "cf_tree/cf_tree.hpp"
#include "distance/euclidean.hpp"

namespace orvanum::testing {

using FeatureTypes = ::testing::Types<VII, VVI, VVV>;

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Equal bit patterns: tells +0.0 from -0.0 and compares NaNs by payload.
#define EXPECT_BITS_EQ(expected, actual) EXPECT_EQ(::orvanum::testing::bits(expected), ::orvanum::testing::bits(actual))

template <class CF>
using EuclideanTree = CFTree<CF, CentroidEuclideanDistance, CentroidEuclideanDistance>;

// The total summed squared deviation of a feature, whatever its type keeps.
template <class CF>
double feature_ssd(const CF& cf) {
    return cf.total_ssd();
}

// A direct two-pass computation of count, mean and total summed squared deviation.
struct Reference {
    std::uint64_t n = 0;
    std::vector<double> mean;
    double ssd = 0.0;
};

inline Reference two_pass(const std::vector<std::vector<double>>& points, std::uint64_t dim) {
    Reference ref;
    ref.n = points.size();
    ref.mean.assign(dim, 0.0);
    for (const auto& p : points)
        for (std::uint64_t k = 0; k < dim; ++k) ref.mean[k] += p[k];
    for (auto& m : ref.mean) m /= static_cast<double>(ref.n);
    for (const auto& p : points)
        for (std::uint64_t k = 0; k < dim; ++k) ref.ssd += (p[k] - ref.mean[k]) * (p[k] - ref.mean[k]);
    return ref;
}

inline std::vector<std::vector<double>> random_points(std::size_t count, std::uint64_t dim, double offset,
                                                      std::uint32_t seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<int> centre(0, 4);
    std::vector<std::vector<double>> points(count, std::vector<double>(dim));
    for (auto& p : points) {
        const double c = 10.0 * centre(gen);
        for (auto& x : p) x = offset + c + normal(gen);
    }
    return points;
}

}  // namespace orvanum::testing

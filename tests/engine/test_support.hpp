// Helpers shared by the engine tests: typed feature lists, bit comparison, two-pass references.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>
#include <cstdint>
#include <random>
#include <sstream>
#include <span>
#include <vector>

#include "cf_tree/cf_tree.hpp"
#include "distance/euclidean.hpp"

namespace orvanum::testing {

using FeatureTypes = ::testing::Types<VII, VVI, VVV>;

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Equal bit patterns: tells +0.0 from -0.0 and compares NaNs by payload.
#define EXPECT_BITS_EQ(expected, actual) EXPECT_EQ(::orvanum::testing::bits(expected), ::orvanum::testing::bits(actual))

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline std::string hex(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", x);
    return buf;
}

// Equal bits (so +0.0 differs from -0.0), or both NaN whatever the payload; failures print hex.
inline void expect_same_bits(double got, double expected, const std::string& what) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(got)) << what << ": got " << hex(got) << ", expected NaN";
    } else {
        EXPECT_EQ(bits(got), bits(expected)) << what << ": got " << hex(got) << ", expected " << hex(expected);
    }
}

// Bitwise equality as an assertion result, so that +0.0 and -0.0 differ and a failure prints hex.
inline ::testing::AssertionResult same_bits(double got, double want) {
    if (bits(got) == bits(want)) return ::testing::AssertionSuccess();
    std::ostringstream os;
    os << std::hexfloat << "got " << got << ", want " << want;
    return ::testing::AssertionFailure() << os.str();
}

// A feature with count n, the given mean and total summed squared deviation s. VVI keeps s in its
// first dimension and VVV on the first diagonal position, so every type totals it to s.
template <class CF>
CF feature_with_total(std::uint64_t n, const std::vector<double>& mean, double s) {
    CF cf = CF::make(mean.size());
    cf.n = n;
    cf.mean = mean;
    if constexpr (std::is_same_v<CF, VII>) {
        cf.ssd = s;
    } else if constexpr (std::is_same_v<CF, VVI>) {
        cf.ssd.at(0) = s;
    } else {
        cf.ssd.at(packed_index(0, 0, mean.size())) = s;
    }
    return cf;
}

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

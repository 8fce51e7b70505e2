// Helpers shared by the engine tests: typed feature lists, bit comparison, feature builders, reference computations.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <type_traits>
#include <vector>

#include "cf_tree/cf_tree.hpp"
#include "distance/euclidean.hpp"

namespace orvanum::testing {

using FeatureTypes = ::testing::Types<VII, VVI, VVV>;

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Whether the tests run under AddressSanitizer (GCC's macro, or clang's feature test).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddressSanitizer = false;
#endif

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline ::testing::AssertionResult bits_mismatch(double got, double want) {
    std::ostringstream os;
    os << std::hexfloat << "got " << got << ", want " << want;
    return ::testing::AssertionFailure() << os.str();
}

// Equal bit patterns: +0.0 differs from -0.0, and a NaN matches only a NaN of the same payload.
inline ::testing::AssertionResult same_bits(double got, double want) {
    if (bits(got) == bits(want)) return ::testing::AssertionSuccess();
    return bits_mismatch(got, want);
}

// Equal bit patterns (+0.0 differs from -0.0), except that any NaN matches a NaN of any payload.
inline ::testing::AssertionResult same_bits_any_nan(double got, double want) {
    if (std::isnan(want) ? std::isnan(got) : bits(got) == bits(want)) return ::testing::AssertionSuccess();
    return bits_mismatch(got, want);
}

// The additions and fused multiply-adds of the reference distance, each rounded once as written.
struct PlainSteps {
    double add(double a, double b) const { return a + b; }
    double fma(double a, double b, double c) const { return std::fma(a, b, c); }
};

// The vector distance written out from its rule, to hold the kernels against: eight lanes from +0.0,
// lane t taking the coordinates 8c + t of the full chunks by a fused multiply-add of the difference
// with itself (or the addition of its absolute value), the lanes added strictly left to right, and
// the last dim % 8 coordinates summed on their own from -0.0, each product rounded before it is
// added, and added last. The difference is u - v, or v - u when VFirst. `steps` performs the
// additions and fused multiply-adds, so that a test can watch their operands.
template <bool Squared, bool VFirst = false, class Steps = PlainSteps>
double reference_distance(const double* u, const double* v, std::uint64_t dim, const Steps& steps = {}) {
    const std::uint64_t full = dim - dim % 8;
    double lanes[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (std::uint64_t k = 0; k < full; ++k) {
        const double d = VFirst ? v[k] - u[k] : u[k] - v[k];
        if constexpr (Squared) {
            lanes[k % 8] = steps.fma(d, d, lanes[k % 8]);
        } else {
            lanes[k % 8] = steps.add(lanes[k % 8], std::fabs(d));
        }
    }
    double sum = lanes[0];
    for (int t = 1; t < 8; ++t) sum = steps.add(sum, lanes[t]);
    if (full == dim) return sum;
    double tail = -0.0;
    for (std::uint64_t k = full; k < dim; ++k) {
        const double d = VFirst ? v[k] - u[k] : u[k] - v[k];
        if constexpr (Squared) {
            const double p = d * d;
            tail = steps.add(tail, p);
        } else {
            tail = steps.add(tail, std::fabs(d));
        }
    }
    return steps.add(sum, tail);
}

// A feature with count n, the given mean and total summed squared deviation s. VVI keeps s in its
// first dimension and VVV on the first diagonal position, so every type totals it to s.
template <class CF>
CF with_total(std::uint64_t n, const std::vector<double>& mean, double s) {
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

// A feature with count n, the given mean and per-dimension summed squared deviations. VII keeps
// their sum (from -0.0 in index order, as the other two types total them), VVV puts them on the
// diagonal and `off_diagonal` everywhere else.
template <class CF>
CF with_per_dim(std::uint64_t n, const std::vector<double>& mean, const std::vector<double>& per_dim,
                double off_diagonal = 0.0) {
    const std::uint64_t dim = mean.size();
    CF cf = CF::make(dim);
    cf.n = n;
    cf.mean = mean;
    if constexpr (std::is_same_v<CF, VII>) {
        double total = -0.0;
        for (const double v : per_dim) total = total + v;
        cf.ssd = total;
    } else if constexpr (std::is_same_v<CF, VVI>) {
        cf.ssd = per_dim;
    } else {
        for (std::uint64_t i = 0; i < dim; ++i) {
            for (std::uint64_t j = 0; j <= i; ++j) {
                cf.ssd[packed_index(j, i, dim)] = i == j ? per_dim[i] : off_diagonal;
            }
        }
    }
    return cf;
}

// The one-point feature of x: mean exactly x, zero deviations.
template <class CF>
CF one_point(const std::vector<double>& x) {
    return CF::from_point(x.size(), x);
}

// The feature of the given rows, built point by point as the tree builds an entry.
template <class CF>
CF from_rows(const std::vector<std::vector<double>>& rows) {
    CF cf = CF::make(rows.front().size());
    for (const auto& r : rows) cf.add_point(r);
    return cf;
}

// Appends the given features, in order, as the entries of the root leaf of a fresh tree, and merges
// them into the root's summary.
template <class Tree>
void fill_root_leaf(Tree& tree, const std::vector<typename Tree::Feature>& entries) {
    auto& root = tree.nodes.at(tree.root);
    for (const auto& e : entries) {
        root.children.push_back(tree.leaf_entries.size());
        tree.leaf_entries.push_back(e);
        root.cf.merge(e);
    }
    orvanum::CFTreeAccess::link_all_children(tree);
}

template <class CF>
using EuclideanTree = CFTree<CF, CentroidEuclideanDistance, CentroidEuclideanDistance>;

// Whether a tree is well formed: every node is reached from the root exactly once and every entry sits
// in exactly one leaf; each node's count is the sum of its children's, it has at most `capacity`
// children (where the capacity is at least 2), and its list of means holds, in the order of its
// children, a pointer to each child's own mean. The pointers are compared, never read.
template <class Tree>
::testing::AssertionResult well_formed(const Tree& tree) {
    const auto fails = [](std::uint64_t id) { return ::testing::AssertionFailure() << "node " << id << ": "; };
    if (tree.root >= tree.nodes.size()) {
        return ::testing::AssertionFailure() << "root " << tree.root << " of " << tree.nodes.size() << " nodes";
    }
    std::vector<int> entry_seen(tree.leaf_entries.size(), 0);
    std::vector<int> node_seen(tree.nodes.size(), 0);
    std::vector<std::uint64_t> stack{tree.root};
    while (!stack.empty()) {
        const std::uint64_t id = stack.back();
        stack.pop_back();
        if (node_seen[id]++ != 0) return fails(id) << "reached twice";
        const auto& node = tree.nodes[id];
        const std::size_t m = node.children.size();
        if (node.means.size() != m) return fails(id) << node.means.size() << " means for " << m << " children";
        if (tree.capacity >= 2 && m > tree.capacity) return fails(id) << m << " children, capacity " << tree.capacity;
        const std::size_t arena = node.is_leaf ? tree.leaf_entries.size() : tree.nodes.size();
        std::uint64_t count = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint64_t c = node.children[i];
            if (c >= arena) return fails(id) << "child " << c << " of " << arena;
            const auto& child = node.is_leaf ? tree.leaf_entries[c] : tree.nodes[c].cf;
            if (node.means[i] != child.mean.data()) {
                return fails(id) << "listed mean " << i << " is not the mean of its child " << c;
            }
            count += child.n;
            if (node.is_leaf) {
                ++entry_seen[c];
            } else {
                stack.push_back(c);
            }
        }
        if (count != node.cf.n) return fails(id) << "count " << node.cf.n << ", its children's " << count;
    }
    for (std::size_t e = 0; e < entry_seen.size(); ++e) {
        if (entry_seen[e] != 1) return ::testing::AssertionFailure() << "entry " << e << " in " << entry_seen[e] << " leaves";
    }
    for (std::size_t id = 0; id < node_seen.size(); ++id) {
        if (node_seen[id] == 0) return fails(id) << "not reached from the root";
    }
    return ::testing::AssertionSuccess();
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

// The tree internals that the engine tests drive directly.
using orvanum::CFTreeAccess;

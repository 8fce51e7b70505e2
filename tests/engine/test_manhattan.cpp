// Tests of the manhattan measure: the bits of both forms, and the split, estimate and rebuild it drives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "cf_tree/cf_tree.hpp"
#include "cluster_feature/cluster_feature.hpp"
#include "distance/euclidean.hpp"
#include "distance/manhattan.hpp"
#include "test_support.hpp"

namespace {

using orvanum::CentroidEuclideanDistance;
using orvanum::CentroidManhattanDistance;
using orvanum::CFTree;
using Manhattan = CentroidManhattanDistance;
using Euclidean = CentroidEuclideanDistance;

constexpr double kMax = std::numeric_limits<double>::max();

using orvanum::testing::kInf;
using orvanum::testing::kNaN;
using orvanum::testing::one_point;
using orvanum::testing::same_bits_any_nan;

template <class CF>
class ManhattanForm : public ::testing::Test {};
template <class CF>
class ManhattanTree : public ::testing::Test {};

using orvanum::testing::FeatureTypes;
TYPED_TEST_SUITE(ManhattanForm, FeatureTypes);
TYPED_TEST_SUITE(ManhattanTree, FeatureTypes);

struct FormCase {
    const char* name;
    std::vector<double> a;
    std::vector<double> b;
    std::uint64_t dim;
    double expected;
};

std::vector<double> zeros_with(std::size_t len, std::initializer_list<std::pair<std::size_t, double>> set) {
    std::vector<double> v(len, 0.0);
    for (const auto& [k, x] : set) v[k] = x;
    return v;
}

const std::vector<FormCase>& form_cases() {
    static const std::vector<FormCase> cases = {
        // Coordinates 1 and 9 share lane 1 and meet each other before they meet 1.0; a plain
        // left-to-right sum gives 1.0.
        {"lanes group coordinates k mod 8", std::vector<double>(16, 0.0),
         zeros_with(16, {{0, 1.0}, {1, 0x1p-53}, {9, 0x1p-53}}), 16, 0x1.0000000000001p+0},
        // The tail is summed on its own before it meets the chunk sum.
        {"tail summed before it is added", std::vector<double>(10, 0.0),
         zeros_with(10, {{0, 1.0}, {8, 0x1p-53}, {9, 0x1p-53}}), 10, 0x1.0000000000001p+0},
        // Below one chunk the sum runs strictly left to right.
        {"short vectors add left to right", {0.0, 0.0, 0.0}, {1.0, 0x1p-53, 0x1p-53}, 3, 0x1p+0},
        {"absolute differences, not squared", {1.5, -2.0, 3.0, 0.0, -0.25}, {-1.0, 2.0, 3.0, 0.5, 0.25}, 5, 0x1.ep+2},
        {"coordinates beyond dim are ignored", {1.0, 2.0, 100.0}, {0.0, 0.0, -100.0}, 2, 0x1.8p+1},
        {"dim 0 is +0.0", {5.0}, {-5.0}, 0, 0.0},
        {"equal means give +0.0 with a tail", {-3.0, -0.5, 7.0}, {-3.0, -0.5, 7.0}, 3, 0.0},
        {"equal means give +0.0 over a chunk", std::vector<double>(8, -2.5), std::vector<double>(8, -2.5), 8, 0.0},
        {"infinity against a finite value", {kInf, 1.0}, {0.0, 0.0}, 2, kInf},
        {"the same infinity on both sides", {kInf, 1.0}, {kInf, 0.0}, 2, kNaN},
        {"opposite infinities", {kInf}, {-kInf}, 1, kInf},
        {"a finite difference that overflows", {kMax}, {-kMax}, 1, kInf},
        {"NaN in a chunk", zeros_with(12, {{3, kNaN}}), std::vector<double>(12, 1.0), 12, kNaN},
        {"NaN in the tail", zeros_with(12, {{10, kNaN}}), std::vector<double>(12, 1.0), 12, kNaN},
    };
    return cases;
}

// Both forms give one value, in either argument order, for every feature type.
TYPED_TEST(ManhattanForm, PinsTheBitsOfBothFormsInBothOrders) {
    using CF = TypeParam;
    for (const FormCase& c : form_cases()) {
        const CF a = one_point<CF>(c.a);
        const CF b = one_point<CF>(c.b);
        const std::string name = c.name;
        EXPECT_TRUE(same_bits_any_nan(Manhattan::sq_dist_point(a, c.b, c.dim), c.expected)) << name + " (point form)";
        EXPECT_TRUE(same_bits_any_nan(Manhattan::sq_dist_point(b, c.a, c.dim), c.expected))
            << name + " (point form, swapped)";
        EXPECT_TRUE(same_bits_any_nan(Manhattan::sq_dist_cf(a, b, c.dim), c.expected)) << name + " (cluster form)";
        EXPECT_TRUE(same_bits_any_nan(Manhattan::sq_dist_cf(b, a, c.dim), c.expected))
            << name + " (cluster form, swapped)";
    }
}

// Only the means are read: counts and deviations change nothing, and an empty feature sits at the origin.
TYPED_TEST(ManhattanForm, ReadsOnlyTheMeans) {
    using CF = TypeParam;
    CF grown = one_point<CF>({1.0, 2.0});
    grown.add_point(std::vector<double>{3.0, 5.0});
    grown.add_point(std::vector<double>{-1.0, -1.0});
    ASSERT_EQ(grown.n, 3u);
    ASSERT_EQ(grown.mean, (std::vector<double>{1.0, 2.0}));
    ASSERT_GT(grown.total_ssd(), 0.0);
    const CF single = one_point<CF>({1.0, 2.0});
    const CF empty = CF::make(2);

    EXPECT_TRUE(same_bits_any_nan(Manhattan::sq_dist_cf(grown, single, 2), 0.0)) << "equal means, different counts";
    EXPECT_TRUE(same_bits_any_nan(Manhattan::sq_dist_cf(empty, grown, 2), 0x1.8p+1)) << "empty feature against a mean";
    EXPECT_TRUE(same_bits_any_nan(Manhattan::sq_dist_point(empty, std::vector<double>{1.0, -2.0}, 2), 0x1.8p+1))
        << "empty feature against a point";
}

TYPED_TEST(ManhattanForm, APointShorterThanAChunkIsAFault) {
    using CF = TypeParam;
    const CF a = one_point<CF>(std::vector<double>(8, 0.0));
    const std::vector<double> point(7, 0.0);
    EXPECT_THROW(Manhattan::sq_dist_point(a, point, 8), orvanum::InternalFault);
}

struct SplitCase {
    const char* name;
    std::vector<std::vector<double>> members;
    std::vector<std::uint64_t> first;
    std::vector<std::uint64_t> second;
};

template <class CF, class D>
void check_split(const SplitCase& c) {
    const std::uint64_t dim = c.members.front().size();
    CFTree<CF, D, D> tree(dim, 8, 100, 0.0);
    std::vector<std::uint64_t> ids;
    for (const auto& m : c.members) {
        ids.push_back(tree.leaf_entries.size());
        tree.leaf_entries.push_back(one_point<CF>(m));
    }
    const auto [first, second] = CFTreeAccess::split_node(tree, ids, true);
    EXPECT_EQ(first.children, c.first) << c.name;
    EXPECT_EQ(second.children, c.second) << c.name;
    EXPECT_TRUE(first.is_leaf && second.is_leaf) << c.name;
    EXPECT_EQ(first.cf.n, c.first.size()) << c.name;
    EXPECT_EQ(second.cf.n, c.second.size()) << c.name;
}

// Seeds and assignment follow L1 distances; members 0:(0,0) 1:(3,3) 2:(5,0) 3:(4,2) split by
// squared euclidean distances would seed (0, 2) and give {0} and {1, 2, 3}.
TYPED_TEST(ManhattanTree, SplitFollowsL1Distances) {
    using CF = TypeParam;
    const std::vector<SplitCase> cases = {
        // L1: (0,1) = 6 is the first farthest pair; member 2 ties 5 against 5 and goes to the first
        // half, both halves holding one member.
        {"L1 farthest pair", {{0, 0}, {3, 3}, {5, 0}, {4, 2}}, {0, 2}, {1, 3}},
        // NaN pairs never seed; member 1 compares NaN with both seeds and goes to the smaller half.
        {"NaN member", {{0, 0}, {kNaN, 0}, {1, 0}, {5, 0}}, {0, 2}, {1, 3}},
        // The first pair reaching +infinity stays the seed pair.
        {"infinite members", {{0, 0}, {kInf, 0}, {1, 0}, {-kInf, 0}}, {0, 2}, {1, 3}},
        {"two equal members", {{1, 1}, {1, 1}}, {0}, {1}},
    };
    for (const SplitCase& c : cases) check_split<CF, Manhattan>(c);
    check_split<CF, Euclidean>({"euclidean control", {{0, 0}, {3, 3}, {5, 0}, {4, 2}}, {0}, {1, 2, 3}});
}

// Fills the root leaf with one entry per point (a negative threshold absorbs nothing) and estimates.
template <class CF, class D, class A>
double estimate_of(const std::vector<std::vector<double>>& points) {
    CFTree<CF, D, A> tree(points.front().size(), 8, 100, -1.0);
    for (const auto& p : points) tree.insert(p);
    EXPECT_EQ(tree.leaf_entries.size(), points.size());
    return CFTreeAccess::estimate_threshold(tree);
}

TYPED_TEST(ManhattanTree, EstimateTakesNeighboursByL1AndTermsByTheAbsorptionMeasure) {
    using CF = TypeParam;
    // Terms sqrt(4) twice: (2^2)(1 + 2^-50), in L1 units.
    EXPECT_TRUE(same_bits_any_nan(estimate_of<CF, Manhattan, Manhattan>({{0, 0}, {2, 2}}), 0x1.0000000000004p+2))
        << "two entries, absorption manhattan";
    // Terms sqrt(8) twice, in squared units.
    EXPECT_TRUE(same_bits_any_nan(estimate_of<CF, Manhattan, Euclidean>({{0, 0}, {2, 2}}), 0x1.0000000000005p+3))
        << "two entries, absorption euclidean";
    // Entry 1 ties at L1 3 with entries 0 and 2 and takes entry 0; entry 0 takes entry 1 (L1 3)
    // although entry 2 is nearer by squared distance. Terms 3, 3, sqrt(5).
    EXPECT_TRUE(
        same_bits_any_nan(estimate_of<CF, Manhattan, Euclidean>({{0, 0}, {3, 0}, {2, 2}}), 0x1.e25ddf5f386b0p+2))
        << "three entries, absorption euclidean";
    // Means 0, 1, 5: neighbours 1, 0, 1; terms 1, 1, 2.
    EXPECT_TRUE(same_bits_any_nan(estimate_of<CF, Manhattan, Manhattan>({{0}, {1}, {5}}), 0x1.c71c71c71c723p+0))
        << "dim 1, absorption manhattan";
}

struct RebuildOutcome {
    double threshold;
    std::uint64_t rebuilds_after_probe;
};

// (0,0) and (2,2) overflow max_leaves 1, so the rebuild raises the threshold and merges them into
// (1,1). The probe (1, 5 + ulp) lies at L1 4.000000000000001 and squared distance 16.000000000000007
// from (1,1): only an L1 threshold of 4 + 2^-48 absorbs it; otherwise it forces a second rebuild.
template <class CF, class D, class A>
RebuildOutcome rebuild_with_probe() {
    CFTree<CF, D, A> tree(2, 8, 1, 0.0);
    tree.insert(std::vector<double>{0.0, 0.0});
    tree.insert(std::vector<double>{2.0, 2.0});
    EXPECT_EQ(tree.rebuild_count, 1u);
    EXPECT_EQ(tree.leaf_entries.size(), 1u);
    EXPECT_EQ(tree.leaf_entries.front().n, 2u);
    EXPECT_EQ(tree.leaf_entries.front().mean, (std::vector<double>{1.0, 1.0}));
    const double threshold = tree.threshold;
    tree.insert(std::vector<double>{1.0, 0x1.4000000000001p+2});
    EXPECT_EQ(tree.leaf_entries.size(), 1u);
    EXPECT_EQ(tree.leaf_entries.front().n, 3u);
    return {threshold, tree.rebuild_count};
}

TYPED_TEST(ManhattanTree, RebuildThresholdIsInTheAbsorptionMeasuresUnits) {
    using CF = TypeParam;
    const RebuildOutcome mm = rebuild_with_probe<CF, Manhattan, Manhattan>();
    EXPECT_TRUE(same_bits_any_nan(mm.threshold, 0x1.0000000000004p+2)) << "manhattan distance, manhattan absorption";
    EXPECT_EQ(mm.rebuilds_after_probe, 1u);

    const RebuildOutcome me = rebuild_with_probe<CF, Manhattan, Euclidean>();
    EXPECT_TRUE(same_bits_any_nan(me.threshold, 0x1.0000000000005p+3)) << "manhattan distance, euclidean absorption";
    EXPECT_EQ(me.rebuilds_after_probe, 2u);

    const RebuildOutcome em = rebuild_with_probe<CF, Euclidean, Manhattan>();
    EXPECT_TRUE(same_bits_any_nan(em.threshold, 0x1.0000000000004p+2)) << "euclidean distance, manhattan absorption";
    EXPECT_EQ(em.rebuilds_after_probe, 1u);
}

}  // namespace

// Tests of the radius measure: the bits of both forms, and the descent, split, estimate and rebuild it drives.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "cf_tree/cf_tree.hpp"
#include "cluster_feature/cluster_feature.hpp"
#include "distance/euclidean.hpp"
#include "distance/radius.hpp"
#include "test_support.hpp"

namespace {

using orvanum::CentroidEuclideanDistance;
using orvanum::CFTree;
using orvanum::RadiusDistance;
using orvanum::VII;
using orvanum::VVI;
using orvanum::VVV;
using Radius = RadiusDistance;
using Euclidean = CentroidEuclideanDistance;

constexpr std::uint64_t k2p53 = std::uint64_t{1} << 53;

using orvanum::testing::fill_root_leaf;
using orvanum::testing::kInf;
using orvanum::testing::kNaN;
using orvanum::testing::same_bits_any_nan;

// A feature with the given count, mean and total summed squared deviation. VVI keeps the whole
// total in dimension 0; VVV keeps it on the diagonal and also gets a large off-diagonal value,
// which a total must not read.
template <class CF>
CF summary(std::uint64_t n, const std::vector<double>& mean, double s) {
    CF cf = orvanum::testing::with_total<CF>(n, mean, s);
    if constexpr (std::is_same_v<CF, orvanum::VVV>) {
        if (mean.size() >= 2) cf.ssd.at(orvanum::packed_index(0, 1, mean.size())) = 1.0e6;
    }
    return cf;
}

template <class CF>
class RadiusForm : public ::testing::Test {};
template <class CF>
class RadiusTree : public ::testing::Test {};
TYPED_TEST_SUITE(RadiusForm, orvanum::testing::FeatureTypes);
TYPED_TEST_SUITE(RadiusTree, orvanum::testing::FeatureTypes);

struct PointCase {
    const char* name;
    std::uint64_t n;
    std::vector<double> mean;
    double s;
    std::vector<double> point;
    std::uint64_t dim;
    double expected;
};

TYPED_TEST(RadiusForm, PointFormPinsItsBits) {
    using CF = TypeParam;
    const std::vector<PointCase> cases = {
        {"one point at squared distance 4", 1, {0.0, 0.0}, 0.0, {2.0, 0.0}, 2, 0x1p+0},
        {"coordinates past dim are not read", 1, {0.0}, 0.0, {2.0, 100.0}, 1, 0x1p+0},
        {"point on the centroid of n 3, S 8", 3, {5.0}, 8.0, {5.0}, 1, 0x1p+1},
        // n d2 / (n + 1)^2: 99 coincident points take squared distance 100 under threshold 1 ...
        {"99 coincident points, squared distance 100", 99, {0.0}, 0.0, {10.0}, 1, 0x1.fae147ae147aep-1},
        // ... but not 102 (= 10^2 + 1 + 1).
        {"99 coincident points, squared distance 102", 99, {0.0, 0.0, 0.0}, 0.0, {10.0, 1.0, 1.0}, 3,
         0x1.028240b780347p+0},
        {"spread beats proximity: the near single point", 1, {0.0}, 0.0, {10.0}, 1, 0x1.9p+4},
        {"spread beats proximity: the wide cluster under the point", 3, {10.0}, 200.0, {10.0}, 1, 0x1.9p+5},
        // n d2 is fused into the sum: rounding it first gives 0x1.32027525460abp-3.
        {"one fused multiply-add", 3, {0.9}, 0.03, {0.03}, 1, 0x1.32027525460aap-3},
        // One division by N·N: dividing by N twice gives 0x1.3917fbfeb9c6dp-2.
        {"one division", 2, {0.27}, 0.73, {0.8}, 1, 0x1.3917fbfeb9c6cp-2},
        // n = 2^53 + 1 converts to 2^53, and 2^53 + 1.0 rounds back to 2^53: the value is
        // (2^53 + 2^53) / 2^106. Converting n + 1 instead gives 0x1.ffffffffffffcp-53.
        {"one is added after the count is converted", k2p53 + 1, {0.0}, 1.0, {1.0}, 1, 0x1p-52},
        {"dim 0 leaves the spread alone", 3, {7.0}, 8.0, {0.0}, 0, 0x1p+1},
        {"an empty feature reads no point", 0, {0.0}, 0.0, {kNaN}, 1, 0.0},
        {"a NaN coordinate", 2, {0.0}, 1.0, {kNaN}, 1, kNaN},
        {"a NaN spread", 2, {0.0}, kNaN, {1.0}, 1, kNaN},
        {"an infinite coordinate", 2, {0.0}, 1.0, {kInf}, 1, kInf},
    };
    for (const PointCase& c : cases) {
        const CF a = summary<CF>(c.n, c.mean, c.s);
        EXPECT_TRUE(same_bits_any_nan(Radius::sq_dist_point(a, c.point, c.dim), c.expected)) << c.name;
    }
}

struct ClusterCase {
    const char* name;
    std::uint64_t na;
    std::vector<double> mean_a;
    double sa;
    std::uint64_t nb;
    std::vector<double> mean_b;
    double sb;
    std::uint64_t dim;
    double expected_ab;
    double expected_ba;
};

TYPED_TEST(RadiusForm, ClusterFormPinsItsBitsInBothOrders) {
    using CF = TypeParam;
    const std::vector<ClusterCase> cases = {
        {"two empty features", 0, {kNaN}, kNaN, 0, {kNaN}, kNaN, 1, 0.0, 0.0},
        {"two single points at squared distance 4", 1, {0.0, 0.0}, 0.0, 1, {2.0, 0.0}, 0.0, 2, 0x1p+0, 0x1p+0},
        {"n 3, S 6 against one point at squared distance 4", 3, {0.0}, 6.0, 1, {2.0}, 0.0, 1, 0x1.2p+1, 0x1.2p+1},
        {"equal means, n 2 and S 3 each", 2, {4.0}, 3.0, 2, {4.0}, 3.0, 1, 0x1.8p+0, 0x1.8p+0},
        {"one empty operand", 0, {0.0}, 0.0, 4, {123.0}, 10.0, 1, 0x1.4p+1, 0x1.4p+1},
        // Zero times an infinite squared distance.
        {"one empty operand against an infinite mean", 0, {0.0}, 0.0, 4, {kInf}, 10.0, 1, kNaN, kNaN},
        {"dim 0 compares no coordinates", 3, {0.0}, 6.0, 1, {2.0}, 0.0, 0, 0x1.8p+0, 0x1.8p+0},
        // E·nb takes the second operand's count, the fused step the first's: the orders differ in
        // the last bit. Rounding na·Q on its own would give ...abdp-3 for the second order too.
        {"counts 3 and 7", 3, {0.86}, 0.33, 7, {0.12}, 0.72, 1, 0x1.c28d434a01abdp-3, 0x1.c28d434a01abcp-3},
        // The integer sum 2^53 + 2 is exact; adding the converted counts would give 2^53 and 0x1p-53.
        // One division by N·N: dividing by N twice gives 0x1.d55b28a4343f1p-2.
        {"one division", 1, {0.15}, 0.22, 2, {0.91}, 0.77, 1, 0x1.d55b28a4343f2p-2, 0x1.d55b28a4343f2p-2},
        {"the integer sum of the counts is converted", k2p53 + 1, {0.0}, 0.0, 1, {1.0}, 0.0, 1,
         0x1.ffffffffffffcp-54, 0x1.ffffffffffffcp-54},
        {"a NaN mean", 1, {kNaN}, 0.0, 2, {1.0}, 1.0, 1, kNaN, kNaN},
        {"a NaN spread", 1, {0.0}, kNaN, 2, {1.0}, 1.0, 1, kNaN, kNaN},
        {"an overflowing squared distance", 1, {1e200}, 0.0, 1, {-1e200}, 0.0, 1, kInf, kInf},
    };
    for (const ClusterCase& c : cases) {
        const CF a = summary<CF>(c.na, c.mean_a, c.sa);
        const CF b = summary<CF>(c.nb, c.mean_b, c.sb);
        const std::string name = c.name;
        EXPECT_TRUE(same_bits_any_nan(Radius::sq_dist_cf(a, b, c.dim), c.expected_ab)) << name + " (a, b)";
        EXPECT_TRUE(same_bits_any_nan(Radius::sq_dist_cf(b, a, c.dim), c.expected_ba)) << name + " (b, a)";
    }
}

TYPED_TEST(RadiusForm, MeansShorterThanDimAreAFault) {
    using CF = TypeParam;
    const CF a = summary<CF>(2, {0.0}, 1.0);
    const CF b = summary<CF>(1, {0.0, 0.0}, 0.0);
    EXPECT_THROW(Radius::sq_dist_point(a, std::vector<double>{0.0, 0.0}, 2), orvanum::InternalFault);
    EXPECT_THROW(Radius::sq_dist_cf(a, b, 2), orvanum::InternalFault);
    EXPECT_THROW(Radius::sq_dist_cf(b, a, 2), orvanum::InternalFault);
}

// Child A: one point at 0. Child B: three points about 10 with S 200. The point 10 rates 25
// against A and 50 against B, so it descends into A although it lies on B's centroid.
TYPED_TEST(RadiusTree, DescentPrefersTheTighterUnionOverTheNearerCentroid) {
    using CF = TypeParam;
    CFTree<CF, Radius, Radius> tree(1, 4, 100, 0.0);
    const CF a = summary<CF>(1, {0.0}, 0.0);
    const CF b = summary<CF>(3, {10.0}, 200.0);
    tree.leaf_entries = {a, b};
    auto leaf_a = orvanum::CFNode<CF>::make(1, 4, true);
    leaf_a.children = {0};
    leaf_a.cf.merge(a);
    auto leaf_b = orvanum::CFNode<CF>::make(1, 4, true);
    leaf_b.children = {1};
    leaf_b.cf.merge(b);
    auto root = orvanum::CFNode<CF>::make(1, 4, false);
    root.children = {1, 2};
    root.cf.merge(a);
    root.cf.merge(b);
    tree.nodes = {root, leaf_a, leaf_b};
    tree.root = 0;
    CFTreeAccess::link_all_children(tree);

    tree.insert(std::vector<double>{10.0});
    EXPECT_EQ(tree.nodes[1].children, (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(tree.nodes[2].children, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(tree.nodes[1].cf.n, 2u);
    EXPECT_EQ(tree.nodes[0].cf.n, 5u);
    EXPECT_EQ(tree.leaf_entries.size(), 3u);
}

// The leaf holds A (n 3, centroid 10, S 200) then B (one point at 0); the row 10 rates 50 against
// A and 25 against B, so B is the nearest entry. The absorption measure then decides alone.
TYPED_TEST(RadiusTree, TheDistanceChoosesTheEntryAndTheAbsorptionDecides) {
    using CF = TypeParam;
    const std::vector<CF> entries = {summary<CF>(3, {10.0}, 200.0), summary<CF>(1, {0.0}, 0.0)};
    const std::vector<double> row = {10.0};

    // Euclidean absorption: B's squared distance 100 exceeds 1.0, so the row starts an entry.
    CFTree<CF, Radius, Euclidean> euclidean(1, 4, 100, 1.0);
    fill_root_leaf(euclidean, entries);
    euclidean.insert(row);
    ASSERT_EQ(euclidean.leaf_entries.size(), 3u);
    EXPECT_EQ(euclidean.leaf_entries[0].n, 3u);
    EXPECT_EQ(euclidean.leaf_entries[1].n, 1u);
    EXPECT_EQ(euclidean.leaf_entries[2].mean, row);

    // Radius absorption: the value that chose B is the value tested, 25 <= 25.
    CFTree<CF, Radius, Radius> radius(1, 4, 100, 25.0);
    fill_root_leaf(radius, entries);
    radius.insert(row);
    ASSERT_EQ(radius.leaf_entries.size(), 2u);
    EXPECT_EQ(radius.leaf_entries[0].n, 3u);
    EXPECT_EQ(radius.leaf_entries[1].n, 2u);
    EXPECT_EQ(radius.leaf_entries[1].mean, (std::vector<double>{5.0}));
    EXPECT_EQ(radius.nodes[0].cf.n, 5u);

    // Just below 25 nothing absorbs.
    CFTree<CF, Radius, Radius> tight(1, 4, 100, std::nextafter(25.0, 0.0));
    fill_root_leaf(tight, entries);
    tight.insert(row);
    EXPECT_EQ(tight.leaf_entries.size(), 3u);
}

// Equal radius values: the entry stored first is taken, in either arrangement of the data.
TYPED_TEST(RadiusTree, TiesGoToTheEntryStoredFirst) {
    using CF = TypeParam;
    for (const double first : {-2.0, 2.0}) {
        CFTree<CF, Radius, Euclidean> tree(1, 4, 100, 4.0);
        tree.insert(std::vector<double>{first});
        tree.insert(std::vector<double>{-first});
        tree.insert(std::vector<double>{0.0});
        ASSERT_EQ(tree.leaf_entries.size(), 2u);
        EXPECT_EQ(tree.leaf_entries[0].n, 2u) << first;
        EXPECT_EQ(tree.leaf_entries[0].mean, (std::vector<double>{first / 2.0})) << first;
        EXPECT_EQ(tree.leaf_entries[1].n, 1u) << first;
    }
}

struct SplitCase {
    const char* name;
    std::vector<std::uint64_t> n;
    std::vector<double> mean;
    std::vector<double> s;
    std::vector<std::uint64_t> first;
    std::vector<std::uint64_t> second;
};

TYPED_TEST(RadiusTree, SplitSeedsOnTheWidestUnion) {
    using CF = TypeParam;
    const std::vector<SplitCase> cases = {
        // Pairs 0.25, 25, 20.25: seeds (0, 2), and member 1 joins 0.
        {"points 0, 1, 10", {1, 1, 1}, {0.0, 1.0, 10.0}, {0.0, 0.0, 0.0}, {0, 1}, {2}},
        // A-B and A-C both 312.5 / 9, B-C 6.25: the first of the two equal pairs seeds, although
        // B and C have the farthest centroids, and C joins B.
        {"wide member first", {2, 1, 1}, {2.5, 0.0, 5.0}, {100.0, 0.0, 0.0}, {0}, {1, 2}},
        // Every pair 0: seeds (0, 1) and the members alternate.
        {"copies of one point", {1, 1, 1, 1}, {3.0, 3.0, 3.0, 3.0}, {0.0, 0.0, 0.0, 0.0}, {0, 2}, {1, 3}},
        {"two members", {1, 1}, {0.0, 0.0}, {0.0, 0.0}, {0}, {1}},
    };
    for (const SplitCase& c : cases) {
        CFTree<CF, Radius, Radius> tree(1, 8, 100, 0.0);
        std::vector<std::uint64_t> ids;
        for (std::size_t i = 0; i < c.n.size(); ++i) {
            ids.push_back(tree.leaf_entries.size());
            tree.leaf_entries.push_back(summary<CF>(c.n[i], {c.mean[i]}, c.s[i]));
        }
        const auto [first, second] = CFTreeAccess::split_node(tree, ids, true);
        EXPECT_EQ(first.children, c.first) << c.name;
        EXPECT_EQ(second.children, c.second) << c.name;
        std::uint64_t n_first = 0;
        for (const std::uint64_t k : c.first) n_first += c.n[k];
        EXPECT_EQ(first.cf.n, n_first) << c.name;
    }
}

// Entries with counts 3 and 7 whose radius value differs in the last bit between the two operand
// orders. Each entry's term is evaluated afresh with the entry first; reusing the neighbour search's
// value for both terms would give 0x1.a62378d5ffa70p-2.
TYPED_TEST(RadiusTree, EstimateEvaluatesEachTermWithItsEntryFirst) {
    using CF = TypeParam;
    const CF a = summary<CF>(3, {1.484}, 2.386);
    const CF b = summary<CF>(7, {2.117}, 0.895);
    ASSERT_NE(Radius::sq_dist_cf(a, b, 1), Radius::sq_dist_cf(b, a, 1));
    CFTree<CF, Radius, Radius> tree(1, 4, 100, 0.0);
    fill_root_leaf(tree, {a, b});
    EXPECT_TRUE(same_bits_any_nan(CFTreeAccess::estimate_threshold(tree), 0x1.a62378d5ffa6dp-2)) << "estimate";
}

// Two single points at distance 2 under max_leaves 1: their radius value 1.0 (squared distance 4.0
// for euclidean absorption) becomes the threshold times 1 + 2^-50; the later entry is re-inserted
// first and absorbs the earlier one.
TYPED_TEST(RadiusTree, RebuildMergesTwoPointsUnderTheEstimate) {
    using CF = TypeParam;
    const auto check = [](auto& tree, double estimate, const char* what) {
        tree.insert(std::vector<double>{0.0});
        tree.insert(std::vector<double>{2.0});
        EXPECT_EQ(tree.rebuild_count, 1u) << what;
        EXPECT_TRUE(same_bits_any_nan(tree.threshold, estimate)) << what;
        ASSERT_EQ(tree.leaf_entries.size(), 1u) << what;
        EXPECT_EQ(tree.leaf_entries[0].n, 2u) << what;
        EXPECT_EQ(tree.leaf_entries[0].mean, (std::vector<double>{1.0})) << what;
        EXPECT_TRUE(same_bits_any_nan(tree.leaf_entries[0].total_ssd(), 2.0)) << what;
        EXPECT_EQ(tree.nodes[tree.root].cf.n, 2u) << what;
    };
    CFTree<CF, Radius, Radius> radius(1, 4, 1, 0.0);
    check(radius, 0x1.0000000000004p+0, "radius absorption");
    CFTree<CF, Radius, Euclidean> euclidean(1, 4, 1, 0.0);
    check(euclidean, 0x1.0000000000004p+2, "euclidean absorption");

    // Before any rebuild the estimate of the two entries is the same value.
    CFTree<CF, Radius, Radius> unlimited(1, 4, 100, 0.0);
    unlimited.insert(std::vector<double>{0.0});
    unlimited.insert(std::vector<double>{2.0});
    EXPECT_TRUE(same_bits_any_nan(CFTreeAccess::estimate_threshold(unlimited), 0x1.0000000000004p+0))
        << "estimate without a rebuild";
}

// Random data through small nodes and a small leaf limit: splits and nested rebuilds driven by the
// radius distance keep the tree well formed and every point counted once, within the limit, with
// summaries that match.
template <class CF, class A>
void check_invariants(std::uint32_t seed, double offset) {
    const std::uint64_t dim = 3;
    const auto points = orvanum::testing::random_points(400, dim, offset, seed);
    CFTree<CF, Radius, A> tree(dim, 3, 12, 0.0);
    for (std::size_t i = 0; i < points.size(); ++i) {
        tree.insert(points[i]);
        ASSERT_TRUE(orvanum::testing::well_formed(tree)) << "after point " << i;
    }
    ASSERT_LE(tree.leaf_entries.size(), 12u);
    std::uint64_t total = 0;
    for (const CF& e : tree.leaf_entries) total += e.n;
    EXPECT_EQ(total, points.size());
    const CF& top = tree.nodes[tree.root].cf;
    EXPECT_EQ(top.n, points.size());
    const orvanum::testing::Reference ref = orvanum::testing::two_pass(points, dim);
    for (std::uint64_t k = 0; k < dim; ++k) EXPECT_NEAR(top.mean[k], ref.mean[k], 1e-9 * (1.0 + std::fabs(offset)));
    EXPECT_NEAR(top.total_ssd(), ref.ssd, 1e-9 * ref.ssd);
    EXPECT_GT(tree.rebuild_count, 0u);
}

TYPED_TEST(RadiusTree, BuildsKeepTheirInvariants) {
    using CF = TypeParam;
    check_invariants<CF, Radius>(7, 0.0);
    check_invariants<CF, Euclidean>(8, 0.0);
    check_invariants<CF, Radius>(9, 1.0e6);
}

}  // namespace

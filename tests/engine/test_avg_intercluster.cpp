// Tests of the average inter-cluster measure: both forms' values and bits, and the splits, estimates and rebuilds it steers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "cf_tree/cf_tree.hpp"
#include "cluster_feature/cluster_feature.hpp"
#include "distance/measures.hpp"
#include "test_support.hpp"

namespace orvanum {
namespace {

using Inter = AverageInterclusterDistance;
using testing::FeatureTypes;

using testing::fill_root_leaf;
using testing::from_rows;
using testing::kInf;
using testing::kNaN;
using testing::same_bits;
using testing::with_total;

template <class CF>
using InterTree = CFTree<CF, Inter, Inter>;

template <class CF>
class AvgInterForms : public ::testing::Test {};
TYPED_TEST_SUITE(AvgInterForms, FeatureTypes);

// ---- point form ---------------------------------------------------------------------------------

TYPED_TEST(AvgInterForms, PointFormIsCentroidDistancePlusMeanDeviation) {
    using CF = TypeParam;
    const CF pair = from_rows<CF>({{0.0, 0.0}, {2.0, 0.0}});  // n 2, mean (1, 0), S 2
    struct Case {
        std::vector<double> x;
        double want;
    };
    const Case cases[] = {
        {{3.0, 0.0}, 5.0},   // the mean of 9 and 1
        {{1.0, 0.0}, 1.0},   // at the mean: S/n alone
        {{1.0, 3.0}, 10.0},  // 9 + 2/2
        {{1.0, 3.0, 99.0}, 10.0},  // coordinates beyond dim are not read
    };
    for (const Case& c : cases) EXPECT_TRUE(same_bits(Inter::sq_dist_point(pair, c.x, 2), c.want));

    // A one-point feature gives exactly the squared distance, and +0.0 (never -0.0) at its mean.
    const CF single = CF::from_point(2, std::vector<double>{1.0, 6.0});
    EXPECT_TRUE(same_bits(Inter::sq_dist_point(single, std::vector<double>{1.0, 3.0}, 2), 9.0));
    EXPECT_TRUE(same_bits(Inter::sq_dist_point(single, std::vector<double>{1.0, 6.0}, 2), 0.0));
}

TYPED_TEST(AvgInterForms, PointFormDividesTheConvertedCount) {
    using CF = TypeParam;
    // A true division: 5/3 is 0x1.aaaaaaaaaaaabp+0, while 5 * (1/3) rounds one unit lower.
    const std::vector<double> origin{0.0};
    EXPECT_TRUE(same_bits(Inter::sq_dist_point(with_total<CF>(3, {0.0}, 5.0), origin, 1), 0x1.aaaaaaaaaaaabp+0));
    // 2^53 + 1 converts to 2^53, so S = 2^53 gives exactly 1; dividing by the exact count would not.
    const std::uint64_t big = (std::uint64_t{1} << 53) + 1;
    EXPECT_TRUE(same_bits(Inter::sq_dist_point(with_total<CF>(big, {0.0}, 0x1p+53), origin, 1), 1.0));
}

TYPED_TEST(AvgInterForms, PointFormTakesTheLaneOrderedCentroidDistance) {
    using CF = TypeParam;
    // Lane 1 holds 2^-54 + 1.5625 * 2^-54 before it meets 1.0; a left-to-right sum would give 1.0.
    std::vector<double> x(16, 0.0);
    x[0] = 1.0;
    x[1] = 0x1p-27;
    x[9] = 1.25 * 0x1p-27;
    const CF origin = CF::from_point(16, std::vector<double>(16, 0.0));
    EXPECT_TRUE(same_bits(Inter::sq_dist_point(origin, x, 16), 0x1.0000000000001p+0));
    EXPECT_TRUE(same_bits(Inter::sq_dist_cf(origin, CF::from_point(16, x), 16), 0x1.0000000000001p+0));
}

// ---- cluster form -------------------------------------------------------------------------------

TYPED_TEST(AvgInterForms, ClusterFormExamples) {
    using CF = TypeParam;
    const CF p0 = CF::from_point(2, std::vector<double>{0.0, 0.0});
    const CF p34 = CF::from_point(2, std::vector<double>{3.0, 4.0});
    EXPECT_TRUE(same_bits(Inter::sq_dist_cf(p0, p34, 2), 25.0));  // two one-point features: E alone
    // n 2 around (0, 0) with S 2 (the points (1, 0) and (-1, 0)) against (3, 4): the mean of 20 and 32.
    const CF spread = from_rows<CF>({{1.0, 0.0}, {-1.0, 0.0}});
    EXPECT_TRUE(same_bits(Inter::sq_dist_cf(spread, p34, 2), 26.0));
    EXPECT_TRUE(same_bits(Inter::sq_dist_cf(p34, spread, 2), 26.0));
    // A feature against an equal one: 2 S/n, not 0.
    const CF three = with_total<CF>(3, {5.0, 5.0}, 6.0);
    EXPECT_TRUE(same_bits(Inter::sq_dist_cf(three, three, 2), 4.0));
}

TYPED_TEST(AvgInterForms, ClusterFormAddsTheFirstArgumentsQuotientFirst) {
    using CF = TypeParam;
    // E = 1, qa = 2^-52, qb = 2^-53: (1 + qa) + qb = 1 + 2^-51, but (1 + qb) + qa = 1 + 2^-52.
    const CF a = with_total<CF>(4, {0.0}, 0x1p-50);
    const CF b = with_total<CF>(8, {1.0}, 0x1p-50);
    EXPECT_TRUE(same_bits(Inter::sq_dist_cf(a, b, 1), 0x1.0000000000002p+0));
    EXPECT_TRUE(same_bits(Inter::sq_dist_cf(b, a, 1), 0x1.0000000000001p+0));
}

TYPED_TEST(AvgInterForms, EmptyFeatureIsZeroWhateverItHolds) {
    using CF = TypeParam;
    CF empty = with_total<CF>(0, {kNaN, kInf}, kNaN);
    const CF full = with_total<CF>(3, {1.0, 2.0}, 6.0);
    EXPECT_TRUE(same_bits(Inter::sq_dist_point(empty, std::vector<double>{kNaN, 1.0}, 2), 0.0));
    EXPECT_TRUE(same_bits(Inter::sq_dist_cf(empty, full, 2), 0.0));
    EXPECT_TRUE(same_bits(Inter::sq_dist_cf(full, empty, 2), 0.0));
    EXPECT_TRUE(same_bits(Inter::sq_dist_cf(empty, empty, 2), 0.0));
}

TYPED_TEST(AvgInterForms, NonFiniteInputsPropagate) {
    using CF = TypeParam;
    const CF finite = with_total<CF>(2, {1.0, 2.0}, 2.0);
    struct Case {
        CF other;
        double want_nan;  // 1 for NaN, 0 for +inf
    };
    const Case cases[] = {
        {with_total<CF>(1, {kNaN, 0.0}, 0.0), 1},  // a NaN coordinate
        {with_total<CF>(1, {0.0, 0.0}, kNaN), 1},  // a NaN deviation
        {with_total<CF>(1, {kInf, 0.0}, 0.0), 0},  // an infinite coordinate against a finite one
        {with_total<CF>(1, {0.0, 0.0}, kInf), 0},  // an infinite deviation
    };
    for (const Case& c : cases) {
        for (const double v : {Inter::sq_dist_cf(finite, c.other, 2), Inter::sq_dist_cf(c.other, finite, 2),
                               Inter::sq_dist_point(c.other, finite.mean, 2)}) {
            if (c.want_nan != 0) {
                EXPECT_TRUE(std::isnan(v)) << v;
            } else {
                EXPECT_EQ(kInf, v);
            }
        }
    }
    // The same infinity at the same position of both means: their difference is NaN.
    const CF inf = with_total<CF>(1, {kInf, 0.0}, 0.0);
    EXPECT_TRUE(std::isnan(Inter::sq_dist_cf(inf, inf, 2)));
}

TYPED_TEST(AvgInterForms, DimZeroGivesPositiveZeroForFeaturesOfPoints) {
    using CF = TypeParam;
    // VVI and VVV total an empty deviation store to -0.0; the sum with E = +0.0 stays +0.0.
    const CF a = from_rows<CF>({{}, {}});
    const CF b = CF::from_point(0, std::vector<double>{});
    EXPECT_TRUE(same_bits(Inter::sq_dist_cf(a, b, 0), 0.0));
    EXPECT_TRUE(same_bits(Inter::sq_dist_point(a, std::vector<double>{}, 0), 0.0));
}

TYPED_TEST(AvgInterForms, FormsAgreeAndMatchTheMeanOverAllPairs) {
    using CF = TypeParam;
    // Far from the origin as well, where a sum of squares would lose the spread.
    for (const double offset : {0.0, 1e8}) {
        for (const std::uint64_t dim : {1u, 7u, 8u, 9u, 16u, 17u}) {
            const auto pa = testing::random_points(13, dim, offset, 100 + static_cast<std::uint32_t>(dim));
            const auto pb = testing::random_points(5, dim, offset, 200 + static_cast<std::uint32_t>(dim));
            const CF a = from_rows<CF>(pa);
            const CF b = from_rows<CF>(pb);
            // A one-point feature in either position gives the point form's bits.
            for (const auto& x : pb) {
                const CF px = CF::from_point(dim, x);
                const double point = Inter::sq_dist_point(a, x, dim);
                EXPECT_TRUE(same_bits(Inter::sq_dist_cf(a, px, dim), point));
                EXPECT_TRUE(same_bits(Inter::sq_dist_cf(px, a, dim), point));
            }
            double direct = 0.0;
            for (const auto& p : pa) {
                for (const auto& q : pb) {
                    for (std::uint64_t k = 0; k < dim; ++k) direct += (p[k] - q[k]) * (p[k] - q[k]);
                }
            }
            direct /= static_cast<double>(pa.size() * pb.size());
            EXPECT_NEAR(direct, Inter::sq_dist_cf(a, b, dim), 1e-7 * direct) << "dim " << dim << " offset " << offset;
        }
    }
}

// ---- node split ---------------------------------------------------------------------------------

template <class CF>
class AvgInterTree : public ::testing::Test {};
TYPED_TEST_SUITE(AvgInterTree, FeatureTypes);

TYPED_TEST(AvgInterTree, SplitSeedsWeighTheSpread) {
    using CF = TypeParam;
    // Means 0, 1 and 5; the middle entry is spread (S/n = 25). By centroids alone the seeds would
    // be (0, 2); with the spread they are (1, 2) at 41, and entry 0 (26 from entry 1, 25 from
    // entry 2) joins entry 2.
    InterTree<CF> tree(1, 2, 10, 0.0);
    tree.leaf_entries = {with_total<CF>(1, {0.0}, 0.0), with_total<CF>(2, {1.0}, 50.0), with_total<CF>(1, {5.0}, 0.0)};
    const std::vector<std::uint64_t> ids{0, 1, 2};
    const auto [first, second] = CFTreeAccess::split_node(tree, ids, true);
    EXPECT_EQ((std::vector<std::uint64_t>{1}), first.children);
    EXPECT_EQ((std::vector<std::uint64_t>{0, 2}), second.children);
    EXPECT_TRUE(first.is_leaf);
    EXPECT_EQ(2u, first.cf.n);
    EXPECT_EQ(2u, second.cf.n);
}

TYPED_TEST(AvgInterTree, SplitPassesTheLowerPositionFirst) {
    using CF = TypeParam;
    // Three corners of the unit simplex, all at E = 2, with quotients b 2^-52, a and c 2^-51.
    // Lower position first: v(b, a) = v(b, c) = 2 + 2^-51 and v(a, c) = 2 + 2^-50, so the seeds are
    // (a, c) and b, a tie, joins the first half. With the arguments swapped (or the two quotients
    // added together first) every pair is 2 + 2^-50 and the seeds would stay (b, a).
    InterTree<CF> tree(3, 2, 10, 0.0);
    tree.leaf_entries = {with_total<CF>(4, {0.0, 1.0, 0.0}, 0x1p-50), with_total<CF>(2, {1.0, 0.0, 0.0}, 0x1p-50),
                         with_total<CF>(2, {0.0, 0.0, 1.0}, 0x1p-50)};
    const auto& e = tree.leaf_entries;
    EXPECT_TRUE(same_bits(Inter::sq_dist_cf(e[0], e[1], 3), 0x1.0000000000001p+1));
    EXPECT_TRUE(same_bits(Inter::sq_dist_cf(e[1], e[0], 3), 0x1.0000000000002p+1));
    const std::vector<std::uint64_t> ids{0, 1, 2};
    const auto [first, second] = CFTreeAccess::split_node(tree, ids, true);
    EXPECT_EQ((std::vector<std::uint64_t>{0, 1}), first.children);
    EXPECT_EQ((std::vector<std::uint64_t>{2}), second.children);
}

// ---- threshold estimate -------------------------------------------------------------------------

TYPED_TEST(AvgInterTree, EstimateTermPutsTheEntryBeforeItsNeighbour) {
    using CF = TypeParam;
    // Means 0, 1 and 3 with quotients 0, 2^-51 and 2^-50. Entry 2's neighbour is entry 1: the search
    // found v(1, 2) = (4 + 2^-51) + 2^-50 = 4 + 2^-50, but its term is the root of
    // v(2, 1) = (4 + 2^-50) + 2^-51 = 4 + 2^-49. Reusing the search's value, or passing the
    // neighbour first, gives 0x1.c71c71c71c723p+0.
    InterTree<CF> tree(1, 8, 10, 0.0);
    fill_root_leaf(tree, {with_total<CF>(1, {0.0}, 0.0), with_total<CF>(2, {1.0}, 0x1p-50),
                          with_total<CF>(2, {3.0}, 0x1p-49)});
    EXPECT_TRUE(same_bits(CFTreeAccess::estimate_threshold(tree), 0x1.c71c71c71c728p+0));
}

// ---- re-insertion -------------------------------------------------------------------------------

TYPED_TEST(AvgInterTree, AbsorptionTestPutsTheTreeEntryFirst) {
    using CF = TypeParam;
    // a = (1, 0, 0) with quotient 2^-51, b = (0, 1, 0) with 2^-52: v(a, b) = 2 + 2^-50 and
    // v(b, a) = 2 + 2^-51. Under the threshold 2 + 2^-51 the re-inserted feature is absorbed only
    // when the entry already in the tree is b.
    const CF a = with_total<CF>(2, {1.0, 0.0, 0.0}, 0x1p-50);
    const CF b = with_total<CF>(4, {0.0, 1.0, 0.0}, 0x1p-50);
    struct Case {
        const CF& stored;
        const CF& incoming;
        std::uint64_t want_entries;
    };
    const Case cases[] = {{a, b, 2}, {b, a, 1}};
    for (const Case& c : cases) {
        InterTree<CF> tree(3, 8, 10, 0x1.0000000000001p+1);
        CFTreeAccess::insert_entry(tree, c.stored);
        CFTreeAccess::insert_entry(tree, c.incoming);
        EXPECT_EQ(c.want_entries, tree.leaf_entries.size());
        EXPECT_EQ(6u, tree.nodes.at(tree.root).cf.n);
    }
}

// ---- rebuild ------------------------------------------------------------------------------------

TYPED_TEST(AvgInterTree, RebuildOfTwoPointsMergesThem) {
    using CF = TypeParam;
    // Both terms are sqrt(4) = 2: the estimate is 4 (1 + 2^-50) = 4.0000000000000036. The entry of
    // (2, 0) goes back first, and (0, 0) joins it at the value 4.
    InterTree<CF> tree(2, 32, 1, 0.0);
    tree.insert(std::vector<double>{0.0, 0.0});
    tree.insert(std::vector<double>{2.0, 0.0});
    EXPECT_EQ(1u, tree.rebuild_count);
    EXPECT_TRUE(same_bits(tree.threshold, 0x1.0000000000004p+2));
    ASSERT_EQ(1u, tree.leaf_entries.size());
    const CF& cf = tree.leaf_entries[0];
    EXPECT_EQ(2u, cf.n);
    EXPECT_EQ((std::vector<double>{1.0, 0.0}), cf.mean);
    EXPECT_TRUE(same_bits(cf.total_ssd(), 2.0));
    if constexpr (std::is_same_v<CF, VVI>) {
        EXPECT_EQ((std::vector<double>{2.0, 0.0}), cf.ssd);
    }
}

TYPED_TEST(AvgInterTree, RebuildWithManhattanAbsorptionRootsThePlainValue) {
    using CF = TypeParam;
    // Each term is sqrt(2), the root of the L1 value 2: q * q = 2.0000000000000004, and the factor
    // lifts it to 2.000000000000002; the re-inserted (0, 0) joins at its L1 value 2.
    CFTree<CF, Inter, CentroidManhattanDistance> tree(2, 32, 1, 0.0);
    tree.insert(std::vector<double>{0.0, 0.0});
    tree.insert(std::vector<double>{2.0, 0.0});
    EXPECT_EQ(1u, tree.rebuild_count);
    EXPECT_TRUE(same_bits(tree.threshold, 2.000000000000002));
    ASSERT_EQ(1u, tree.leaf_entries.size());
    EXPECT_EQ(2u, tree.leaf_entries[0].n);
}

TYPED_TEST(AvgInterTree, RebuildWithoutQualifyingLeafRaisesNegativeThresholdToZero) {
    using CF = TypeParam;
    // Capacity 1 keeps the two equal rows in two leaves under a new root: no leaf holds two
    // entries, the estimate is +0.0, and the second re-inserted entry joins at the value 0.
    InterTree<CF> tree(2, 1, 1, -1.0);
    tree.insert(std::vector<double>{3.0, 4.0});
    tree.insert(std::vector<double>{3.0, 4.0});
    EXPECT_EQ(1u, tree.rebuild_count);
    EXPECT_TRUE(same_bits(tree.threshold, 0.0));
    ASSERT_EQ(1u, tree.leaf_entries.size());
    EXPECT_EQ(2u, tree.leaf_entries[0].n);
}

TYPED_TEST(AvgInterTree, EveryAbsorptionRebuildKeepsEveryPoint) {
    using CF = TypeParam;
    // Random clusters through every absorption measure: each rebuild keeps the count, respects the
    // leaf limit and never lowers the threshold.
    const auto rows = testing::random_points(300, 3, 0.0, 7);
    auto run = [&]<class A>() {
        CFTree<CF, Inter, A> tree(3, 4, 12, 0.0);
        double last_threshold = tree.threshold;
        for (const auto& r : rows) {
            tree.insert(r);
            EXPECT_LE(tree.leaf_entries.size(), 12u);
            EXPECT_GE(tree.threshold, last_threshold);
            last_threshold = tree.threshold;
        }
        std::uint64_t total = 0;
        for (const CF& e : tree.leaf_entries) total += e.n;
        EXPECT_EQ(rows.size(), total);
        EXPECT_EQ(rows.size(), tree.nodes.at(tree.root).cf.n);
        EXPECT_GT(tree.rebuild_count, 0u);
    };
    run.template operator()<CentroidEuclideanDistance>();
    run.template operator()<CentroidManhattanDistance>();
    run.template operator()<AverageInterclusterDistance>();
    run.template operator()<AverageIntraclusterDistance>();
    run.template operator()<VarianceIncreaseDistance>();
    run.template operator()<RadiusDistance>();
}

}  // namespace
}  // namespace orvanum

// Tests of the average intra-cluster measure: both forms' values and bits, and the splits and rebuilds it steers.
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
#include "cluster_feature/cluster_feature.hpp"
#include "distance/measures.hpp"
#include "test_support.hpp"

namespace orvanum {
namespace {

using Intra = AverageIntraclusterDistance;
using Euclid = CentroidEuclideanDistance;

using testing::kInf;
using testing::kNaN;
constexpr std::uint64_t kTwo53 = std::uint64_t{1} << 53;

using testing::fill_root_leaf;
using testing::from_rows;
using testing::one_point;
using testing::same_bits;
using testing::with_per_dim;

using orvanum::testing::FeatureTypes;

// ---- point form ---------------------------------------------------------------------------------

template <class CF>
class AvgIntraPointForm : public ::testing::Test {};
TYPED_TEST_SUITE(AvgIntraPointForm, FeatureTypes);

TYPED_TEST(AvgIntraPointForm, EmptyFeatureIsPositiveZeroWithoutReadingAnything) {
    // A mean and a point shorter than dim would fault if they were read.
    const TypeParam empty = TypeParam::make(0);
    EXPECT_TRUE(same_bits(Intra::sq_dist_point(empty, std::span<const double>{}, 16), 0.0));
    const TypeParam nan_mean = with_per_dim<TypeParam>(0, {kNaN, kNaN}, {kNaN, kNaN}, kNaN);
    const std::vector<double> nan_point{kNaN, kNaN};
    EXPECT_TRUE(same_bits(Intra::sq_dist_point(nan_mean, nan_point, 2), 0.0));
}

TYPED_TEST(AvgIntraPointForm, WorkedValues) {
    struct Case {
        std::uint64_t n;
        std::vector<double> mean, per_dim, x;
        std::uint64_t dim;
        double want;
    };
    const Case cases[] = {
        {3, {1.0, 1.0}, {4.0, 2.0}, {3.0, 1.0}, 2, 6.0},                   // d2 4, X 36
        {2, {0.0, 0.0, 0.0}, {0.25, 0.25, 0.5}, {1.0, 1.0, 1.0}, 3, 3.0},  // total 1, d2 3
        {2, {1.0}, {2.0}, {1.0}, 1, 2.0},  // {0, 2} with 1: pairs 1, 4, 1
        {2, {1.0}, {2.0}, {4.0}, 1, 8.0},  // {0, 2} with 4: pairs 4, 16, 4
        // dim limits only the centroid term: the deviations of every dimension count.
        {2, {1.0, 100.0}, {1.0, 1.0}, {4.0, 0.0}, 1, 8.0},
    };
    for (const Case& c : cases) {
        const TypeParam cf = with_per_dim<TypeParam>(c.n, c.mean, c.per_dim);
        EXPECT_TRUE(same_bits(Intra::sq_dist_point(cf, c.x, c.dim), c.want)) << "n " << c.n << " dim " << c.dim;
    }
}

TYPED_TEST(AvgIntraPointForm, OnePointFeatureGivesTheSquaredDistance) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> coord(-1e3, 1e3);
    for (const std::uint64_t dim : {1u, 7u, 8u, 9u, 16u, 17u}) {
        std::vector<double> p(dim), x(dim);
        for (auto& v : p) v = coord(rng);
        for (auto& v : x) v = coord(rng);
        const TypeParam cf = one_point<TypeParam>(p);
        EXPECT_TRUE(same_bits(Intra::sq_dist_point(cf, x, dim), sq_euclidean_distance(p, x, dim))) << dim;
    }
    // (d2 + d2) overflows although d2 itself is finite.
    const TypeParam origin = one_point<TypeParam>({0.0});
    const std::vector<double> far{1e154};
    EXPECT_TRUE(std::isfinite(sq_euclidean_distance(origin.mean, far, 1)));
    EXPECT_TRUE(same_bits(Intra::sq_dist_point(origin, far, 1), kInf));
}

TYPED_TEST(AvgIntraPointForm, BitsFollowTheFusedOrder) {
    // dim 9: one chunk of eight lanes and a tail of one. Evaluating N * S + E * n unfused, or as
    // 2S/n + 2E/(n + 1), both give 0x1.8e4b17e4b17e6p+3.
    const TypeParam cf = with_per_dim<TypeParam>(5, {-2.0, -0.2, 1.4, 0.3, -1.0, 0.1, 0.3, 1.7, -2.4},
                                            {1.2, 1.0, 1.0, 1.4, 0.9, 1.1, 1.0, 1.9, 1.4}, kNaN);
    const std::vector<double> x{0.4, -1.5, -1.3, 1.6, 0.0, 0.4, 1.6, 2.5, -0.3};
    EXPECT_TRUE(same_bits(Intra::sq_dist_point(cf, x, 9), 0x1.8e4b17e4b17e5p+3));
    // Coordinates past dim are not read, and neither is the VVV matrix off its diagonal (NaN here).
    std::vector<double> longer = x;
    longer.push_back(kNaN);
    EXPECT_TRUE(same_bits(Intra::sq_dist_point(cf, longer, 9), 0x1.8e4b17e4b17e5p+3));
}

TYPED_TEST(AvgIntraPointForm, CountPlusOneIsAFloatingPointSum) {
    const std::vector<double> x{3.0};
    // 2^53 + 1 converts to 2^53, and 2^53 + 1.0 rounds back to 2^53; converting the integer
    // n + 1 = 2^53 + 2 instead would give 0x1.3ffffffffffffp-49.
    EXPECT_TRUE(same_bits(Intra::sq_dist_point(with_per_dim<TypeParam>(kTwo53 + 1, {0.0}, {1.0}), x, 1), 0x1.4p-49));
    // From 2^53 on the point form and the cluster form against a one-point feature part in the last bit.
    const TypeParam big = with_per_dim<TypeParam>(kTwo53, {0.0}, {1.0});
    EXPECT_TRUE(same_bits(Intra::sq_dist_point(big, x, 1), 0x1.4p-49));
    EXPECT_TRUE(same_bits(Intra::sq_dist_cf(big, one_point<TypeParam>(x), 1), 0x1.4000000000001p-49));
}

TYPED_TEST(AvgIntraPointForm, NaNAndInfinity) {
    const TypeParam cf = with_per_dim<TypeParam>(2, {1.0, 1.0}, {1.0, 1.0});
    const std::vector<double> ok{2.0, 0.0};
    EXPECT_TRUE(std::isnan(Intra::sq_dist_point(with_per_dim<TypeParam>(2, {1.0, kNaN}, {1.0, 1.0}), ok, 2)));
    EXPECT_TRUE(std::isnan(Intra::sq_dist_point(with_per_dim<TypeParam>(2, {1.0, 1.0}, {1.0, kNaN}), ok, 2)));
    EXPECT_TRUE(std::isnan(Intra::sq_dist_point(cf, std::vector<double>{kNaN, 0.0}, 2)));
    EXPECT_TRUE(same_bits(Intra::sq_dist_point(cf, std::vector<double>{kInf, 0.0}, 2), kInf));
    EXPECT_TRUE(same_bits(Intra::sq_dist_point(with_per_dim<TypeParam>(2, {1.0, 1.0}, {kInf, 1.0}), ok, 2), kInf));
    EXPECT_TRUE(std::isnan(
        Intra::sq_dist_point(with_per_dim<TypeParam>(2, {kInf, 1.0}, {1.0, 1.0}), std::vector<double>{kInf, 0.0}, 2)));
}

TYPED_TEST(AvgIntraPointForm, MatchesTheClusterFormAgainstTheOnePointFeature) {
    // Features far from the origin, built point by point as a tree builds them.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> coord(-3.0, 3.0);
    for (const std::uint64_t dim : {1u, 7u, 8u, 9u, 17u}) {
        for (int trial = 0; trial < 20; ++trial) {
            TypeParam cf = TypeParam::make(dim);
            const int points = 1 + trial % 6;
            std::vector<double> p(dim);
            for (int k = 0; k < points; ++k) {
                for (auto& v : p) v = 1e6 + coord(rng);
                cf.add_point(p);
            }
            std::vector<double> x(dim);
            for (auto& v : x) v = 1e6 + coord(rng);
            EXPECT_TRUE(
                same_bits(Intra::sq_dist_point(cf, x, dim), Intra::sq_dist_cf(cf, one_point<TypeParam>(x), dim)))
                << "dim " << dim << " points " << points;
        }
    }
}

// ---- cluster form -------------------------------------------------------------------------------

template <class CF>
class AvgIntraClusterForm : public ::testing::Test {};
TYPED_TEST_SUITE(AvgIntraClusterForm, FeatureTypes);

TYPED_TEST(AvgIntraClusterForm, EmptyOperandIsPositiveZeroWithoutReadingAnything) {
    const TypeParam empty = TypeParam::make(0);
    const TypeParam nan = with_per_dim<TypeParam>(3, {kNaN}, {kNaN}, kNaN);
    const TypeParam one = one_point<TypeParam>({1.0});
    // dim 16 with means of fewer values: any read of a mean would fault.
    EXPECT_TRUE(same_bits(Intra::sq_dist_cf(empty, nan, 16), 0.0));
    EXPECT_TRUE(same_bits(Intra::sq_dist_cf(nan, empty, 16), 0.0));
    EXPECT_TRUE(same_bits(Intra::sq_dist_cf(empty, empty, 16), 0.0));
    // One count 1 and the other 0 is +0.0, not 0 / 0.
    EXPECT_TRUE(same_bits(Intra::sq_dist_cf(one, empty, 16), 0.0));
}

TYPED_TEST(AvgIntraClusterForm, WorkedValues) {
    struct Case {
        TypeParam a, b;
        std::uint64_t dim;
        double want;
    };
    const Case cases[] = {
        // {(-1, 0), (1, 0)} with {(3, 0)}: pairs 4, 16, 4.
        {with_per_dim<TypeParam>(2, {0.0, 0.0}, {2.0, 0.0}), one_point<TypeParam>({3.0, 0.0}), 2, 8.0},
        // {0} with {2, 4}: pairs 4, 16, 4.
        {one_point<TypeParam>({0.0}), with_per_dim<TypeParam>(2, {3.0}, {2.0}), 1, 8.0},
        // Equal means with spread: 16 / 12, so a spread cluster is not close to one at its centroid.
        {with_per_dim<TypeParam>(2, {1.0}, {1.0}), with_per_dim<TypeParam>(2, {1.0}, {1.0}), 1, 0x1.5555555555555p+0},
        // dim 0 leaves the centroid term out; the deviations still count.
        {with_per_dim<TypeParam>(2, {5.0}, {1.0}), with_per_dim<TypeParam>(2, {-5.0}, {1.0}), 0, 0x1.5555555555555p+0},
        // dim limits only the centroid term: the deviations of every dimension count.
        {with_per_dim<TypeParam>(2, {0.0, 7.0}, {1.0, 3.0}), with_per_dim<TypeParam>(1, {3.0, -7.0}, {0.0, 0.0}), 1,
         10.0},
        // A cluster against a copy of itself: 4 S / (2n - 1).
        {with_per_dim<TypeParam>(2, {4.0}, {3.0}), with_per_dim<TypeParam>(2, {4.0}, {3.0}), 1, 4.0},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(same_bits(Intra::sq_dist_cf(c.a, c.b, c.dim), c.want));
        EXPECT_TRUE(same_bits(Intra::sq_dist_cf(c.b, c.a, c.dim), c.want));
    }
}

TYPED_TEST(AvgIntraClusterForm, TwoOnePointFeaturesGiveTheSquaredDistance) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> coord(-1e3, 1e3);
    for (const std::uint64_t dim : {1u, 7u, 8u, 9u, 16u, 17u}) {
        std::vector<double> p(dim), q(dim);
        for (auto& v : p) v = coord(rng);
        for (auto& v : q) v = coord(rng);
        const TypeParam a = one_point<TypeParam>(p);
        const TypeParam b = one_point<TypeParam>(q);
        EXPECT_TRUE(same_bits(Intra::sq_dist_cf(a, b, dim), sq_euclidean_distance(p, q, dim))) << dim;
        EXPECT_TRUE(same_bits(Intra::sq_dist_cf(a, a, dim), 0.0)) << dim;
    }
    EXPECT_TRUE(same_bits(Intra::sq_dist_cf(one_point<TypeParam>({0.0}), one_point<TypeParam>({1e154}), 1), kInf));
}

TYPED_TEST(AvgIntraClusterForm, BitsFollowTheFusedOrderAndIgnoreOperandOrder) {
    // dim 17: two chunks and a tail of one. Evaluating N * S + P * E unfused, or na * (nb * E) in
    // place of (na * nb) * E, gives 0x1.798d3018d3017p+5.
    const TypeParam a = with_per_dim<TypeParam>(
        5, {-1.4, -1.7, 1.4, 2.6, 0.2, -1.7, 1.8, -0.6, -1.7, -2.2, 1.7, 1.9, 0.8, -0.2, 0.4, -1.6, 2.8},
        {1.4, 0.6, 0.5, 0.6, 1.0, 0.9, 1.3, 1.3, 0.7, 1.9, 1.7, 0.1, 1.7, 1.8, 1.6, 0.3, 1.7}, kNaN);
    const TypeParam b = with_per_dim<TypeParam>(
        7, {-0.9, 0.8, 1.9, 1.9, -0.2, -1.2, 0.3, -2.2, 2.0, -0.9, 2.1, -1.4, -0.7, -1.5, -0.4, -1.9, -3.0},
        {1.3, 0.0, 0.0, 1.9, 1.3, 0.5, 0.2, 0.3, 0.5, 1.6, 0.7, 0.3, 1.8, 1.6, 0.3, 1.8, 1.2}, kNaN);
    EXPECT_TRUE(same_bits(Intra::sq_dist_cf(a, b, 17), 0x1.798d3018d3018p+5));
    EXPECT_TRUE(same_bits(Intra::sq_dist_cf(b, a, 17), 0x1.798d3018d3018p+5));
}

TYPED_TEST(AvgIntraClusterForm, CombinedCountIsTheSumOfTheConvertedCounts) {
    // 2^53 + 1 converts to 2^53 and 2^53 + 1.0 rounds back to 2^53; converting the integer sum
    // 2^53 + 2 instead would give 0x1.3ffffffffffffp-49.
    const TypeParam a = with_per_dim<TypeParam>(kTwo53 + 1, {0.0}, {1.0});
    const TypeParam b = one_point<TypeParam>({3.0});
    EXPECT_TRUE(same_bits(Intra::sq_dist_cf(a, b, 1), 0x1.4000000000001p-49));
    EXPECT_TRUE(same_bits(Intra::sq_dist_cf(b, a, 1), 0x1.4000000000001p-49));
}

TYPED_TEST(AvgIntraClusterForm, NaNAndInfinity) {
    const TypeParam a = with_per_dim<TypeParam>(2, {0.0, 0.0}, {1.0, 1.0});
    const TypeParam b = with_per_dim<TypeParam>(3, {1.0, 2.0}, {0.5, 0.5});
    EXPECT_TRUE(std::isnan(Intra::sq_dist_cf(a, with_per_dim<TypeParam>(3, {kNaN, 2.0}, {0.5, 0.5}), 2)));
    EXPECT_TRUE(std::isnan(Intra::sq_dist_cf(with_per_dim<TypeParam>(2, {0.0, 0.0}, {kNaN, 1.0}), b, 2)));
    // A NaN past dim is not part of the centroid term.
    EXPECT_TRUE(std::isfinite(Intra::sq_dist_cf(a, with_per_dim<TypeParam>(3, {1.0, kNaN}, {0.5, 0.5}), 1)));
    EXPECT_TRUE(same_bits(Intra::sq_dist_cf(a, with_per_dim<TypeParam>(3, {kInf, 2.0}, {0.5, 0.5}), 2), kInf));
    EXPECT_TRUE(same_bits(Intra::sq_dist_cf(with_per_dim<TypeParam>(2, {0.0, 0.0}, {kInf, 1.0}), b, 2), kInf));
    EXPECT_TRUE(std::isnan(Intra::sq_dist_cf(with_per_dim<TypeParam>(2, {kInf, 0.0}, {1.0, 1.0}),
                                             with_per_dim<TypeParam>(3, {kInf, 2.0}, {0.5, 0.5}), 2)));
}

TYPED_TEST(AvgIntraClusterForm, SymmetricToTheLastBit) {
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> coord(-5.0, 5.0);
    for (const std::uint64_t dim : {1u, 8u, 9u, 17u}) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<std::vector<double>> ra(1 + trial % 4, std::vector<double>(dim));
            std::vector<std::vector<double>> rb(1 + trial % 7, std::vector<double>(dim));
            for (auto& r : ra)
                for (auto& v : r) v = 1e5 + coord(rng);
            for (auto& r : rb)
                for (auto& v : r) v = 1e5 + coord(rng);
            const TypeParam a = from_rows<TypeParam>(ra);
            const TypeParam b = from_rows<TypeParam>(rb);
            EXPECT_TRUE(same_bits(Intra::sq_dist_cf(a, b, dim), Intra::sq_dist_cf(b, a, dim))) << dim;
        }
    }
}

// ---- the tree under this distance ---------------------------------------------------------------

template <class CF>
void expect_entry(const CF& e, std::uint64_t n, double mean, double total) {
    EXPECT_EQ(e.n, n);
    ASSERT_EQ(e.mean.size(), 1u);
    EXPECT_TRUE(same_bits(e.mean[0], mean));
    EXPECT_TRUE(same_bits(e.total_ssd(), total));
}

template <class CF>
class AvgIntraTree : public ::testing::Test {};
TYPED_TEST_SUITE(AvgIntraTree, FeatureTypes);

TYPED_TEST(AvgIntraTree, SplitOfOnePointEntriesMatchesTheEuclideanSplit) {
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> coord(-10.0, 10.0);
    for (int trial = 0; trial < 10; ++trial) {
        CFTree<TypeParam, Intra, Intra> intra(3, 8, 100, 0.0);
        CFTree<TypeParam, Euclid, Euclid> euclid(3, 8, 100, 0.0);
        std::vector<TypeParam> entries;
        for (int k = 0; k < 9; ++k) entries.push_back(one_point<TypeParam>({coord(rng), coord(rng), coord(rng)}));
        intra.leaf_entries = entries;
        euclid.leaf_entries = entries;
        const std::vector<std::uint64_t> ids{0, 1, 2, 3, 4, 5, 6, 7, 8};
        const auto [i1, i2] = CFTreeAccess::split_node(intra, ids, true);
        const auto [e1, e2] = CFTreeAccess::split_node(euclid, ids, true);
        EXPECT_EQ(i1.children, e1.children);
        EXPECT_EQ(i2.children, e2.children);
    }
}

TYPED_TEST(AvgIntraTree, SplitSeedsByTheSpreadOfTheMembers) {
    // A {n 2, mean 0, total 50}, B {0}, C {3}: D(A, B) 50, D(A, C) 56, D(B, C) 9. A and C seed, and
    // B joins C although it sits on A's centroid; by centroids alone B would join A.
    CFTree<TypeParam, Intra, Intra> tree(1, 2, 100, 0.0);
    tree.leaf_entries = {with_per_dim<TypeParam>(2, {0.0}, {50.0}), one_point<TypeParam>({0.0}),
                         one_point<TypeParam>({3.0})};
    const std::vector<std::uint64_t> ids{0, 1, 2};
    const auto [first, second] = CFTreeAccess::split_node(tree, ids, true);
    EXPECT_EQ(first.children, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(second.children, (std::vector<std::uint64_t>{1, 2}));
    expect_entry(second.cf, 2, 1.5, 4.5);
}

TYPED_TEST(AvgIntraTree, SplitOfIdenticalMembersAlternates) {
    // Every pair value is 4 S / (2n - 1) > 0 and equal: members 0 and 1 seed, the rest alternate.
    CFTree<TypeParam, Intra, Intra> tree(1, 4, 100, 0.0);
    const TypeParam m = with_per_dim<TypeParam>(3, {2.0}, {6.0});
    tree.leaf_entries = {m, m, m, m, m};
    const std::vector<std::uint64_t> ids{0, 1, 2, 3, 4};
    const auto [first, second] = CFTreeAccess::split_node(tree, ids, true);
    EXPECT_EQ(first.children, (std::vector<std::uint64_t>{0, 2, 4}));
    EXPECT_EQ(second.children, (std::vector<std::uint64_t>{1, 3}));
}

// A leaf of P {0} and Q {1, 5}, then the row 2: D(P, 2) = 4 and D(Q, 2) = 26/3, so P is nearest
// although Q's centroid is nearer; the absorption value is taken against P.
template <class CF, class A>
void nearest_entry_case(double threshold, double absorbed_value) {
    CFTree<CF, Intra, A> tree(1, 8, 100, 0.0);
    const std::vector<double> rows[] = {{0.0}, {1.0}, {5.0}, {2.0}};
    tree.insert(rows[0]);
    tree.insert(rows[1]);
    tree.threshold = 16.0;  // enough for 5 to join {1}, whatever A is
    tree.insert(rows[2]);
    ASSERT_EQ(tree.leaf_entries.size(), 2u);
    expect_entry(tree.leaf_entries[1], 2, 3.0, 8.0);
    EXPECT_TRUE(same_bits(Intra::sq_dist_point(tree.leaf_entries[0], rows[3], 1), 4.0));
    EXPECT_TRUE(same_bits(Intra::sq_dist_point(tree.leaf_entries[1], rows[3], 1), 26.0 / 3.0));
    EXPECT_TRUE(same_bits(A::sq_dist_point(tree.leaf_entries[0], rows[3], 1), absorbed_value));

    tree.threshold = threshold;
    tree.insert(rows[3]);
    if (absorbed_value <= threshold) {
        ASSERT_EQ(tree.leaf_entries.size(), 2u);
        expect_entry(tree.leaf_entries[0], 2, 1.0, 2.0);
        expect_entry(tree.leaf_entries[1], 2, 3.0, 8.0);
    } else {
        ASSERT_EQ(tree.leaf_entries.size(), 3u);
        EXPECT_EQ(tree.leaf_entries[0].n, 1u);
        EXPECT_EQ(tree.leaf_entries[2].mean, std::vector<double>{2.0});
    }
}

TYPED_TEST(AvgIntraTree, NearestEntryIsChosenByTheIntraClusterValue) {
    nearest_entry_case<TypeParam, Intra>(4.0, 4.0);
    nearest_entry_case<TypeParam, Intra>(1.5, 4.0);
    nearest_entry_case<TypeParam, Euclid>(1.5, 4.0);
    nearest_entry_case<TypeParam, CentroidManhattanDistance>(1.5, 2.0);
    nearest_entry_case<TypeParam, AverageInterclusterDistance>(1.5, 4.0);
    nearest_entry_case<TypeParam, VarianceIncreaseDistance>(1.5, 2.0);
    nearest_entry_case<TypeParam, RadiusDistance>(1.5, 1.0);
}

// Two one-point entries at 0 and 2 with max_leaves 1: the rebuild raises the threshold to the
// estimate, re-inserts 2 and then absorbs 0 into it.
template <class CF, class A>
void two_entry_rebuild_case(double estimate) {
    CFTree<CF, Intra, A> probe(1, 4, 100, 0.0);
    probe.insert(std::vector<double>{0.0});
    probe.insert(std::vector<double>{2.0});
    EXPECT_TRUE(same_bits(CFTreeAccess::estimate_threshold(probe), estimate));

    CFTree<CF, Intra, A> tree(1, 4, 1, 0.0);
    tree.insert(std::vector<double>{0.0});
    tree.insert(std::vector<double>{2.0});
    EXPECT_EQ(tree.rebuild_count, 1u);
    EXPECT_TRUE(same_bits(tree.threshold, estimate));
    ASSERT_EQ(tree.leaf_entries.size(), 1u);
    expect_entry(tree.leaf_entries[0], 2, 1.0, 2.0);
    expect_entry(tree.nodes[tree.root].cf, 2, 1.0, 2.0);
}

TYPED_TEST(AvgIntraTree, RebuildOfTwoOnePointEntriesUnderEveryAbsorption) {
    two_entry_rebuild_case<TypeParam, Intra>(0x1.0000000000004p+2);  // 4.0000000000000036
    two_entry_rebuild_case<TypeParam, AverageInterclusterDistance>(0x1.0000000000004p+2);
    two_entry_rebuild_case<TypeParam, Euclid>(0x1.0000000000004p+2);
    two_entry_rebuild_case<TypeParam, CentroidManhattanDistance>(0x1.0000000000005p+1);  // 2.000000000000002
    two_entry_rebuild_case<TypeParam, VarianceIncreaseDistance>(0x1.0000000000005p+1);
    two_entry_rebuild_case<TypeParam, RadiusDistance>(0x1.0000000000004p+0);  // 1.0000000000000009
}

TYPED_TEST(AvgIntraTree, NestedRebuildNeighbourByDistanceTermByAbsorption) {
    // Root leaf a {0}, b {1}, c {n 2, mean 0, total 2}: D(a, b) 1, D(a, c) 2, D(b, c) 8/3, so a
    // takes b as its neighbour although c shares its centroid. Euclidean terms 1, 1, 0.
    CFTree<TypeParam, Intra, Euclid> tree(1, 3, 2, 0.0);
    fill_root_leaf(tree,
                   {one_point<TypeParam>({0.0}), one_point<TypeParam>({1.0}), from_rows<TypeParam>({{-1.0}, {1.0}})});
    constexpr double kEstimate = 0x1.c71c71c71c723p-2;  // 0.4444444444444448
    EXPECT_TRUE(same_bits(CFTreeAccess::estimate_threshold(tree), kEstimate));

    // c, b, a go back and stay apart (a's nearest is b, A(b, a) = 1); the nested pass, with the
    // same estimate, re-inserts a, b, c, and c now joins a (D 2 against 8/3, A(a, c) = 0).
    tree.rebuild_tree();
    EXPECT_EQ(tree.rebuild_count, 2u);
    EXPECT_TRUE(same_bits(tree.threshold, kEstimate));
    ASSERT_EQ(tree.leaf_entries.size(), 2u);
    expect_entry(tree.leaf_entries[0], 3, 0.0, 2.0);
    expect_entry(tree.leaf_entries[1], 1, 1.0, 0.0);
}

TYPED_TEST(AvgIntraTree, EstimateTermOfAnEntryWithoutNeighbourIsTakenAgainstTheFirstEntry) {
    // e0 lies so far away that every D value with it is +inf: it keeps neighbour position 0 and its
    // term is A(e0, e0) = 4 S / (2n - 1) = 4, not +inf. e1 and e2 are each other's neighbours (1).
    CFTree<TypeParam, Intra, Intra> tree(1, 3, 100, 0.0);
    fill_root_leaf(tree, {with_per_dim<TypeParam>(2, {1e200}, {3.0}), one_point<TypeParam>({0.0}),
                          one_point<TypeParam>({1.0})});
    EXPECT_TRUE(same_bits(CFTreeAccess::estimate_threshold(tree), 0x1.c71c71c71c723p+0));  // (4/3)^2 * (1 + 2^-50)
}

}  // namespace
}  // namespace orvanum

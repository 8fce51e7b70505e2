// Tests of the variance-increase measure: both forms' bits, and the splits, estimates and rebuilds it steers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "cf_tree/cf_tree.hpp"
#include "cluster_feature/cluster_feature.hpp"
#include "distance/measures.hpp"
#include "test_support.hpp"

namespace orvanum {
namespace {

using VarInc = VarianceIncreaseDistance;
using Euclid = CentroidEuclideanDistance;
using testing::FeatureTypes;

using testing::kInf;
using testing::kNaN;
// 2^53 + 1 converts to 2^53, and 2^53 + 1.0 rounds back to 2^53: a count past exact conversion.
constexpr std::uint64_t kPast53 = (std::uint64_t{1} << 53) + 1;

using testing::fill_root_leaf;
using testing::same_bits;

// A feature with the given mean and count. Its summed squared deviations are NaN, so a form that
// read them would show it: the measure depends on counts and means alone.
template <class CF>
CF poisoned(const std::vector<double>& mean, std::uint64_t n) {
    CF cf = CF::make(mean.size());
    cf.mean = mean;
    cf.n = n;
    if constexpr (std::is_same_v<decltype(cf.ssd), double>) {
        cf.ssd = kNaN;
    } else {
        for (double& v : cf.ssd) v = kNaN;
    }
    return cf;
}

// A consistent feature of count n at one position (zero deviations), as a tree holds it.
template <class CF>
CF at(const std::vector<double>& mean, std::uint64_t n) {
    CF cf = CF::make(mean.size());
    cf.mean = mean;
    cf.n = n;
    return cf;
}

// 0.1, 0.2, ... : coordinates whose squares do not sum exactly.
std::vector<double> tenths(std::uint64_t dim) {
    std::vector<double> v(dim);
    for (std::uint64_t i = 0; i < dim; ++i) v[i] = 0.1 * static_cast<double>(i + 1);
    return v;
}

template <class CF>
class VarianceIncreaseFormTest : public ::testing::Test {};
TYPED_TEST_SUITE(VarianceIncreaseFormTest, FeatureTypes);

// ---- point form ---------------------------------------------------------------------------------

struct PointCase {
    std::string label;
    std::vector<double> mean;
    std::uint64_t n;
    std::vector<double> x;
    std::uint64_t dim;
    double want;
};

TYPED_TEST(VarianceIncreaseFormTest, PointFormBits) {
    const std::vector<PointCase> cases = {
        {"n=3 at d2=25", {3.0, 4.0}, 3, {0.0, 0.0}, 2, 0x1.2cp+4},
        {"one point halves d2", {3.0, 4.0}, 1, {0.0, 0.0}, 2, 0x1.9p+3},
        // (d2 * 8) / 9 rounds to ...7b; d2 * (8 / 9) would give ...7a.
        {"product before division", {0.3}, 8, {0.0}, 1, 0x1.47ae147ae147bp-4},
        // nf + 1.0 == nf here, so the weight is exactly 1; the integer n + 1 converted would not be.
        {"count past 2^53", {1.0}, kPast53, {0.0}, 1, 0x1p+0},
        {"point at the mean", {0.25, -3.0}, 5, {0.25, -3.0}, 2, 0.0},
        {"only the tree's dim coordinates", {3.0, 4.0, 100.0}, 3, {0.0, 0.0, -7.0}, 2, 0x1.2cp+4},
        {"dim 0", {5.0}, 4, {0.0}, 0, 0.0},
        {"dim 8: one chunk", tenths(8), 3, std::vector<double>(8, 0.0), 8, 0x1.87ae147ae147cp+0},
        {"dim 9: chunk and tail", tenths(9), 3, std::vector<double>(9, 0.0), 9, 0x1.119999999999ap+1},
    };
    for (const PointCase& c : cases) {
        const TypeParam cf = poisoned<TypeParam>(c.mean, c.n);
        EXPECT_TRUE(same_bits(VarInc::sq_dist_point(cf, c.x, c.dim), c.want)) << c.label;
    }
}

TYPED_TEST(VarianceIncreaseFormTest, PointFormOfEmptyFeatureIsPositiveZero) {
    for (const double v : {0.0, kNaN, kInf, -kInf}) {
        const TypeParam cf = poisoned<TypeParam>({v, 1.0}, 0);
        const std::vector<double> x = {-v, kNaN};
        EXPECT_TRUE(same_bits(VarInc::sq_dist_point(cf, x, 2), 0.0)) << v;
    }
}

TYPED_TEST(VarianceIncreaseFormTest, PointFormNonFinite) {
    const auto value = [](std::vector<double> mean, std::uint64_t n, std::vector<double> x) {
        return VarInc::sq_dist_point(poisoned<TypeParam>(mean, n), x, mean.size());
    };
    EXPECT_TRUE(std::isnan(value({1.0, 2.0}, 4, {kNaN, 2.0})));
    EXPECT_TRUE(std::isnan(value({kInf, 2.0}, 4, {kInf, 2.0})));
    EXPECT_TRUE(same_bits(value({1.0, 2.0}, 4, {-kInf, 2.0}), kInf));
    // d2 * nf overflows although d2 * n / (n + 1) would be about 1e300.
    EXPECT_TRUE(same_bits(value({1e150}, 1000000000, {0.0}), kInf));
}

// ---- cluster form -------------------------------------------------------------------------------

struct PairCase {
    std::string label;
    std::vector<double> mean_a;
    std::uint64_t na;
    std::vector<double> mean_b;
    std::uint64_t nb;
    std::uint64_t dim;
    double want_ab;
    double want_ba;
};

TYPED_TEST(VarianceIncreaseFormTest, ClusterFormBitsInBothOperandOrders) {
    const std::vector<PairCase> cases = {
        // (E * 3) * 5 and (E * 5) * 3 differ in the last bit.
        {"first count multiplies first", {0.3}, 3, {0.0}, 5, 1, 0x1.599999999999ap-3, 0x1.5999999999999p-3},
        {"chunk and tail, asymmetric", tenths(9), 3, std::vector<double>(9, 0.0), 5, 9, 0x1.56p+2,
         0x1.5600000000002p+2},
        {"two single points give E/2", {3.0, 4.0}, 1, {0.0, 0.0}, 1, 2, 0x1.9p+3, 0x1.9p+3},
        {"counts scale the cost", {1.0}, 100, {0.0}, 100, 1, 0x1.9p+5, 0x1.9p+5},
        // The converted counts are added (2^53 + 1.0 == 2^53); the integer sum converted would
        // give 2^53 + 2 and a quotient below 1.
        {"sum of converted counts", {1.0}, kPast53, {0.0}, 1, 1, 0x1p+0, 0x1p+0},
        {"equal means", {2.0, -1.0}, 7, {2.0, -1.0}, 9, 2, 0.0, 0.0},
        {"dim 0", {2.0}, 7, {5.0}, 9, 0, 0.0, 0.0},
        {"only the tree's dim coordinates", {3.0, 4.0, 100.0}, 1, {0.0, 0.0, 0.0}, 1, 2, 0x1.9p+3, 0x1.9p+3},
    };
    for (const PairCase& c : cases) {
        const TypeParam a = poisoned<TypeParam>(c.mean_a, c.na);
        const TypeParam b = poisoned<TypeParam>(c.mean_b, c.nb);
        EXPECT_TRUE(same_bits(VarInc::sq_dist_cf(a, b, c.dim), c.want_ab)) << c.label << " (a, b)";
        EXPECT_TRUE(same_bits(VarInc::sq_dist_cf(b, a, c.dim), c.want_ba)) << c.label << " (b, a)";
    }
}

TYPED_TEST(VarianceIncreaseFormTest, ClusterFormWithAnEmptyOperandIsPositiveZero) {
    struct Counts {
        std::uint64_t na, nb;
    };
    for (const Counts c : {Counts{0, 0}, Counts{0, 4}, Counts{4, 0}}) {
        const TypeParam a = poisoned<TypeParam>({kNaN, kInf}, c.na);
        const TypeParam b = poisoned<TypeParam>({1.0, kInf}, c.nb);
        EXPECT_TRUE(same_bits(VarInc::sq_dist_cf(a, b, 2), 0.0)) << c.na << ", " << c.nb;
    }
}

TYPED_TEST(VarianceIncreaseFormTest, ClusterFormNonFinite) {
    const auto value = [](std::vector<double> ma, std::uint64_t na, std::vector<double> mb, std::uint64_t nb) {
        return VarInc::sq_dist_cf(poisoned<TypeParam>(ma, na), poisoned<TypeParam>(mb, nb), ma.size());
    };
    EXPECT_TRUE(std::isnan(value({kNaN}, 1, {0.0}, 1)));
    EXPECT_TRUE(std::isnan(value({0.0}, 1, {kNaN}, 1)));
    EXPECT_TRUE(std::isnan(value({kInf}, 2, {kInf}, 3)));
    EXPECT_TRUE(same_bits(value({kInf}, 2, {-kInf}, 3), kInf));
    // (E * na) * nb overflows before the division, although the quotient would be about 5e305.
    EXPECT_TRUE(same_bits(value({1e150}, 1000000, {0.0}, 1000000), kInf));
}

// ---- node split ---------------------------------------------------------------------------------

template <class CF>
using VarIncTree = CFTree<CF, VarInc, Euclid>;

template <class CF>
class VarianceIncreaseTreeTest : public ::testing::Test {};
TYPED_TEST_SUITE(VarianceIncreaseTreeTest, FeatureTypes);

struct Member {
    std::vector<double> mean;
    std::uint64_t n;
};

struct SplitCase {
    std::string label;
    std::vector<Member> members;
    std::vector<std::uint64_t> first;
    std::vector<std::uint64_t> second;
};

TYPED_TEST(VarianceIncreaseTreeTest, LeafSplitFollowsMergeCost) {
    const std::vector<SplitCase> cases = {
        // Pair values 0.5, 4.5, 2.0: seeds 0 and 2; member 1 costs 0.5 against 2.0.
        {"three points 0, 1, 3", {{{0.0}, 1}, {{1.0}, 1}, {{3.0}, 1}}, {0, 1}, {2}},
        // The two heavy members (cost 50) seed the split, not the far single points (cost 12.5).
        {"counts outweigh distance", {{{0.0}, 1}, {{5.0}, 1}, {{2.0}, 100}, {{3.0}, 100}}, {0, 2}, {1, 3}},
        // Member 1 is nearer the heavy seed (squared distance 3 against 4) but cheaper to merge
        // with the single one (2 against 300/101).
        {"cheaper seed, not nearer", {{{-2.0, 0.0, 0.0}, 1}, {{0.0, 0.0, 0.0}, 1}, {{1.0, 1.0, 1.0}, 100}}, {0, 1}, {2}},
        {"shared mean alternates", {{{1.5}, 1}, {{1.5}, 4}, {{1.5}, 2}, {{1.5}, 9}, {{1.5}, 1}}, {0, 2, 4}, {1, 3}},
        {"two members whatever their value", {{{7.0}, 3}, {{7.0}, 2}}, {0}, {1}},
        // (0, 1) and (1, 2) both cost 2.0; the earlier pair in row order seeds.
        {"first largest pair wins", {{{0.0}, 1}, {{2.0}, 1}, {{0.0}, 1}}, {0, 2}, {1}},
        // An empty member costs 0.0 against both seeds and goes to the smaller half.
        {"empty member", {{{0.0}, 1}, {{kNaN}, 0}, {{4.0}, 1}}, {0}, {1, 2}},
        {"NaN member never seeds", {{{0.0}, 1}, {{kNaN}, 1}, {{4.0}, 1}}, {0}, {1, 2}},
    };
    for (const SplitCase& c : cases) {
        const std::uint64_t dim = c.members.front().mean.size();
        VarIncTree<TypeParam> tree(dim, 2, 100, 0.0);
        std::vector<std::uint64_t> ids;
        for (const Member& m : c.members) {
            ids.push_back(tree.leaf_entries.size());
            tree.leaf_entries.push_back(at<TypeParam>(m.mean, m.n));
        }
        const auto [first, second] = CFTreeAccess::split_node(tree, ids, true);
        EXPECT_EQ(first.children, c.first) << c.label;
        EXPECT_EQ(second.children, c.second) << c.label;
        EXPECT_TRUE(first.is_leaf && second.is_leaf) << c.label;
        // Each half summarises its members, merged in member order.
        for (const auto* half : {&first, &second}) {
            TypeParam want = TypeParam::make(dim);
            for (const std::uint64_t id : half->children) want.merge(tree.leaf_entries[id]);
            EXPECT_EQ(half->cf.n, want.n) << c.label;
            for (std::uint64_t k = 0; k < dim; ++k) {
                EXPECT_TRUE(same_bits(half->cf.mean[k], want.mean[k])) << c.label;
            }
            EXPECT_TRUE(same_bits(half->cf.total_ssd(), want.total_ssd())) << c.label;
        }
    }
}

TYPED_TEST(VarianceIncreaseTreeTest, InnerSplitWeighsSubtreeCounts) {
    // Node summaries of 1, 1 and 100 points: the same choice as for leaf entries of those counts.
    VarIncTree<TypeParam> tree(3, 2, 100, 0.0);
    const std::vector<Member> members = {{{-2.0, 0.0, 0.0}, 1}, {{0.0, 0.0, 0.0}, 1}, {{1.0, 1.0, 1.0}, 100}};
    std::vector<std::uint64_t> ids;
    for (const Member& m : members) {
        auto node = CFNode<TypeParam>::make(3, 2, true);
        node.cf = at<TypeParam>(m.mean, m.n);
        ids.push_back(tree.nodes.size());
        tree.nodes.push_back(node);
    }
    const auto [first, second] = CFTreeAccess::split_node(tree, ids, false);
    EXPECT_EQ(first.children, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(second.children, (std::vector<std::uint64_t>{3}));
    EXPECT_FALSE(first.is_leaf || second.is_leaf);
    EXPECT_EQ(first.cf.n, 2u);
    EXPECT_EQ(second.cf.n, 100u);
}

// ---- rebuild: estimate, re-insertion --------------------------------------------------------------

TYPED_TEST(VarianceIncreaseTreeTest, EstimatePicksNeighboursByMergeCost) {
    // P (1 at 0.0), Q (3 at 0.75), R (1 at 0.875): merge costs 0.421875, 0.3828125, 0.01171875.
    // The neighbours are R, R and Q, though Q's mean is nearer P's; the euclidean terms are
    // 0.875, 0.125, 0.125 and the estimate (1.125 / 3)^2 * (1 + 2^-50).
    VarIncTree<TypeParam> tree(1, 8, 100, 0.0);
    fill_root_leaf(tree, {at<TypeParam>({0.0}, 1), at<TypeParam>({0.75}, 3), at<TypeParam>({0.875}, 1)});
    EXPECT_TRUE(same_bits(CFTreeAccess::estimate_threshold(tree), 0x1.2000000000004p-3));
}

TYPED_TEST(VarianceIncreaseTreeTest, AbsorptionTestLooksOnlyAtTheCheapestEntry) {
    // X (3 at 0.75) costs 0.421875 against e (1 at 0.0), Y (1 at 0.875) 0.3828125: Y is chosen,
    // its squared distance 0.765625 exceeds 0.6, and e becomes an entry of its own although X
    // lies within the threshold.
    for (const bool x_first : {true, false}) {
        VarIncTree<TypeParam> tree(1, 8, 100, 0.6);
        const TypeParam x = at<TypeParam>({0.75}, 3);
        const TypeParam y = at<TypeParam>({0.875}, 1);
        fill_root_leaf(tree, x_first ? std::vector<TypeParam>{x, y} : std::vector<TypeParam>{y, x});
        CFTreeAccess::insert_entry(tree, at<TypeParam>({0.0}, 1));
        ASSERT_EQ(tree.leaf_entries.size(), 3u) << x_first;
        EXPECT_EQ(tree.leaf_entries[x_first ? 0 : 1].n, 3u) << x_first;
        EXPECT_EQ(tree.leaf_entries[2].n, 1u) << x_first;
        EXPECT_EQ(tree.nodes[tree.root].cf.n, 5u) << x_first;
    }
}

TYPED_TEST(VarianceIncreaseTreeTest, AbsorptionTestPutsTheEntryFirst) {
    // The entry (3 at 0.3) first gives 0x1.599999999999ap-3, e (5 at 0.0) first one ulp less.
    using Tree = CFTree<TypeParam, VarInc, VarInc>;
    struct Case {
        double threshold;
        bool absorbed;
    };
    for (const Case c : {Case{0x1.5999999999999p-3, false}, Case{0x1.599999999999ap-3, true}}) {
        Tree tree(1, 8, 100, c.threshold);
        fill_root_leaf(tree, {at<TypeParam>({0.3}, 3)});
        CFTreeAccess::insert_entry(tree, at<TypeParam>({0.0}, 5));
        EXPECT_EQ(tree.leaf_entries.size(), c.absorbed ? 1u : 2u) << std::hexfloat << c.threshold;
        EXPECT_EQ(tree.leaf_entries[0].n, c.absorbed ? 8u : 3u) << std::hexfloat << c.threshold;
    }
}

TYPED_TEST(VarianceIncreaseTreeTest, TwoPointsMergeAfterOneRebuild) {
    // Points 0 and 2 with max_leaves 1: the second point costs 2.0 > 0.0 and becomes an entry; the
    // rebuild's terms are sqrt(2) each, so the threshold becomes sqrt(2)^2 * (1 + 2^-50), which
    // lets the two merge on re-insertion.
    CFTree<TypeParam, VarInc, VarInc> tree(1, 32, 1, 0.0);
    tree.insert(std::vector<double>{0.0});
    tree.insert(std::vector<double>{2.0});
    EXPECT_EQ(tree.rebuild_count, 1u);
    EXPECT_TRUE(same_bits(tree.threshold, 0x1.0000000000005p+1));
    ASSERT_EQ(tree.leaf_entries.size(), 1u);
    EXPECT_EQ(tree.leaf_entries[0].n, 2u);
    EXPECT_TRUE(same_bits(tree.leaf_entries[0].mean[0], 1.0));
    EXPECT_TRUE(same_bits(tree.leaf_entries[0].total_ssd(), 2.0));
}

}  // namespace
}  // namespace orvanum

// Point insertion: descent, nearest entry, absorption, new entries, overflow and the length check.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace orvanum::testing {
namespace {

template <class CF>
class TreeInsertTest : public ::testing::Test {};
TYPED_TEST_SUITE(TreeInsertTest, FeatureTypes);

using P = std::vector<double>;

TYPED_TEST(TreeInsertTest, NewTreeIsOneEmptyLeaf) {
    for (double threshold : {-1.0, -0.0, std::nan("")}) {
        EuclideanTree<TypeParam> tree(3, 0, 0, threshold);
        ASSERT_EQ(tree.nodes.size(), 1u);
        EXPECT_TRUE(tree.nodes[0].is_leaf);
        EXPECT_TRUE(tree.nodes[0].children.empty());
        EXPECT_TRUE(tree.leaf_entries.empty());
        EXPECT_EQ(tree.root, 0u);
        EXPECT_EQ(tree.rebuild_count, 0u);
        EXPECT_TRUE(same_bits(tree.threshold, threshold));
    }
}

TYPED_TEST(TreeInsertTest, FirstPointEntersUntested) {
    EuclideanTree<TypeParam> tree(2, 0, 10, std::nan(""));
    tree.insert(P{1.5, -2.0, 7.0});
    ASSERT_EQ(tree.leaf_entries.size(), 1u);
    EXPECT_EQ(tree.nodes[0].cf.n, 1u);
    EXPECT_EQ(tree.nodes[0].cf.mean, (P{1.5, -2.0}));
    EXPECT_EQ(tree.leaf_entries[0].mean, (P{1.5, -2.0}));
}

TYPED_TEST(TreeInsertTest, AbsorbsOnlyWithinThreshold) {
    EuclideanTree<TypeParam> tree(2, 4, 100, 0.0);
    tree.insert(P{1, 1});
    tree.insert(P{1, 1});     // distance 0.0 <= 0.0: absorbed
    tree.insert(P{1, 1.5});   // 0.25 > 0.0: new entry
    ASSERT_EQ(tree.leaf_entries.size(), 2u);
    EXPECT_EQ(tree.leaf_entries[0].n, 2u);
    EXPECT_EQ(tree.nodes[tree.root].cf.n, 3u);

    EuclideanTree<TypeParam> loose(2, 4, 100, 0.25);
    loose.insert(P{1, 1});
    loose.insert(P{1, 1.5});  // exactly at the threshold: absorbed
    EXPECT_EQ(loose.leaf_entries.size(), 1u);
}

TYPED_TEST(TreeInsertTest, NegativeOrNaNThresholdNeverAbsorbs) {
    for (double threshold : {-1e-300, std::nan("")}) {
        EuclideanTree<TypeParam> tree(1, 8, 100, threshold);
        for (int i = 0; i < 5; ++i) tree.insert(P{3.0});
        EXPECT_EQ(tree.leaf_entries.size(), 5u);
    }
}

TYPED_TEST(TreeInsertTest, TiesChooseTheFirstEntry) {
    EuclideanTree<TypeParam> tree(1, 8, 100, 1.0);
    tree.insert(P{0.0});
    tree.insert(P{4.0});
    tree.insert(P{2.0});  // at 4.0 from both: the first entry is nearest, and 4.0 > 1.0
    tree.insert(P{1.0});  // nearest is entry 0 (1.0), absorbed
    ASSERT_EQ(tree.leaf_entries.size(), 3u);
    EXPECT_EQ(tree.leaf_entries[0].n, 2u);
    EXPECT_EQ(tree.leaf_entries[1].n, 1u);
}

TYPED_TEST(TreeInsertTest, NaNPointBecomesItsOwnEntry) {
    EuclideanTree<TypeParam> tree(2, 8, 100, 1e300);
    tree.insert(P{1, 1});
    tree.insert(P{std::nan(""), 1});
    ASSERT_EQ(tree.leaf_entries.size(), 2u);
    EXPECT_TRUE(std::isnan(tree.leaf_entries[1].mean[0]));
    EXPECT_EQ(tree.leaf_entries[0].n, 1u);
    EXPECT_TRUE(std::isnan(tree.nodes[tree.root].cf.mean[0]));
}

TYPED_TEST(TreeInsertTest, ShortPointIsRefusedAndTreeUntouched) {
    EuclideanTree<TypeParam> tree(3, 8, 100, 0.0);
    tree.insert(P{1, 2, 3});
    try {
        tree.insert(P{1, 2});
        FAIL() << "expected a refusal";
    } catch (const PointDimensionMismatch& e) {
        EXPECT_STREQ("point dimension mismatch: expected at least 3, got 2", e.what());
    }
    EXPECT_EQ(tree.leaf_entries.size(), 1u);
    EXPECT_EQ(tree.nodes[0].cf.n, 1u);
}

TYPED_TEST(TreeInsertTest, DimZeroAcceptsEmptyPoints) {
    EuclideanTree<TypeParam> tree(0, 2, 100, 0.0);
    for (int i = 0; i < 4; ++i) tree.insert(P{});
    ASSERT_EQ(tree.leaf_entries.size(), 1u);
    EXPECT_EQ(tree.leaf_entries[0].n, 4u);
}

TYPED_TEST(TreeInsertTest, CapacityTwoSplitsLeafAndGrowsRoot) {
    EuclideanTree<TypeParam> tree(1, 2, 100, -1.0);
    tree.insert(P{0.0});
    tree.insert(P{1.0});
    tree.insert(P{10.0});
    // Members 0, 1, 10: seeds (0, 2); the leaf keeps slot 0, the second half and the new root follow.
    ASSERT_EQ(tree.nodes.size(), 3u);
    EXPECT_EQ(tree.root, 2u);
    EXPECT_EQ(tree.nodes[2].children, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_FALSE(tree.nodes[2].is_leaf);
    EXPECT_EQ(tree.nodes[0].children, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(tree.nodes[1].children, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(tree.nodes[2].cf.n, 3u);
}

TYPED_TEST(TreeInsertTest, CapacityZeroOrOneAddsALevelPerEntry) {
    for (std::uint64_t capacity : {0u, 1u}) {
        EuclideanTree<TypeParam> tree(1, capacity, 100, -1.0);
        for (int i = 0; i < 4; ++i) tree.insert(P{static_cast<double>(i)});
        EXPECT_EQ(tree.leaf_entries.size(), 4u);
        // Every root made by a split has exactly two children.
        EXPECT_EQ(tree.nodes[tree.root].children.size(), 2u);
        std::uint64_t depth = 0;
        for (std::uint64_t node = tree.root; !tree.nodes[node].is_leaf; node = tree.nodes[node].children.front()) ++depth;
        EXPECT_EQ(depth, 3u);
    }
}

TEST(TreeInsert, EmptyPathIsAFault) {
    EuclideanTree<VII> tree(1, 2, 100, 0.0);
    std::vector<std::uint64_t> path;
    try {
        CFTreeAccess::overflow(tree, path, VII::from_point(1, P{1.0}), std::span<const double>(P{1.0}));
        FAIL();
    } catch (const InternalFault& e) {
        EXPECT_STREQ("internal error: entered unreachable code: path should never be empty during node overflow handling",
                     e.what());
    }
}

}  // namespace
}  // namespace orvanum::testing

namespace orvanum::testing {
namespace {

TEST(TreeConstruction, UnrepresentableReservationsAreRefusedAsBadAlloc) {
    constexpr std::uint64_t huge = UINT64_MAX / 2;
    EXPECT_THROW((EuclideanTree<VII>(2, 32, huge, 0.0)), std::bad_alloc);
    EXPECT_THROW((EuclideanTree<VII>(2, huge, 10, 0.0)), std::bad_alloc);
    EXPECT_THROW((EuclideanTree<VVI>(huge, 32, 10, 0.0)), std::bad_alloc);
    EXPECT_THROW((EuclideanTree<VVV>(std::uint64_t{1} << 33, 32, 10, 0.0)), std::bad_alloc);
}

}  // namespace
}  // namespace orvanum::testing

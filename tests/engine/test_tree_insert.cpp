// Point insertion: descent, nearest entry, absorption, new entries, overflow and the length check.
#include <cmath>
#include <limits>
#include <span>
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
    EXPECT_TRUE(well_formed(tree));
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
        EXPECT_TRUE(well_formed(tree));
    }
}

// The text of the internal fault that a call raises, or "" when it raises none.
template <class Call>
std::string fault_of(Call call) {
    try {
        call();
    } catch (const InternalFault& e) {
        return e.what();
    }
    return "";
}

TEST(TreeInsert, BrokenInvariantsAreFaults) {
    const std::string unreachable = "internal error: entered unreachable code: ";
    const auto overflow_of = [](EuclideanTree<VII>& tree, std::vector<std::uint64_t> path, double x) {
        const P point{x};
        return fault_of([&] { CFTreeAccess::overflow(tree, path, VII::from_point(1, point), std::span(point)); });
    };

    EuclideanTree<VII> fresh(1, 2, 100, 0.0);
    EXPECT_EQ(overflow_of(fresh, {}, 1.0), unreachable + "path should never be empty during node overflow handling");

    // Root 2 over the full leaf 0 (entries 0 and 1) and leaf 1; the root is made to list leaf 1 twice,
    // so the split leaf 0 is missing from its parent.
    EuclideanTree<VII> tree(1, 2, 100, -1.0);
    for (double m : {0.0, 1.0, 10.0}) tree.insert(P{m});
    ASSERT_EQ(tree.root, 2u);
    tree.nodes[2].children[0] = 1;
    EXPECT_EQ(overflow_of(tree, {2, 0}, 0.5), unreachable + "a split node should always be listed by its parent");

    // A new entry made from a point always comes with that point; one that is a feature moved in
    // stands for itself.
    const VII entry = VII::from_point(1, P{2.0});
    EXPECT_EQ(fault_of([&] { detail::item_or<VII, std::span<const double>>(nullptr, entry); }),
              unreachable + "a new entry should always come with the point it was made from");
    EXPECT_EQ((&detail::item_or<VII, VII>(nullptr, entry)), &entry);
}

}  // namespace
}  // namespace orvanum::testing

namespace orvanum::testing {
namespace {

// The text of the failed allocation a construction raises, or "" when it succeeds.
template <class Make>
std::string allocation_failure_of(Make make) {
    try {
        make();
    } catch (const AllocationFailure& failure) {
        return failure.what();
    }
    return "";
}

TEST(TreeConstruction, ImpossibleReservationsSayWhatCouldNotBeHad) {
    constexpr std::uint64_t huge = UINT64_MAX / 2;
    const std::string unrepresentable = "could not allocate more than 18446744073709551615 bytes for ";
    EXPECT_EQ(allocation_failure_of([] { EuclideanTree<VII>(2, huge, 10, 0.0); }),
              unrepresentable + "a node's child list");
    EXPECT_EQ(allocation_failure_of([] { EuclideanTree<VVI>(huge, 32, 10, 0.0); }), unrepresentable + "a cluster feature");
    EXPECT_EQ(allocation_failure_of([] { EuclideanTree<VVV>(std::uint64_t{1} << 33, 32, 10, 0.0); }),
              unrepresentable + "a cluster feature");
    EXPECT_EQ(allocation_failure_of([] { EuclideanTree<VII>(2, 32, 10, 0.0, huge); }), unrepresentable + "the leaf entries");
    // Representable, but more than any address space: the matrix is asked for before the mean. Under
    // AddressSanitizer such a request ends the program instead of throwing bad_alloc.
    if (!kAddressSanitizer) {
        EXPECT_EQ(allocation_failure_of([] { EuclideanTree<VVV>(1'000'000'000, 32, 10, 0.0); }),
                  "could not allocate 4000000004000000000 bytes for a cluster feature");
    }
}

// The leaf limit reserves nothing: a tree that may hold a billion entries costs nothing until it does.
TEST(TreeConstruction, TheLeafLimitReservesNothing) {
    EuclideanTree<VII> tree(2, 32, UINT64_MAX / 2, 0.0);
    EXPECT_EQ(tree.leaf_entries.capacity(), 0u);
    for (double m : {0.0, 10.0, 20.0}) tree.insert(std::vector<double>{m, m});
    EXPECT_EQ(tree.leaf_entries.size(), 3u);
    EuclideanTree<VII> reserved(2, 32, UINT64_MAX / 2, 0.0, 100);
    EXPECT_GE(reserved.leaf_entries.capacity(), 100u);
}

template <class CF>
class ReservationTest : public ::testing::Test {};
TYPED_TEST_SUITE(ReservationTest, FeatureTypes);

// The entry arena may grow at any insertion, a rebuild's included, without changing a bit: with no
// room, a little, or room for every entry up front, the same points give the same tree.
TYPED_TEST(ReservationTest, ReservedRoomChangesNoResult) {
    const auto points = random_points(600, 3, 0.0, 21);
    const auto build = [&](std::uint64_t reserved) {
        EuclideanTree<TypeParam> tree(3, 4, 40, 0.0, reserved);
        for (const auto& p : points) tree.insert(p);
        return tree;
    };
    const EuclideanTree<TypeParam> unreserved = build(0);
    ASSERT_GE(unreserved.rebuild_count, 2u);
    for (const std::uint64_t reserved : {1u, 7u, 41u}) {
        const EuclideanTree<TypeParam> tree = build(reserved);
        ASSERT_EQ(tree.leaf_entries.size(), unreserved.leaf_entries.size());
        EXPECT_EQ(tree.rebuild_count, unreserved.rebuild_count);
        EXPECT_TRUE(same_bits(tree.threshold, unreserved.threshold));
        for (std::size_t i = 0; i < tree.leaf_entries.size(); ++i) {
            const auto& got = tree.leaf_entries[i];
            const auto& want = unreserved.leaf_entries[i];
            EXPECT_EQ(got.n, want.n);
            for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(same_bits(got.mean[k], want.mean[k]));
            EXPECT_TRUE(same_bits(got.total_ssd(), want.total_ssd()));
        }
    }
}

}  // namespace
}  // namespace orvanum::testing

// The rebuild: threshold estimate, collection order, re-insertion, nesting and the stall bound.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace orvanum::testing {
namespace {

using P = std::vector<double>;

template <class CF>
class RebuildTest : public ::testing::Test {};
TYPED_TEST_SUITE(RebuildTest, FeatureTypes);

// One root leaf holding entries with the given one-coordinate means.
template <class CF>
EuclideanTree<CF> leaf_of(const std::vector<double>& means, double threshold = -1.0) {
    EuclideanTree<CF> tree(1, 64, 1000, threshold);
    for (double m : means) tree.insert(P{m});
    return tree;
}

TYPED_TEST(RebuildTest, EstimateExamples) {
    // 4 (1 + 2^-50) = 4.0000000000000036.
    EXPECT_TRUE(same_bits(CFTreeAccess::estimate_threshold(leaf_of<TypeParam>({0, 2})), 0x1.0000000000004p+2));
    EXPECT_TRUE(same_bits(CFTreeAccess::estimate_threshold(leaf_of<TypeParam>({0, 1, 3})), 1.7777777777777792));
    EXPECT_TRUE(same_bits(CFTreeAccess::estimate_threshold(leaf_of<TypeParam>({5, 5, 5})), 0.0));
    EXPECT_TRUE(same_bits(CFTreeAccess::estimate_threshold(leaf_of<TypeParam>({5})), 0.0));
    EXPECT_TRUE(same_bits(CFTreeAccess::estimate_threshold(leaf_of<TypeParam>({})), 0.0));
    EXPECT_TRUE(std::isnan(CFTreeAccess::estimate_threshold(leaf_of<TypeParam>({0, std::nan(""), 3}))));
}

TYPED_TEST(RebuildTest, EstimateSkipsSmallLeavesAndFollowsArenaOrder) {
    // Leaves of one entry contribute nothing; only the two-entry leaf counts.
    EuclideanTree<TypeParam> tree(1, 2, 1000, -1.0);
    for (double m : {0.0, 100.0, 300.0, 302.0}) tree.insert(P{m});
    std::uint64_t qualifying = 0;
    for (const auto& node : tree.nodes) qualifying += node.is_leaf && node.children.size() >= 2;
    ASSERT_GE(qualifying, 1u);
    const double estimate = CFTreeAccess::estimate_threshold(tree);
    EXPECT_GT(estimate, 0.0);
    EXPECT_TRUE(std::isfinite(estimate));
}

TYPED_TEST(RebuildTest, CollectionIsDepthFirstAndReinsertionReversed) {
    // Leaves [0, 1] and [100, 101] under one root: collected 0, 1, 100, 101.
    EuclideanTree<TypeParam> tree(1, 2, 1000, -1.0);
    for (double m : {0.0, 1.0, 100.0, 101.0}) tree.insert(P{m});
    P collected;
    CFTreeAccess::for_each_leaf_entry(tree, tree.root,
                                      [&](std::uint64_t c) { collected.push_back(tree.leaf_entries[c].mean[0]); });
    EXPECT_EQ(collected, (P{0, 1, 100, 101}));

    // A root leaf a, b, c is re-inserted as c, b, a: c becomes entry 0.
    EuclideanTree<TypeParam> small(1, 8, 2, -1.0);
    for (double m : {0.0, 10.0, 30.0}) small.insert(P{m});
    // Estimate: terms 10, 10, 20, so (40/3)^2 (1 + 2^-50) = 177.77777777777797; 0 then merges into 10.
    EXPECT_EQ(small.rebuild_count, 1u);
    EXPECT_TRUE(same_bits(small.threshold, 0x1.638e38e38e395p+7));
    ASSERT_EQ(small.leaf_entries.size(), 2u);
    EXPECT_EQ(small.leaf_entries[0].mean, P{30});
    EXPECT_EQ(small.leaf_entries[1].mean, P{5});
    EXPECT_EQ(small.leaf_entries[1].n, 2u);
    EXPECT_EQ(small.root, 0u);
}

TYPED_TEST(RebuildTest, ThresholdNeverDecreases) {
    EuclideanTree<TypeParam> tree(1, 8, 2, 1000.0);
    for (double m : {0.0, 0.0, 50.0}) tree.insert(P{m});  // never exceeds the limit: 0 absorbs 0
    EXPECT_EQ(tree.rebuild_count, 0u);
    EuclideanTree<TypeParam> high(1, 8, 2, 10.0);
    for (double m : {0.0, 5.0, 100.0}) high.insert(P{m});
    EXPECT_EQ(high.rebuild_count, 1u);
    EXPECT_GE(high.threshold, 10.0);
}

TYPED_TEST(RebuildTest, InsertEntryMergesOrCopies) {
    EuclideanTree<TypeParam> tree(1, 8, 1000, 1.0);
    TypeParam e = TypeParam::from_point(1, P{0.5});
    for (int i = 0; i < 4; ++i) e.add_point(P{0.5 + i});
    CFTreeAccess::insert_entry(tree, e);  // empty leaf: the feature becomes the entry
    EXPECT_EQ(tree.leaf_entries[0].n, 5u);
    EXPECT_EQ(tree.leaf_entries[0].mean, e.mean);
    EXPECT_TRUE(same_bits(tree.leaf_entries[0].total_ssd(), e.total_ssd()));
    TypeParam near = TypeParam::from_point(1, P{e.mean[0] + 0.5});
    near.add_point(P{e.mean[0] + 0.5});
    near.add_point(P{e.mean[0] + 0.5});
    CFTreeAccess::insert_entry(tree, near);  // 0.25 <= 1.0: merged
    EXPECT_EQ(tree.leaf_entries.size(), 1u);
    EXPECT_EQ(tree.leaf_entries[0].n, 8u);
    EXPECT_EQ(tree.nodes[tree.root].cf.n, 8u);
}

TEST(Rebuild, NestedRebuildsAreCounted) {
    // The fifth point starts a rebuild whose first pass merges nothing and nests a second one.
    EuclideanTree<VII> tree(1, 2, 3, -1.0);
    std::uint64_t before = 0;
    for (double m : {9.0, 19.0, 7.0, 13.0}) tree.insert(P{m});
    before = tree.rebuild_count;
    tree.insert(P{0.0});
    EXPECT_EQ(tree.rebuild_count - before, 2u);
    EXPECT_LE(tree.leaf_entries.size(), 3u);
    EXPECT_EQ(tree.nodes[tree.root].cf.n, 5u);
    EXPECT_TRUE(well_formed(tree));
}

struct StallCase {
    const char* name;
    std::uint64_t capacity;
    std::uint64_t max_leaves;
    double threshold;
    double nan_at;  // index of a NaN point, or -1
};

class StallTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(StallTest, StopsAfterTheBoundWithEveryPointCounted) {
    const StallCase& c = GetParam();
    EuclideanTree<VVV> tree(2, c.capacity, c.max_leaves, c.threshold);
    bool stalled = false;
    std::uint64_t inserted = 0;
    for (int i = 0; i < 6 && !stalled; ++i) {
        P point{static_cast<double>(i * 7), static_cast<double>(i)};
        if (i == c.nan_at) point[0] = std::nan("");
        try {
            tree.insert(point);
        } catch (const RebuildStalled&) {
            stalled = true;
        }
        ++inserted;
    }
    ASSERT_TRUE(stalled);
    EXPECT_EQ(tree.rebuild_count, kMaxStalledRebuildPasses);
    std::uint64_t counted = 0;
    for (const auto& entry : tree.leaf_entries) counted += entry.n;
    EXPECT_EQ(counted, inserted);
    EXPECT_EQ(tree.nodes[tree.root].cf.n, inserted);
    EXPECT_TRUE(well_formed(tree));
    // The tree stays usable: the next point is counted, and the rebuild stalls again.
    EXPECT_THROW(tree.insert(P{1000.0, 1000.0}), RebuildStalled);
    EXPECT_EQ(tree.nodes[tree.root].cf.n, inserted + 1);
    EXPECT_TRUE(well_formed(tree));
}

INSTANTIATE_TEST_SUITE_P(Cases, StallTest,
                         ::testing::Values(StallCase{"max_leaves_zero", 8, 0, 0.0, -1},
                                           StallCase{"nan_threshold", 8, 2, std::nan(""), -1},
                                           StallCase{"capacity_one", 1, 2, 0.0, -1},
                                           StallCase{"capacity_zero", 0, 2, 0.0, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Rebuild, EmptyTreeRebuildResets) {
    EuclideanTree<VVI> tree(2, 4, 10, -3.0);
    tree.rebuild_tree();
    EXPECT_EQ(tree.rebuild_count, 1u);
    EXPECT_TRUE(same_bits(tree.threshold, 0.0));
    EXPECT_EQ(tree.nodes.size(), 1u);
    EXPECT_TRUE(tree.leaf_entries.empty());
}

// The hook sees each pass before it starts: the count of the passes before it, the limit exceeded.
// These passes are far too short to reach a stop point inside them.
TEST(Rebuild, StopHookRunsBeforeEveryPass) {
    struct Seen {
        const EuclideanTree<VII>* tree;
        std::vector<std::pair<std::uint64_t, std::size_t>> calls;  // rebuild_count, leaf entries
    };
    EuclideanTree<VII> tree(1, 8, 2, 0.0);
    Seen seen{&tree, {}};
    tree.stop_hook = {[](void* context) {
                          auto* s = static_cast<Seen*>(context);
                          s->calls.emplace_back(s->tree->rebuild_count, s->tree->leaf_entries.size());
                      },
                      &seen};
    for (double m : {0.0, 10.0, 20.0, 30.0, 40.0, 45.0, 1.0}) tree.insert(P{m});
    ASSERT_GE(tree.rebuild_count, 2u);
    ASSERT_EQ(seen.calls.size(), tree.rebuild_count);
    for (std::size_t i = 0; i < seen.calls.size(); ++i) {
        EXPECT_EQ(seen.calls[i].first, i);
        EXPECT_GT(seen.calls[i].second, 2u);
    }
}

// One pass over thousands of entries is long work: the hook is called again and again inside it, both
// before its first entry is re-inserted (the estimate, the collection) and during the re-insertion.
TEST(Rebuild, StopHookIsCalledInsideOneLongPass) {
    constexpr std::uint64_t kLimit = 4000;
    EuclideanTree<VII> tree(4, 32, kLimit, 0.0);
    for (const auto& p : random_points(kLimit, 4, 0.0, 11)) tree.insert(p);
    ASSERT_EQ(tree.rebuild_count, 0u);
    struct Seen {
        const EuclideanTree<VII>* tree;
        std::uint64_t before_reinsertion = 0;  // calls while the arena still holds every collected entry
        std::uint64_t during_reinsertion = 0;  // calls once some entries are back and the rest pending
    } seen{&tree};
    tree.stop_hook = {[](void* context) {
                          auto* s = static_cast<Seen*>(context);
                          const std::size_t entries = s->tree->leaf_entries.size();
                          if (entries == kLimit + 1) s->before_reinsertion += 1;
                          if (entries > 0 && entries <= kLimit) s->during_reinsertion += 1;
                      },
                      &seen};
    tree.insert(P{100.0, 100.0, 100.0, 100.0});
    ASSERT_EQ(tree.rebuild_count, 1u);
    // The first of these is the call at the start of the pass.
    EXPECT_GE(seen.before_reinsertion, 2u);
    EXPECT_GE(seen.during_reinsertion, 1u);
}

TEST(Rebuild, ThrowingStopHookEndsTheInsertBeforeThePass) {
    EuclideanTree<VII> tree(1, 8, 2, 0.0);
    tree.stop_hook = {[](void*) { throw std::runtime_error("stop"); }, nullptr};
    tree.insert(P{0.0});
    tree.insert(P{10.0});
    EXPECT_THROW(tree.insert(P{20.0}), std::runtime_error);
    EXPECT_EQ(tree.rebuild_count, 0u);
    EXPECT_TRUE(tree.whole());
}

// Without any rebuild, the rows themselves reach stop points by their work: rows that descend a tree
// grown deep by a capacity of 1, and the one row whose entry splits a leaf of thousands.
TEST(Rebuild, StopHookIsCalledByTheWorkOfRowsAndSplits) {
    struct Case {
        const char* name;
        std::uint64_t capacity;
        std::uint64_t points;
        std::uint64_t counted_from;  // the calls are counted from this point's insertion on
        std::uint64_t calls_at_least;
    };
    const Case cases[] = {
        {"deep", 1, 1500, 0, 100},
        {"large_split", 6000, 6001, 6000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EuclideanTree<VII> tree(2, c.capacity, c.points, -1.0);
        std::uint64_t calls = 0;
        const auto points = random_points(c.points, 2, 0.0, 3);
        for (std::uint64_t i = 0; i < c.points; ++i) {
            if (i == c.counted_from) {
                tree.stop_hook = {[](void* context) { *static_cast<std::uint64_t*>(context) += 1; }, &calls};
            }
            tree.insert(points[i]);
        }
        EXPECT_EQ(tree.rebuild_count, 0u);
        EXPECT_GE(calls, c.calls_at_least);
    }
}

}  // namespace
}  // namespace orvanum::testing

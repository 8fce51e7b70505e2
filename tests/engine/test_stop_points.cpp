// The stop points: how often each kind of long work calls the stop hook, and what a stop leaves.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace orvanum::testing {
namespace {

using P = std::vector<double>;

// The work of `steps` steps that read `values` values each, as the stop points count work: by the
// values read, and at least kMinWorkPerStep for a step.
std::uint64_t work_of_steps(std::uint64_t steps, std::uint64_t values) {
    return steps * std::max(values, kMinWorkPerStep);
}

// The fewest stop-hook calls that `work` must bring when no step of it counts more than
// kWorkPerStopCheck / 16: a call comes as soon as the work since the last one reaches
// kWorkPerStopCheck, so each call stands for less than 17/16 of it.
std::uint64_t calls_at_least(std::uint64_t work) { return work * 16 / (17 * kWorkPerStopCheck); }

template <class Tree>
void count_calls(Tree& tree, std::uint64_t& calls) {
    tree.stop_hook = {[](void* context) { *static_cast<std::uint64_t*>(context) += 1; }, &calls};
}

template <class Tree>
void stop_at_every_call(Tree& tree) {
    tree.stop_hook = {[](void*) { throw std::runtime_error("stop"); }, nullptr};
}

// A tree of dim values per point whose root leaf is full with one entry per point; room for more
// entries, so that the next point splits the leaf without a rebuild.
template <class CF>
EuclideanTree<CF> root_leaf_of(std::uint64_t points, std::uint64_t dim, std::uint32_t seed) {
    EuclideanTree<CF> tree(dim, points, 2 * points, -1.0);
    std::vector<CF> entries;
    for (const auto& p : random_points(points, dim, 0.0, seed)) entries.push_back(one_point<CF>(p));
    fill_root_leaf(tree, entries);
    return tree;
}

// The fewest levels a row's descent passes through: the nodes on the shortest path from the root to a leaf.
template <class Tree>
std::uint64_t fewest_levels(const Tree& tree) {
    std::uint64_t fewest = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> walk{{tree.root, 1}};
    while (!walk.empty()) {
        const auto [node, levels] = walk.back();
        walk.pop_back();
        if (tree.nodes[node].is_leaf) {
            fewest = std::min(fewest, levels);
        } else {
            for (const std::uint64_t c : tree.nodes[node].children) walk.emplace_back(c, levels + 1);
        }
    }
    return fewest;
}

std::vector<std::uint64_t> all_entries(std::uint64_t n) {
    std::vector<std::uint64_t> ids(n);
    std::iota(ids.begin(), ids.end(), std::uint64_t{0});
    return ids;
}

struct WorkCase {
    const char* name;
    // Does one kind of long work with the stop hook counting its calls into `calls`, and returns the
    // work it asked for. No step of it reads more than kWorkPerStopCheck / 16 values.
    std::uint64_t (*run)(std::uint64_t& calls);
};

// Names the case in a failure's message.
void PrintTo(const WorkCase& c, std::ostream* os) { *os << c.name; }

class StopPointWork : public ::testing::TestWithParam<WorkCase> {};

TEST_P(StopPointWork, CallsTheHookAfterEveryStretchOfWork) {
    std::uint64_t calls = 0;
    const std::uint64_t work = GetParam().run(calls);
    const std::uint64_t expected = calls_at_least(work);
    ASSERT_GE(expected, 5u) << "too little work to tell a stop point from none";
    EXPECT_GE(calls, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StopPointWork,
    ::testing::Values(
        // Rows that only absorb into the one entry: each row is a step however little it reads.
        WorkCase{"rows_that_absorb",
                 [](std::uint64_t& calls) {
                     constexpr std::uint64_t kRows = 20000;
                     EuclideanTree<VII> tree(2, 8, 10, kInf);
                     count_calls(tree, calls);
                     for (const auto& p : random_points(kRows, 2, 0.0, 5)) tree.insert(p);
                     EXPECT_EQ(tree.leaf_entries.size(), 1u);
                     return work_of_steps(kRows, 2);
                 }},
        // Rows that absorb into the entries of a tree several levels deep: a row is a step on every level
        // it descends, a search among the node's means and an update of its feature, which reads at least
        // the dim values of its mean.
        WorkCase{"rows_through_a_deep_tree",
                 [](std::uint64_t& calls) {
                     constexpr std::uint64_t kRows = 10000;
                     constexpr std::uint64_t kDim = 2;
                     // Every point of the build adds an entry, with room for all of them: the tree deepens
                     // without a rebuild. Then every row absorbs, and the tree keeps its shape.
                     EuclideanTree<VII> tree(kDim, 3, 1000, -1.0);
                     for (const auto& p : random_points(200, kDim, 0.0, 11)) tree.insert(p);
                     const std::uint64_t levels = fewest_levels(tree);
                     EXPECT_GE(levels, 3u);
                     const std::uint64_t entries = tree.leaf_entries.size();
                     tree.threshold = kInf;
                     count_calls(tree, calls);
                     for (const auto& p : random_points(kRows, kDim, 0.0, 15)) tree.insert(p);
                     EXPECT_EQ(tree.leaf_entries.size(), entries);
                     EXPECT_EQ(fewest_levels(tree), levels);
                     return work_of_steps(kRows * levels, kDim);
                 }},
        // Rows whose update is the work: every absorbed row updates the co-deviations of the entry
        // and of the root, d (d + 1) / 2 values each.
        WorkCase{"rows_that_update_large_features",
                 [](std::uint64_t& calls) {
                     constexpr std::uint64_t kRows = 1000;
                     constexpr std::uint64_t kDim = 128;
                     EuclideanTree<VVV> tree(kDim, 8, 10, kInf);
                     count_calls(tree, calls);
                     for (const auto& p : random_points(kRows, kDim, 0.0, 6)) tree.insert(p);
                     EXPECT_EQ(tree.leaf_entries.size(), 1u);
                     return work_of_steps(kRows - 1, 2 * (kDim * (kDim + 1) / 2));
                 }},
        // The threshold estimate measures every pair of a leaf's entries.
        WorkCase{"threshold_estimate",
                 [](std::uint64_t& calls) {
                     constexpr std::uint64_t kEntries = 3000;
                     constexpr std::uint64_t kDim = 4;
                     auto tree = root_leaf_of<VII>(kEntries, kDim, 7);
                     count_calls(tree, calls);
                     CFTreeAccess::estimate_threshold(tree);
                     return kEntries * (kEntries - 1) / 2 * kDim;
                 }},
        // Re-inserted entries that each join one leaf: from the third on, each is measured against
        // every entry before it.
        WorkCase{"reinsertion",
                 [](std::uint64_t& calls) {
                     constexpr std::uint64_t kEntries = 300;
                     constexpr std::uint64_t kDim = 128;
                     EuclideanTree<VII> tree(kDim, kEntries, kEntries, -1.0);
                     count_calls(tree, calls);
                     for (const auto& p : random_points(kEntries, kDim, 0.0, 8)) {
                         CFTreeAccess::reinsert(tree, one_point<VII>(p));
                     }
                     EXPECT_EQ(tree.leaf_entries.size(), kEntries);
                     return (kEntries * (kEntries - 1) / 2 - 1) * kDim;
                 }},
        // A split of many small members: every pair is measured, then each member is a step twice,
        // when it is assigned a half and when it joins it.
        WorkCase{"split_of_many_members",
                 [](std::uint64_t& calls) {
                     constexpr std::uint64_t kMembers = 4096;
                     auto tree = root_leaf_of<VII>(kMembers, 1, 9);
                     count_calls(tree, calls);
                     CFTreeAccess::split_node(tree, all_entries(kMembers), true);
                     return kMembers * (kMembers - 1) / 2 + work_of_steps(2 * kMembers, 1);
                 }},
        // A split of a few large members: joining its half reads each member's co-deviations.
        WorkCase{"split_of_large_members",
                 [](std::uint64_t& calls) {
                     constexpr std::uint64_t kMembers = 128;
                     constexpr std::uint64_t kDim = 256;
                     auto tree = root_leaf_of<VVV>(kMembers, kDim, 10);
                     count_calls(tree, calls);
                     CFTreeAccess::split_node(tree, all_entries(kMembers), true);
                     return kMembers * (kMembers - 1) / 2 * kDim + work_of_steps(kMembers, 1) +
                            work_of_steps(kMembers, kDim * (kDim + 1) / 2);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop request at the stop point that ends an insertion leaves the tree whole, with the point in
// it, and usable: for rows that absorb and for rows that add an entry.
TEST(StopPoints, StopAfterARowLeavesTheTreeWholeWithThePoint) {
    struct Case {
        const char* name;
        double threshold;
    };
    for (const Case& c : {Case{"absorbing", kInf}, Case{"adding", -1.0}}) {
        SCOPED_TRACE(c.name);
        // Room for every point in the root leaf: no split or rebuild, only the rows' stop points.
        constexpr std::uint64_t kPoints = 5000;
        EuclideanTree<VII> tree(2, kPoints + 1, kPoints + 1, c.threshold);
        stop_at_every_call(tree);
        std::uint64_t inserted = 0;
        bool stopped = false;
        for (const auto& p : random_points(kPoints, 2, 0.0, 12)) {
            ++inserted;
            try {
                tree.insert(p);
            } catch (const std::runtime_error&) {
                stopped = true;
                break;
            }
        }
        ASSERT_TRUE(stopped);
        EXPECT_TRUE(tree.whole());
        EXPECT_EQ(tree.nodes[tree.root].cf.n, inserted);
        EXPECT_TRUE(well_formed(tree));
        tree.stop_hook = {};
        tree.insert(P{0.0, 0.0});
        EXPECT_EQ(tree.nodes[tree.root].cf.n, inserted + 1);
        EXPECT_TRUE(well_formed(tree));
    }
}

// A stop request anywhere inside the split of a leaf (its pair values, the assignment of its members,
// the making of its halves) leaves the tree as it was, without the point; one at the stop point that
// ends the insertion leaves it whole with the split done and the point in it.
TEST(StopPoints, StopInsideALeafSplitLeavesTheTreeAsItWas) {
    constexpr std::uint64_t kCapacity = 2000;
    struct Stop {
        std::uint64_t calls = 0;
        std::uint64_t at;
    };
    std::uint64_t inside = 0;
    for (std::uint64_t at = 1;; ++at) {
        SCOPED_TRACE(at);
        auto tree = root_leaf_of<VII>(kCapacity, 1, 14);
        Stop stop{0, at};
        tree.stop_hook = {[](void* context) {
                              auto* s = static_cast<Stop*>(context);
                              if (++s->calls == s->at) throw std::runtime_error("stop");
                          },
                          &stop};
        try {
            tree.insert(P{0.5});
        } catch (const std::runtime_error&) {
            EXPECT_TRUE(tree.whole());
            EXPECT_TRUE(well_formed(tree));
            if (tree.nodes.size() == 1) {
                inside += 1;
                EXPECT_EQ(tree.leaf_entries.size(), kCapacity);
                EXPECT_EQ(tree.nodes[tree.root].cf.n, kCapacity);
            } else {
                EXPECT_EQ(tree.leaf_entries.size(), kCapacity + 1);
                EXPECT_EQ(tree.nodes[tree.root].cf.n, kCapacity + 1);
            }
            continue;
        }
        EXPECT_EQ(tree.nodes.size(), 3u);
        break;
    }
    // The pair values alone bring a few calls; the members' assignment and halves bring more.
    EXPECT_GE(inside, 3u);
}

// release() leaves the tree no longer whole, whether it freed everything or a stop request ended it.
TEST(StopPoints, ReleaseLeavesTheTreeNotWhole) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "to the end");
        EuclideanTree<VII> tree(2, 2, 100000, -1.0);
        for (const auto& p : random_points(5000, 2, 0.0, 13)) tree.insert(p);
        ASSERT_TRUE(tree.whole());
        if (stop) {
            stop_at_every_call(tree);
            EXPECT_THROW(tree.release(), std::runtime_error);
            EXPECT_FALSE(tree.leaf_entries.empty());
        } else {
            tree.release();
            EXPECT_TRUE(tree.nodes.empty());
            EXPECT_TRUE(tree.leaf_entries.empty());
        }
        EXPECT_FALSE(tree.whole());
    }
}

}  // namespace
}  // namespace orvanum::testing

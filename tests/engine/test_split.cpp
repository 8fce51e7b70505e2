// The node split: seeds, assignment ties and the order of the halves.
#include <cmath>
#include <vector>

#include "test_support.hpp"

namespace orvanum::testing {
namespace {

// A tree whose leaf entries have the given one-coordinate means, for splitting them directly.
EuclideanTree<VII> entries_at(const std::vector<double>& means) {
    // The entries go straight into leaf_entries without being linked into any node, so only
    // split_node reads them, by their arena indices.
    EuclideanTree<VII> tree(1, 64, 1000, -1.0);
    for (double m : means) tree.leaf_entries.push_back(VII::from_point(1, std::vector<double>{m}));
    return tree;
}

// `first` and `second` are the expected child ids of each half, in order; `name` becomes the
// test's name.
struct SplitCase {
    const char* name;
    std::vector<double> means;
    std::vector<std::uint64_t> first;
    std::vector<std::uint64_t> second;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, AssignsAsExpected) {
    const SplitCase& c = GetParam();
    const auto tree = entries_at(c.means);
    std::vector<std::uint64_t> ids(c.means.size());
    // The members are the arena indices 0 to n-1, so each expected id is a position in `means`.
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
    const auto [first, second] = CFTreeAccess::split_node(tree, ids, true);
    EXPECT_EQ(first.children, c.first);
    EXPECT_EQ(second.children, c.second);
    EXPECT_TRUE(first.is_leaf);
    // Each entry holds one point, so the halves' counts adding up to the number of means shows no
    // member was lost or counted twice.
    EXPECT_EQ(first.cf.n + second.cf.n, c.means.size());
}

const double kNaN = std::nan("");

// For farthest_pair_seeds, 0 and 6 are the farthest pair and seed the halves; 1 lies nearer 0 and
// 5 nearer 6, giving {0, 1} and {2, 3}. A single member leaves the second half empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTest,
    ::testing::Values(SplitCase{"two_members_any_distance", {5, 5}, {0}, {1}},
                      SplitCase{"two_nan_members", {kNaN, 1}, {0}, {1}},
                      SplitCase{"farthest_pair_seeds", {0, 1, 5, 6}, {0, 1}, {2, 3}},
                      SplitCase{"tie_goes_to_smaller_half", {0, 2, 4}, {0}, {1, 2}},
                      SplitCase{"all_equal_alternate", {3, 3, 3, 3, 3}, {0, 2, 4}, {1, 3}},
                      SplitCase{"first_farthest_pair_wins", {0, 10, 0, 10}, {0, 2}, {1, 3}},
                      SplitCase{"nan_member_by_tie_rule", {0, kNaN, 10, 1}, {0, 3}, {1, 2}},
                      SplitCase{"single_member", {7}, {0}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Split, HalvesMergeMembersInOrderAndKeepIds) {
    auto tree = entries_at({0, 1, 9, 10, 2});
    // The halves keep the members in the caller's order: 4 comes before 0 in the first half.
    const std::vector<std::uint64_t> ids{4, 0, 3, 1, 2};  // caller's order, not arena order
    const auto [first, second] = CFTreeAccess::split_node(tree, ids, true);
    EXPECT_EQ(first.children, (std::vector<std::uint64_t>{4, 0, 1}));
    EXPECT_EQ(second.children, (std::vector<std::uint64_t>{3, 2}));
    VII expected = VII::make(1);
    // The members are merged in the first half's order, so bit equality also checks the order of
    // the merges.
    for (std::uint64_t id : {4u, 0u, 1u}) expected.merge(tree.leaf_entries[id]);
    EXPECT_TRUE(same_bits(first.cf.mean[0], expected.mean[0]));
    EXPECT_TRUE(same_bits(first.cf.ssd, expected.ssd));
}

TEST(Split, BadIndexIsAFault) {
    const auto tree = entries_at({0, 1});
    // Index 5 lies past the two entries, and the fault comes with either value of the flag.
    const std::vector<std::uint64_t> ids{0, 5};
    EXPECT_THROW(CFTreeAccess::split_node(tree, ids, true), InternalFault);
    EXPECT_THROW(CFTreeAccess::split_node(tree, ids, false), InternalFault);
}

}  // namespace
}  // namespace orvanum::testing

// Tree invariants on random data: the tree well formed after every insert, the leaf limit, the root
// against a two-pass reference.
#include <cmath>
#include <vector>

#include "test_support.hpp"

namespace orvanum::testing {
namespace {

template <class CF>
class TreePropertyTest : public ::testing::Test {};
TYPED_TEST_SUITE(TreePropertyTest, FeatureTypes);

struct Shape {
    std::uint64_t dim;
    std::uint64_t capacity;
    std::uint64_t max_leaves;
    double threshold;
    double offset;
};

TYPED_TEST(TreePropertyTest, RandomInsertionsKeepInvariants) {
    const std::vector<Shape> shapes{{3, 4, 20, 0.0, 0.0},   {2, 3, 8, 0.5, 1e8}, {9, 32, 50, 0.0, 0.0},
                                    {17, 5, 30, 1.0, 1e8}, {1, 2, 5, -1.0, 0.0}};
    std::uint32_t seed = 11;
    for (const Shape& s : shapes) {
        SCOPED_TRACE(::testing::Message() << "dim " << s.dim << " capacity " << s.capacity << " offset " << s.offset);
        const auto points = random_points(400, s.dim, s.offset, seed++);
        EuclideanTree<TypeParam> tree(s.dim, s.capacity, s.max_leaves, s.threshold);
        double last_threshold = s.threshold;
        for (std::size_t i = 0; i < points.size(); ++i) {
            tree.insert(points[i]);
            ASSERT_TRUE(well_formed(tree)) << "after point " << i;
            ASSERT_LE(tree.leaf_entries.size(), s.max_leaves);
            ASSERT_GE(tree.threshold, last_threshold);
            last_threshold = tree.threshold;
        }
        std::uint64_t total = 0;
        for (const auto& e : tree.leaf_entries) total += e.n;
        EXPECT_EQ(total, points.size());

        const Reference ref = two_pass(points, s.dim);
        const auto& root = tree.nodes[tree.root].cf;
        EXPECT_EQ(root.n, ref.n);
        for (std::uint64_t k = 0; k < s.dim; ++k) EXPECT_NEAR(root.mean[k], ref.mean[k], 1e-12 * (1.0 + s.offset));
        // Far from the origin the stable updates keep the deviations exact to many digits.
        EXPECT_NEAR(root.total_ssd(), ref.ssd, 1e-9 * ref.ssd);
        EXPECT_GT(tree.rebuild_count, 0u);
    }
}

}  // namespace
}  // namespace orvanum::testing

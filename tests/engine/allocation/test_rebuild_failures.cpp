// Rebuilds ended part-way, in a binary of their own whose global allocator counts the live blocks.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include "test_support.hpp"

namespace {

// Every block allocated through operator new in this binary, less those given back.
std::int64_t g_live_blocks = 0;

}  // namespace

// Out of line, so that the compiler does not pair a delete expression with the free inside.
[[gnu::noinline]] void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    ++g_live_blocks;
    return p;
}

[[gnu::noinline]] void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    --g_live_blocks;
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

namespace orvanum::testing {
namespace {

using P = std::vector<double>;

template <class CF>
class RebuildFailureTest : public ::testing::Test {};
TYPED_TEST_SUITE(RebuildFailureTest, FeatureTypes);

struct StopRequested {};

// A hook that asks the rebuild to stop at its nth call.
struct StopAt {
    std::uint64_t n;
    std::uint64_t calls = 0;
    static void call(void* context) {
        auto* s = static_cast<StopAt*>(context);
        if (++s->calls == s->n) throw StopRequested{};
    }
};

// A tree one point below a rebuild that takes one long pass over a few levels of nodes.
template <class CF>
EuclideanTree<CF> tree_below_its_limit(std::uint64_t limit) {
    EuclideanTree<CF> tree(3, 4, limit, 0.0);
    for (const auto& p : random_points(limit, 3, 0.0, 5)) tree.insert(p);
    return tree;
}

// A stop request may come at any stop point of a rebuild. Whichever it is, the insertion ends with the
// hook's exception, and the tree, discarded, gives back every block it held.
TYPED_TEST(RebuildFailureTest, StopAtAnyPointLeavesNothingBehind) {
    constexpr std::uint64_t kLimit = 2000;
    std::uint64_t stops = 0;
    std::uint64_t passes = 0;
    // Made once before counting: the per-thread buffers that live on after the first tree.
    tree_below_its_limit<TypeParam>(kLimit).insert(P{50.0, 50.0, 50.0});
    for (std::uint64_t n = 1;; ++n) {
        const std::int64_t live_before = g_live_blocks;
        bool stopped = false;
        {
            EuclideanTree<TypeParam> tree = tree_below_its_limit<TypeParam>(kLimit);
            StopAt hook{n};
            tree.stop_hook = {&StopAt::call, &hook};
            try {
                tree.insert(P{50.0, 50.0, 50.0});
            } catch (const StopRequested&) {
                stopped = true;
            }
            if (!stopped) passes = tree.rebuild_count;
        }
        EXPECT_EQ(g_live_blocks, live_before) << "stopped at call " << n;
        if (!stopped) break;
        stops += 1;
    }
    // Stops inside the passes, not only at their starts.
    EXPECT_GT(stops, passes);
    EXPECT_GE(passes, 1u);
}

}  // namespace
}  // namespace orvanum::testing

// Rebuilds ended part-way, in a binary of their own whose global allocator counts the live blocks and
// fails one allocation on request.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

// Every block allocated through operator new in this binary, less those given back.
std::int64_t g_live_blocks = 0;
// When positive, counts the allocations down; the one that brings it to zero fails.
std::int64_t g_failure_countdown = 0;
// Called, when set, just before the requested failure, to note the state of what is under test.
void (*g_before_failure)(void*) = nullptr;
void* g_before_failure_context = nullptr;

}  // namespace

// Out of line, so that the compiler does not pair a delete expression with the free inside.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (g_failure_countdown > 0 && --g_failure_countdown == 0) {
        if (g_before_failure != nullptr) g_before_failure(g_before_failure_context);
        throw std::bad_alloc();
    }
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

// The state of a tree at the moment its rebuild was ended.
enum class State {
    whole,        // every entry in place, every point counted: nothing moved yet
    reinserting,  // a well-formed partial tree, the rest of the entries held by the rebuild
    moving,       // entries half moved out, or arenas that no longer fit together
};

// Reads the tree without allocating: it runs inside operator new.
template <class Tree>
State state_of(const Tree& tree, std::uint64_t points, std::size_t entries) {
    std::uint64_t counted = 0;
    for (const auto& e : tree.leaf_entries) {
        // A feature moved out leaves an empty mean behind.
        if (e.mean.size() != tree.dim) return State::moving;
        counted += e.n;
    }
    if (tree.root >= tree.nodes.size()) return State::moving;
    for (const auto& node : tree.nodes) {
        const std::size_t arena = node.is_leaf ? tree.leaf_entries.size() : tree.nodes.size();
        for (const std::uint64_t c : node.children) {
            if (c >= arena) return State::moving;
        }
    }
    if (counted == points && tree.leaf_entries.size() == entries) return State::whole;
    return State::reinserting;
}

// Everything of a tree that a rebuild may change.
template <class Tree>
struct Snapshot {
    std::uint64_t rebuild_count, root, threshold_bits;
    std::vector<std::pair<std::vector<std::uint64_t>, std::uint64_t>> nodes;  // children, count
    std::vector<std::pair<std::vector<double>, std::uint64_t>> entries;       // mean, count

    explicit Snapshot(const Tree& t) : rebuild_count(t.rebuild_count), root(t.root), threshold_bits(bits(t.threshold)) {
        for (const auto& n : t.nodes) nodes.emplace_back(n.children, n.cf.n);
        for (const auto& e : t.leaf_entries) entries.emplace_back(e.mean, e.n);
    }
    bool operator==(const Snapshot&) const = default;
};

// Every entry held by exactly one leaf below the root, and the root counting every point.
template <class Tree>
::testing::AssertionResult consistent(const Tree& tree, std::uint64_t points) {
    std::vector<int> held(tree.leaf_entries.size(), 0);
    std::vector<std::uint64_t> pending{tree.root};
    while (!pending.empty()) {
        const auto& node = tree.nodes.at(pending.back());
        pending.pop_back();
        for (const std::uint64_t c : node.children) {
            if (node.is_leaf) {
                held.at(c) += 1;
            } else {
                pending.push_back(c);
            }
        }
    }
    std::uint64_t counted = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (held[i] != 1) return ::testing::AssertionFailure() << "entry " << i << " held " << held[i] << " times";
        counted += tree.leaf_entries[i].n;
    }
    if (counted != points || tree.nodes.at(tree.root).cf.n != points) {
        return ::testing::AssertionFailure() << counted << " points in the entries, "
                                             << tree.nodes.at(tree.root).cf.n << " at the root, " << points
                                             << " inserted";
    }
    return ::testing::AssertionSuccess();
}

struct StopRequested {};

// How a rebuild is ended: by the nth allocation from its start failing, or by its stop hook throwing
// at its nth call.
enum class Ending { allocation, stop };

// One rebuild, ended as asked. The stop hook's first call marks the rebuild's start: the tree is
// recorded there, before the allocations are counted.
template <class Tree>
struct EndedRebuild {
    Tree* tree;
    Ending ending;
    std::uint64_t n;
    std::uint64_t points;
    std::size_t entries;
    std::uint64_t calls = 0;
    std::optional<Snapshot<Tree>> before;
    std::optional<State> state;  // when it was ended

    static void note_state(void* self) {
        auto* r = static_cast<EndedRebuild*>(self);
        r->state = state_of(*r->tree, r->points, r->entries);
    }
    static void hook(void* self) {
        auto* r = static_cast<EndedRebuild*>(self);
        if (++r->calls == 1) {
            r->before.emplace(*r->tree);
            if (r->ending == Ending::allocation) {
                g_before_failure = &note_state;
                g_before_failure_context = r;
                g_failure_countdown = static_cast<std::int64_t>(r->n);
            }
        }
        if (r->ending == Ending::stop && r->calls == r->n) {
            note_state(r);
            throw StopRequested{};
        }
    }
};

void disarm() {
    g_failure_countdown = 0;
    g_before_failure = nullptr;
    g_before_failure_context = nullptr;
}

struct Case {
    const char* name;
    Ending ending;
    std::uint64_t capacity;
    std::uint64_t limit;  // the tree holds this many points, one entry each, before the one that rebuilds it
};

// Each case ends the rebuild at its first step, its second, and so on until it completes. After
// every ending the tree is whole (unchanged, every point counted, and usable: the next point goes in
// and rebuilds it) or was ended mid-rebuild, to be discarded: by a failed allocation only during the
// re-insertion, never while the entries move out; and, discarded, it gives back every block.
const Case kCases[] = {
    // The re-insertion into one roomy leaf allocates nothing: every failure is the pass's own.
    {"allocation_in_one_leaf", Ending::allocation, 64, 20},
    // Splits re-insert across levels, and after its first leaf the collection's walk holds more
    // pending nodes than any descent did.
    {"allocation_across_levels", Ending::allocation, 3, 30},
    {"stop_in_a_long_pass", Ending::stop, 4, 2000},
};

TYPED_TEST(RebuildFailureTest, EndedAtEachStepTheTreeIsWholeOrDiscarded) {
    using Tree = EuclideanTree<TypeParam>;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto points = random_points(c.limit + 2, 3, 0.0, 5);
        const auto make_tree = [&] {
            Tree tree(3, c.capacity, c.limit, 0.0);
            for (std::uint64_t i = 0; i < c.limit; ++i) tree.insert(points[i]);
            return tree;
        };
        // Made once before counting: the per-thread buffers that live on after the first tree.
        make_tree().insert(points[c.limit]);
        std::uint64_t whole = 0;
        std::uint64_t reinserting = 0;
        for (std::uint64_t n = 1;; ++n) {
            const std::int64_t live_before = g_live_blocks;
            bool ended = false;
            {
                Tree tree = make_tree();
                EndedRebuild<Tree> run{&tree, c.ending, n, c.limit + 1, c.limit + 1, 0, {}, {}};
                tree.stop_hook = {&EndedRebuild<Tree>::hook, &run};
                try {
                    tree.insert(points[c.limit]);
                } catch (const std::bad_alloc&) {
                } catch (const StopRequested&) {
                }
                disarm();
                ASSERT_TRUE(run.before) << "the rebuild never started";
                ended = run.state.has_value();
                // The tree says itself whether it may still be used.
                if (ended) {
                    EXPECT_EQ(tree.whole(), *run.state == State::whole) << "ended at step " << n;
                }
                if (ended && *run.state == State::whole) {
                    whole += 1;
                    EXPECT_TRUE(Snapshot<Tree>(tree) == *run.before) << "changed by an ending at step " << n;
                    tree.stop_hook = {};
                    tree.insert(points[c.limit + 1]);
                    EXPECT_TRUE(consistent(tree, c.limit + 2)) << "after an ending at step " << n;
                    EXPECT_LE(tree.leaf_entries.size(), c.limit);
                } else if (ended && *run.state == State::reinserting) {
                    reinserting += 1;
                } else if (ended && c.ending == Ending::allocation) {
                    // Only a stop request may come while the entries move out and the old nodes are freed.
                    ADD_FAILURE() << "ended at step " << n << " with its entries half moved or its arenas emptied";
                } else if (!ended) {
                    EXPECT_TRUE(consistent(tree, c.limit + 1));
                }
            }
            EXPECT_EQ(g_live_blocks, live_before) << "blocks kept after an ending at step " << n;
            if (!ended) break;
        }
        EXPECT_GE(whole, 1u);
        if (c.ending == Ending::allocation && c.capacity > c.limit) {
            EXPECT_EQ(reinserting, 0u);
        } else {
            EXPECT_GE(reinserting, 1u);
        }
    }
}

struct InsertCase {
    const char* name;
    std::uint64_t capacity;
    std::uint64_t limit;
    double threshold;
    std::uint64_t points;  // inserted before the one whose allocations fail
    std::uint64_t nodes_added;  // by that insertion, when it calls for no rebuild
    bool changes_part_way;  // some failure comes after the tree began to change
};

// Each case fails the first allocation of one insertion, then the second, and so on until the insertion
// completes. Every failure says what could not be had. One that leaves the tree whole left it as it
// was, or, when only the rebuild could not begin, as the insertion left it; the tree then takes the
// next point. One after the tree began to change says so, and the tree gives back every block. The
// node arena is left without room before the insertion, so that every split grows it: a split of a
// leaf alone, and of a root leaf, obtains all it needs before the tree changes.
const InsertCase kInsertCases[] = {
    {"absorbed", 4, 100, 1e9, 6, 0, false},
    {"new_entry_in_a_roomy_leaf", 64, 100, -1.0, 6, 0, false},
    {"first_entry_capacity_0", 0, 100, -1.0, 0, 0, false},
    {"first_entry_capacity_1", 1, 100, -1.0, 0, 0, false},
    {"leaf_split_below_a_parent_with_room", 3, 100, -1.0, 6, 1, false},
    // The root leaf splits and a new root lists its halves.
    {"root_leaf_split_capacity_0", 0, 100, -1.0, 1, 2, false},
    {"root_leaf_split_capacity_1", 1, 100, -1.0, 1, 2, false},
    {"root_leaf_split_capacity_3", 3, 100, -1.0, 3, 2, false},
    // Every inner node is full at a capacity of 0 or 1: each level splits and a new root is grown.
    {"splits_up_to_a_new_root_capacity_0", 0, 100, -1.0, 2, 3, true},
    {"splits_up_to_a_new_root_capacity_1", 1, 100, -1.0, 4, 5, true},
    {"rebuild", 3, 30, 0.0, 30, 0, true},
};

TYPED_TEST(RebuildFailureTest, AFailedAllocationInAnInsertIsNamedAndTheTreeSaysWhetherItIsWhole) {
    using Tree = EuclideanTree<TypeParam>;
    for (const InsertCase& c : kInsertCases) {
        SCOPED_TRACE(c.name);
        const auto points = random_points(c.points + 2, 3, 0.0, 5);
        const auto make_tree = [&](std::uint64_t limit) {
            Tree tree(3, c.capacity, limit, c.threshold);
            for (std::uint64_t i = 0; i < c.points; ++i) tree.insert(points[i]);
            // A move keeps every feature's storage, so the nodes' lists of means stay valid.
            tree.nodes.shrink_to_fit();
            EXPECT_EQ(tree.nodes.capacity(), tree.nodes.size());
            return tree;
        };
        // The tree after the point's insertion alone: what a rebuild that could not begin leaves.
        Tree inserted = make_tree(UINT64_MAX);
        const std::size_t nodes_before = inserted.nodes.size();
        inserted.insert(points[c.points]);
        if (c.limit > c.points) {
            EXPECT_EQ(inserted.nodes.size() - nodes_before, c.nodes_added);
        }
        const Snapshot<Tree> after_insertion(inserted);
        std::uint64_t whole = 0;
        std::uint64_t changing = 0;
        for (std::int64_t n = 1;; ++n) {
            const std::int64_t live_before = g_live_blocks;
            bool failed = false;
            {
                Tree tree = make_tree(c.limit);
                const Snapshot<Tree> before(tree);
                g_failure_countdown = n;
                try {
                    tree.insert(points[c.points]);
                } catch (const AllocationFailure& failure) {
                    failed = true;
                    EXPECT_EQ(std::string(failure.what()).rfind("could not allocate ", 0), 0u) << failure.what();
                } catch (const std::bad_alloc&) {
                    failed = true;
                    ADD_FAILURE() << "allocation " << n << " failed without saying what it was for";
                }
                disarm();
                if (failed && tree.whole()) {
                    whole += 1;
                    const Snapshot<Tree> now(tree);
                    const bool unchanged = now == before;
                    EXPECT_TRUE(unchanged || now == after_insertion) << "changed by failed allocation " << n;
                    tree.insert(points[c.points + 1]);
                    EXPECT_TRUE(consistent(tree, c.points + (unchanged ? 1 : 2))) << "after failed allocation " << n;
                } else if (failed) {
                    changing += 1;
                }
                if (!failed) {
                    EXPECT_TRUE(tree.whole());
                    EXPECT_TRUE(consistent(tree, c.points + 1));
                }
            }
            EXPECT_EQ(g_live_blocks, live_before) << "blocks kept after failed allocation " << n;
            if (!failed) break;
        }
        if (c.threshold < 1e9) {
            EXPECT_GE(whole, 1u);
        }
        if (c.changes_part_way) {
            EXPECT_GE(changing, 1u);
        } else {
            EXPECT_EQ(changing, 0u);
        }
    }
}

// A split grows the node arena before the tree changes, moving the nodes one by one with stop points:
// a stop request there puts them back, leaving the tree whole and as it was.
TYPED_TEST(RebuildFailureTest, AStopWhileTheNodeArenaGrowsPutsTheNodesBack) {
    using Tree = EuclideanTree<TypeParam>;
    // A capacity of 1 splits up to a new root at every new entry: 50 points make over 1024 nodes,
    // so that moving them reaches a stop point.
    const auto points = random_points(51, 3, 0.0, 5);
    Tree tree(3, 1, 100, -1.0);
    for (std::uint64_t i = 0; i < 50; ++i) tree.insert(points[i]);
    tree.nodes.shrink_to_fit();
    ASSERT_EQ(tree.nodes.capacity(), tree.nodes.size());
    ASSERT_GE(tree.nodes.size(), 1024u);
    const Snapshot<Tree> before(tree);
    // Only the growth leaves the first node moved out while the hook runs.
    tree.stop_hook = {[](void* context) {
                          if (static_cast<const Tree*>(context)->nodes[0].cf.mean.empty()) throw StopRequested{};
                      },
                      &tree};
    EXPECT_THROW(tree.insert(points[50]), StopRequested);
    tree.stop_hook = {};
    EXPECT_TRUE(tree.whole());
    EXPECT_TRUE(Snapshot<Tree>(tree) == before);
    tree.insert(points[50]);
    EXPECT_TRUE(consistent(tree, 51));
}

// A thread's first update of a VVV feature makes its buffer for the deviations, before the tree
// changes: a failure there names it and leaves the tree as it was.
TEST(UpdateBufferFailure, IsNamedAndLeavesTheTreeWhole) {
    using Tree = EuclideanTree<VVV>;
    Tree tree(4096, 32, 100, 1e300);
    tree.insert(P(4096, 0.0));
    const Snapshot<Tree> before(tree);
    const P point(4096, 1.0);
    std::string text;
    std::thread([&] {
        g_failure_countdown = 1;
        try {
            tree.insert(point);
        } catch (const AllocationFailure& failure) {
            text = failure.what();
        }
        disarm();
    }).join();
    EXPECT_EQ(text, "could not allocate 32768 bytes for the deviations of a cluster feature update");
    EXPECT_TRUE(tree.whole());
    EXPECT_TRUE(Snapshot<Tree>(tree) == before);
}

}  // namespace
}  // namespace orvanum::testing

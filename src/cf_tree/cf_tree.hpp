// The CF tree: node and entry arenas, construction, and the point-insertion entry that checks a point's length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cluster_feature/checked.hpp"
#include "cf_tree/items.hpp"
#include "cluster_feature/cluster_feature.hpp"
#include "distance/cf_distance.hpp"
#include "distance/vector_distance.hpp"

namespace orvanum {

// A point with fewer coordinates than the tree's dim; the tree is left untouched.
class PointDimensionMismatch : public std::invalid_argument {
public:
    PointDimensionMismatch(std::uint64_t dim, std::uint64_t len)
        : std::invalid_argument("point dimension mismatch: expected at least " + std::to_string(dim) + ", got " +
                                std::to_string(len)) {}
};

// A pass that merges nothing re-creates every entry it collected, so the limit is exceeded again at
// once. Without progress (max_leaves 0, a NaN threshold, capacity below 2, NaN coordinates, or a
// distance and an absorption measure that disagree so that a higher threshold merges nothing) that
// would repeat forever; a rebuild stops after this many merge-free passes in a row.
inline constexpr std::uint64_t kMaxStalledRebuildPasses = 64;

// Work between two calls of a tree's stop hook, counted in values the measures
// and merges read (about a nanosecond each, or less): a call is a counter test and at most a clock read,
// which this much work dwarfs, and a stop request is seen well within 100 ms of work. A step is
// counted as at least kMinWorkPerStep: a step takes some time however few values it reads, so
// a call comes at least every 1024 steps.
inline constexpr std::uint64_t kWorkPerStopCheck = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMinWorkPerStep = kWorkPerStopCheck / 1024;

namespace detail {

// The work of a x b values, each factor capped at kWorkPerStopCheck so that no product of sizes wraps.
inline std::uint64_t work_of(std::uint64_t a, std::uint64_t b) {
    return std::min(a, kWorkPerStopCheck) * std::min(b, kWorkPerStopCheck);
}

}  // namespace detail

// A rebuild gave up after kMaxStalledRebuildPasses passes in a row in which no entry merged. The
// tree is consistent and still counts every point, but holds more than max_leaves leaf entries. Its
// text is fixed and allocates nothing: a stall may come when memory is short, and a failure to make
// the exception would hide the stall behind a failed allocation.
class RebuildStalled : public std::exception {
public:
    const char* what() const noexcept override {
        return "rebuild stalled: no leaf entries merged in 64 consecutive passes";
    }
};
static_assert(kMaxStalledRebuildPasses == 64, "RebuildStalled's text names the number of passes");

// 1 + 2^-50: lifts the squared mean of the neighbour terms just above the values it came from.
// The name is fixed, so it keeps this spelling rather than the kCamelCase of the other constants.
inline constexpr double THRESHOLD_ESTIMATE_FACTOR = 0x1.0000000000004p+0;

template <CFModel CF>
struct CFNode {
    CF cf;
    // Positions in the node arena for an inner node, in the entry arena for a leaf; in order of arrival.
    std::vector<std::uint64_t> children;
    // The mean of each child, in the order of `children`, so that a search reads the candidates'
    // means without going through the arenas. The tree keeps it in step with `children`: a
    // feature's mean never moves while the feature lives (all arithmetic writes it in place, and a
    // move keeps its storage), so a pointer changes only when the slot of its child is overwritten.
    std::vector<const double*> means;
    bool is_leaf = true;

    static CFNode make(std::uint64_t dim, std::uint64_t capacity, bool is_leaf) {
        CFNode node{CF::make(dim), {}, {}, is_leaf};
        checked_reserve(node.children, capacity, "a node's child list");
        checked_reserve(node.means, capacity, "a node's list of means");
        return node;
    }
};

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
class CFTree {
public:
    using Feature = CF;
    using Distance = D;
    using Absorption = A;
    using Node = CFNode<CF>;

    // The searches evaluate the distance term of several candidates at once.
    static_assert(BatchedDistance<D, CF>, "the distance measure must be batched");
    // The nodes' lists of means point into features that the arenas hold: moving the arenas keeps
    // them, copying a tree would not, so a tree moves but is never copied.
    static_assert(std::is_nothrow_move_constructible_v<CF> && std::is_nothrow_move_constructible_v<Node>);
    // The node arena's growth moves its nodes back when it is stopped part-way.
    static_assert(std::is_nothrow_move_assignable_v<Node>);

    // Called, when set, at the points where a long build may be stopped, after every kWorkPerStopCheck
    // units of work: after an inserted point (and the rebuild it caused), inside a split (between the
    // rows of its pair values, while it assigns the members to the halves and while it makes them),
    // while the node arena grows, at the start of every rebuild pass, before the pass changes
    // anything, inside a pass (the estimate, the collection, the freeing of the old nodes, the
    // re-insertion), so that a caller can stop one long pass too, and while release() frees the tree.
    // It may throw to stop a long build; whole() then says whether the tree is still usable. One that
    // throws after a point leaves it whole, with the point in it; one inside the split of a leaf or
    // while the node arena grows (both come before the tree changes), or before the first rebuild
    // pass moved the entries, leaves it whole too; one inside a split of an inner node or later in a
    // rebuild leaves it mid-change, to be discarded (it still owns all its storage).
    struct StopHook {
        void (*call)(void* context) = nullptr;
        void* context = nullptr;
    };

    std::vector<Node> nodes;
    std::vector<CF> leaf_entries;
    std::uint64_t capacity;
    std::uint64_t dim;
    std::uint64_t max_leaves;
    std::uint64_t root = 0;
    // Compared directly with the absorption measure's value; stored as given, never validated.
    double threshold;
    std::uint64_t rebuild_count = 0;
    StopHook stop_hook;

    // Room for `reserved_entries` leaf entries is made at once, only to spare the arena its growth: a
    // caller that knows how many entries the tree can reach passes that, and the arena grows beyond
    // it as needed. The tree behaves the same whatever room it has; the leaf limit alone reserves
    // nothing, since a tree may never come near it.
    CFTree(std::uint64_t dim, std::uint64_t capacity, std::uint64_t max_leaves, double threshold,
           std::uint64_t reserved_entries = 0)
        : capacity(capacity), dim(dim), max_leaves(max_leaves), threshold(threshold) {
        checked_reserve(nodes, 1, "the tree's nodes");
        nodes.push_back(Node::make(dim, capacity, true));
        checked_reserve(leaf_entries, reserved_entries, "the leaf entries");
    }
    CFTree(CFTree&&) = default;
    CFTree& operator=(CFTree&&) = default;
    CFTree(const CFTree&) = delete;
    CFTree& operator=(const CFTree&) = delete;

    // Inserts a point of at least dim values; only the first dim take part.
    void insert(std::span<const double> point) {
        if (point.size() < dim) throw PointDimensionMismatch(dim, point.size());
        insert_unchecked(point);
    }

    // Inline, as a build's row loop calls it for every row.
    [[gnu::always_inline]] void insert_unchecked(std::span<const double> point);
    void rebuild_tree();

    // False once a call failed part-way through changing the tree: it may then be inconsistent and
    // must be discarded. A failure that leaves the tree whole left it exactly as it was before the
    // call, except in two cases. A stop request at the stop point that ends an insertion leaves the
    // tree with the point in it, and with the rebuild the point caused. A rebuild that could not
    // begin (a failed allocation, or the stop hook, at the start of its first pass) leaves the tree
    // as the point's insertion left it, counting that point too and one leaf entry above max_leaves
    // until the next point rebuilds it. A fault (InternalFault) means a broken invariant: such a tree
    // is not to be used, whatever this says.
    bool whole() const noexcept { return !changing_; }

    // Frees every node and entry, one by one with stop points, as a large tree takes a while to free;
    // the tree is then no longer whole. A stop request ends it early, the rest freed with the tree.
    void release();

private:
    // The steps below are the tree's own; tests reach them through CFTreeAccess.
    friend struct CFTreeAccess;

    std::pair<Node, Node> split_node(std::span<const std::uint64_t> ids, bool is_leaf) const;
    double estimate_threshold() const;
    // Inserts a whole feature as the rebuild does: one that is not absorbed becomes the new entry itself.
    void insert_entry(CF&& e);

    // Marks the tree as changing from begin() until done(); a failure in between leaves the mark set,
    // so that whole() reports it. Steps nest (a rebuild re-inserts entries), and only the outermost
    // clears the mark.
    class ChangeMark {
    public:
        explicit ChangeMark(bool& mark) : mark_(mark), was_(mark) {}
        void begin() { mark_ = true; }
        void done() { mark_ = was_; }

    private:
        bool& mark_;
        bool was_;
    };
    bool changing_ = false;

    struct RebuildPass {
        std::vector<CF> collected;
        std::uint64_t n_entries;
        bool merged = false;  // some re-inserted entry was absorbed
    };

    // Buffers kept with the tree and reused from call to call, so that the steady state allocates
    // nothing; each has one user. Only calls on one tree share them, and those never run at once.
    struct Scratch {
        std::vector<std::uint64_t> path;          // insert_item: the nodes from the root to the leaf
        std::uint64_t levels = 0;                 // insert_item: the levels of its descent
        std::uint64_t full_level_work = 0;        // insertion_work: its per-level figure at `capacity` entries, 0 until known
        std::vector<double> values;               // nearest_child: each candidate's value
        std::vector<std::uint64_t> members;       // overflow: the members of the node being split
        std::vector<const CF*> split_features;    // split_node: the members' features
        std::vector<const double*> split_means;   // split_node: the members' means
        UnfilledVector<double> pair_dist;         // split_node: the condensed matrix of pair values
        std::vector<unsigned char> to_first;      // split_node: the half each member joins
        std::vector<const CF*> estimate_features; // estimate_threshold: one leaf's entries
        std::vector<double> estimate_row;         // estimate_threshold: one entry's values to the later ones
        std::vector<std::uint64_t> nn_index;      // estimate_threshold: each entry's nearest neighbour
        std::vector<double> nn_dist;              // estimate_threshold: and its distance
        std::vector<std::uint64_t> walk;          // for_each_leaf_entry: the nodes still to visit
        std::uint64_t work_since_stop = 0;        // stop_point: work done since the stop hook was last called
    };
    mutable Scratch scratch_;

    template <class Item>
    void insert_item(const Item& item, CF* movable);
    template <class Item>
    void add_entry(std::vector<std::uint64_t>& path, CF entry, const Item* item);
    template <class Item>
    void overflow(std::vector<std::uint64_t>& path, CF entry, const Item* item);
    template <class Item>
    void descend(const Item& item, std::vector<std::uint64_t>& path) const;
    // The first nearest child of `node` to the item by the distance measure, and its value (NaN when
    // the node has one child, which is chosen without being measured).
    template <class Item>
    detail::Nearest nearest_child(const Node& node, const Item& item) const;
    // The values of measure M's cluster form between `first` and each of the n features, `first` first;
    // means[i] is features[i]'s mean. `means_hold_dim` says that every means[i] holds dim values, so
    // that the kernels may read them unchecked; without it, every value is evaluated by the measure's
    // own checked form.
    template <class M>
    void measure_from(const CF& first, const CF* const* features, const double* const* means, std::size_t n,
                      bool means_hold_dim, double* out) const;
    // The mean of a feature about to be listed in a node, checked to hold dim values.
    const double* listed_mean(const CF& child) const;
    // The feature of `parent`'s child at `position` of its list.
    const CF& child_feature(const Node& parent, std::size_t position) const;
    // Appends `child` (a position in the arena that `parent`'s kind lists) to `parent`'s children.
    void link_child(Node& parent, std::uint64_t child) const;
    // Points `parent`'s entry for `child` at that child's mean again, after the child's slot was overwritten.
    void relink_child(Node& parent, std::uint64_t child) const;
    template <class Visit>
    void for_each_leaf_entry(std::uint64_t node, Visit&& visit) const;
    void begin_rebuild_pass(std::vector<RebuildPass>& passes, ChangeMark& change);
    // Frees the node arena node by node, with stop points.
    void free_nodes();
    // Room for n nodes, the arena moved node by node with stop points when it must grow.
    void grow_nodes(std::uint64_t n);
    // A point where a rebuild may be stopped, after `work` more units of work (kWorkPerStopCheck):
    // calls the stop hook once enough work was done since its last call.
    void stop_point(std::uint64_t work) const;
    // Re-inserts one collected entry, then offers a stop point; true when the entry merged into one
    // already in the tree.
    bool reinsert(CF&& e);
    // Roughly the values the last insertion read, for its stop point; inline, as every row pays it.
    [[gnu::always_inline]] std::uint64_t insertion_work() const;
    // The values an update of one feature by another reads, at most: up to dim * dim (the co-deviations
    // of VVV).
    std::uint64_t update_work() const { return detail::work_of(dim, dim); }
};

// The one door to the tree's internal steps, for the engine tests: the split of a set of members,
// the threshold estimate, the walk that collects the leaf entries, the insertion of a whole feature
// (of a copy, as the rebuild inserts its own) without and with the re-insertion's stop point, the
// overflow handling and the linking of a tree put together by hand.
struct CFTreeAccess {
    template <class Tree>
    static auto split_node(const Tree& tree, std::span<const std::uint64_t> ids, bool is_leaf) {
        return tree.split_node(ids, is_leaf);
    }
    template <class Tree>
    static double estimate_threshold(const Tree& tree) {
        return tree.estimate_threshold();
    }
    template <class Tree, class Visit>
    static void for_each_leaf_entry(const Tree& tree, std::uint64_t node, Visit&& visit) {
        tree.for_each_leaf_entry(node, std::forward<Visit>(visit));
    }
    template <class Tree>
    static void insert_entry(Tree& tree, typename Tree::Feature e) {
        tree.insert_entry(std::move(e));
    }
    template <class Tree>
    static bool reinsert(Tree& tree, typename Tree::Feature e) {
        return tree.reinsert(std::move(e));
    }
    template <class Tree, class CF, class Item>
    static void overflow(Tree& tree, std::vector<std::uint64_t>& path, CF entry, const Item& item) {
        tree.overflow(path, std::move(entry), &item);
    }
    // Lists every node's children again, with their means, after a test has set a tree's nodes and
    // entries by hand.
    template <class Tree>
    static void link_all_children(Tree& tree) {
        for (auto& node : tree.nodes) {
            std::vector<std::uint64_t> children = std::move(node.children);
            node.children.clear();
            node.means.clear();
            for (const std::uint64_t c : children) tree.link_child(node, c);
        }
    }
};

}  // namespace orvanum

#include "cf_tree/insert.hpp"
#include "cf_tree/rebuild.hpp"
#include "cf_tree/split.hpp"

// The CF tree: node and entry arenas, construction, and the point-insertion entry that checks a point's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cluster_feature/checked.hpp"
#include "cluster_feature/cluster_feature.hpp"
#include "distance/cf_distance.hpp"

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

// Work between two calls of a tree's stop hook inside a rebuild pass, counted in values the measures
// and merges read (about a nanosecond each, or less): a call is a counter test and at most a clock read,
// which this much work dwarfs, and a stop request is seen well within 100 ms of work. A step is
// counted as at least kMinWorkPerStep: a step takes some time however few values it reads, so
// a call comes at least every 1024 steps.
inline constexpr std::uint64_t kWorkPerStopCheck = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMinWorkPerStep = kWorkPerStopCheck / 1024;

// A rebuild gave up after kMaxStalledRebuildPasses passes in a row in which no entry merged. The
// tree is consistent and still counts every point, but holds more than max_leaves leaf entries.
class RebuildStalled : public std::runtime_error {
public:
    RebuildStalled()
        : std::runtime_error("rebuild stalled: no leaf entries merged in " + std::to_string(kMaxStalledRebuildPasses) +
                             " consecutive passes") {}
};

// 1 + 2^-50: lifts the squared mean of the neighbour terms just above the values it came from.
// The name is fixed, so it keeps this spelling rather than the kCamelCase of the other constants.
inline constexpr double THRESHOLD_ESTIMATE_FACTOR = 0x1.0000000000004p+0;

template <CFModel CF>
struct CFNode {
    CF cf;
    // Positions in the node arena for an inner node, in the entry arena for a leaf; in order of arrival.
    std::vector<std::uint64_t> children;
    bool is_leaf = true;

    static CFNode make(std::uint64_t dim, std::uint64_t capacity, bool is_leaf) {
        CFNode node{CF::make(dim), {}, is_leaf};
        checked_reserve(node.children, capacity, "a node's child list");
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

    // Called, when set, at the points where a rebuild may be stopped: at the start of every pass,
    // before the pass changes anything, and inside a pass after every kWorkPerStopCheck units of its
    // work (the estimate, the collection, the freeing of the old nodes, the re-insertion), so that a
    // caller can stop one long pass too. It
    // may throw to stop a long build. One that throws before the first pass moved the entries (at its
    // start or in its estimate) leaves the tree as it was; anywhere later the tree is left mid-rebuild,
    // without the entries not yet re-inserted, and must be discarded (it still owns all its storage).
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
        nodes.reserve(1);
        nodes.push_back(Node::make(dim, capacity, true));
        checked_reserve(leaf_entries, reserved_entries, "the leaf entries");
    }

    // Inserts a point of at least dim values; only the first dim take part.
    void insert(std::span<const double> point) {
        if (point.size() < dim) throw PointDimensionMismatch(dim, point.size());
        insert_unchecked(point);
    }

    void insert_unchecked(std::span<const double> point);
    void rebuild_tree();

private:
    // The steps below are the tree's own; tests reach them through CFTreeAccess.
    friend struct CFTreeAccess;

    std::pair<Node, Node> split_node(std::span<const std::uint64_t> ids, bool is_leaf) const;
    double estimate_threshold() const;
    void collect_leaf_entries_from_node(std::uint64_t node, std::vector<CF>& out) const;
    // Inserts a whole feature as the rebuild does; an rvalue becomes the new entry itself when it is
    // not absorbed.
    void insert_entry(const CF& e);
    void insert_entry(CF&& e);

    // Shared by point and cluster-feature insertion: the item is a point or a whole feature.
    template <class Item>
    void handle_node_overflow(std::vector<std::uint64_t>& path, CF entry, const Item& item);

    struct RebuildPass {
        std::vector<CF> collected;
        std::uint64_t n_entries;
        bool merged = false;  // some re-inserted entry was absorbed
    };

    // Buffers of the searches, the split and the estimate, kept with the tree and reused from call to
    // call so that the steady state allocates nothing. Only calls on one tree share them, and those
    // never run at the same time.
    struct Scratch {
        std::vector<std::uint64_t> path;
        std::vector<std::uint64_t> members;
        std::vector<const CF*> features;
        std::vector<const double*> means;
        std::vector<double> values;
        std::vector<double> pair_dist;
        std::vector<std::uint64_t> nn_index;
        std::vector<double> nn_dist;
        std::vector<unsigned char> to_first;
        // The rebuild's: work done since the stop hook was last called.
        std::uint64_t work_since_stop = 0;
    };
    mutable Scratch scratch_;

    template <class Item>
    void insert_item(const Item& item, CF* movable);
    template <class Item>
    void overflow(std::vector<std::uint64_t>& path, CF entry, const Item& given, bool entry_is_item);
    template <class Item>
    void descend(const Item& item, std::vector<std::uint64_t>& path) const;
    template <class Item>
    std::uint64_t nearest_entry(const Node& leaf, const Item& item, double& value) const;
    // The values of measure M between each of the n features feature(0), ... and the item (point or
    // feature), the feature first, into out.
    template <class M, class Item, class Get>
    void measure_to_item(std::size_t n, Get&& feature, const Item& item, double* out) const;
    // The values of measure M between the item and the features that `children` name in `arena`
    // (feature(arena[c]) for each child c, every position checked), into scratch_.values.
    template <class M, class Item, class T, class Project>
    void measure_children(const std::vector<std::uint64_t>& children, std::span<const T> arena, Project feature,
                          const Item& item) const;
    // The values of measure M's cluster form between `first` and each of the n features, `first` first.
    template <class M>
    void measure_from(const CF& first, const CF* const* features, std::size_t n, double* out) const;
    template <class Visit>
    void for_each_leaf_entry(std::uint64_t node, Visit&& visit) const;
    void begin_rebuild_pass(std::vector<RebuildPass>& passes);
    // A point where a rebuild may be stopped, after `work` more units of work (kWorkPerStopCheck):
    // calls the stop hook once enough work was done since its last call.
    void stop_point(std::uint64_t work) const;
    // Re-inserts one collected entry, then offers a stop point; true when the entry merged into one
    // already in the tree.
    bool reinsert(CF&& e);
};

// The one door to the tree's internal steps, for the engine tests: the split of a set of members,
// the threshold estimate, the collection of leaf entries, the insertion of a whole feature and the
// overflow handling.
struct CFTreeAccess {
    template <class Tree>
    static auto split_node(const Tree& tree, std::span<const std::uint64_t> ids, bool is_leaf) {
        return tree.split_node(ids, is_leaf);
    }
    template <class Tree>
    static double estimate_threshold(const Tree& tree) {
        return tree.estimate_threshold();
    }
    template <class Tree, class CF>
    static void collect_leaf_entries_from_node(const Tree& tree, std::uint64_t node, std::vector<CF>& out) {
        tree.collect_leaf_entries_from_node(node, out);
    }
    template <class Tree, class CF>
    static void insert_entry(Tree& tree, CF&& e) {
        tree.insert_entry(std::forward<CF>(e));
    }
    template <class Tree, class CF, class Item>
    static void handle_node_overflow(Tree& tree, std::vector<std::uint64_t>& path, CF entry, const Item& item) {
        tree.handle_node_overflow(path, std::move(entry), item);
    }
};

}  // namespace orvanum

#include "cf_tree/insert.hpp"
#include "cf_tree/rebuild.hpp"
#include "cf_tree/split.hpp"

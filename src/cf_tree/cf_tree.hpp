// The CF tree: node and entry arenas, construction, and the point-insertion entry that checks a point's length.
#pragma once

#include <cstdint>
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
// once. Without progress (max_leaves 0, a NaN threshold, capacity below 2, NaN coordinates) that
// would repeat forever; a rebuild stops after this many merge-free passes in a row.
inline constexpr std::uint64_t kMaxStalledRebuildPasses = 64;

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
        checked_reserve(node.children, capacity);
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

    std::vector<Node> nodes;
    std::vector<CF> leaf_entries;
    std::uint64_t capacity;
    std::uint64_t dim;
    std::uint64_t max_leaves;
    std::uint64_t root = 0;
    // Compared directly with the absorption measure's value; stored as given, never validated.
    double threshold;
    std::uint64_t rebuild_count = 0;

    CFTree(std::uint64_t dim, std::uint64_t capacity, std::uint64_t max_leaves, double threshold)
        : capacity(capacity), dim(dim), max_leaves(max_leaves), threshold(threshold) {
        nodes.reserve(1);
        nodes.push_back(Node::make(dim, capacity, true));
        checked_reserve(leaf_entries, max_leaves);
    }

    // Inserts a point of at least dim values; only the first dim take part.
    void insert(std::span<const double> point) {
        if (point.size() < dim) throw PointDimensionMismatch(dim, point.size());
        insert_unchecked(point);
    }

    void insert_unchecked(std::span<const double> point);
    std::pair<Node, Node> split_node(std::span<const std::uint64_t> ids, bool is_leaf) const;
    void rebuild_tree();
    double estimate_threshold() const;
    void collect_leaf_entries_from_node(std::uint64_t node, std::vector<CF>& out) const;
    void insert_entry(const CF& e);

    // Shared by point and cluster-feature insertion: the item is a point or a whole feature.
    template <class Item>
    void handle_node_overflow(std::vector<std::uint64_t>& path, CF entry, const Item& item);

private:
    struct RebuildPass {
        std::vector<CF> collected;
        std::uint64_t n_entries;
        bool merged = false;  // some re-inserted entry was absorbed
    };

    template <class Item>
    void insert_item(const Item& item);
    template <class Item>
    std::vector<std::uint64_t> descend(const Item& item) const;
    template <class Item>
    std::uint64_t nearest_entry(const Node& leaf, const Item& item) const;
    void begin_rebuild_pass(std::vector<RebuildPass>& passes);
};

}  // namespace orvanum

#include "cf_tree/insert.hpp"
#include "cf_tree/rebuild.hpp"
#include "cf_tree/split.hpp"

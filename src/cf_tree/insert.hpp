// Insertion of points and of whole cluster features: descent, nearest entry, absorption, overflow.
// An implementation header of the tree, included by cf_tree/cf_tree.hpp, which it includes in turn, so
// that either can come first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "cf_tree/cf_tree.hpp"

namespace orvanum {

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
const CF& CFTree<CF, D, A>::child_feature(const Node& parent, std::size_t position) const {
    const std::uint64_t c = parent.children[position];
    return parent.is_leaf ? checked_at(leaf_entries, c) : checked_at(nodes, c).cf;
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
const double* CFTree<CF, D, A>::listed_mean(const CF& child) const {
    // Every listed mean holds dim values, so the searches read them unchecked.
    if (child.mean.size() < dim) [[unlikely]] detail::distance_length_fault(child.mean.size(), dim, dim);
    return child.mean.data();
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
void CFTree<CF, D, A>::link_child(Node& parent, std::uint64_t child) const {
    const double* mean = listed_mean(parent.is_leaf ? checked_at(leaf_entries, child) : checked_at(nodes, child).cf);
    checked_grow(parent.children, parent.children.size() + 1, "a node's child list");
    parent.children.push_back(child);
    try {
        checked_grow(parent.means, parent.means.size() + 1, "a node's list of means");
        parent.means.push_back(mean);
    } catch (...) {
        parent.children.pop_back();
        throw;
    }
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
void CFTree<CF, D, A>::relink_child(Node& parent, std::uint64_t child) const {
    const double* mean = listed_mean(checked_at(nodes, child).cf);
    for (std::size_t i = 0; i < parent.children.size(); ++i) {
        if (parent.children[i] == child) {
            checked_at(parent.means, i) = mean;
            return;
        }
    }
    internal_fault(fault_text::kUnlistedChild);
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
template <class M>
void CFTree<CF, D, A>::measure_from(const CF& first, const CF* const* features, const double* const* means,
                                    std::size_t n, bool means_hold_dim, double* out) const {
    if (means_hold_dim && first.mean.size() >= dim) [[likely]] {
        // `first` is the first operand of every subtraction, as in the cluster form itself.
        vector_distances<M::kSquaredKernel, true>(means, n, first.mean.data(), dim, out);
        if constexpr (!MeansOnlyDistance<M, CF>) {
            for (std::size_t i = 0; i < n; ++i) out[i] = M::cf_value(first, *features[i], KnownDistance{out[i]});
        }
        return;
    }
    // A vector shorter than dim is a fault, raised here by the measure itself at the point of the
    // evaluation order where it would be raised.
    for (std::size_t i = 0; i < n; ++i) out[i] = M::sq_dist_cf(first, *features[i], dim);
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
template <class Item>
detail::Nearest CFTree<CF, D, A>::nearest_child(const Node& node, const Item& item) const {
    const std::size_t m = node.children.size();
    if (node.means.size() != m) [[unlikely]] detail::means_fault(node.means.size(), m);
    if (m == 0) [[unlikely]] index_fault(0, 0);
    if (m == 1) return {0, std::numeric_limits<double>::quiet_NaN()};
    const std::span<const double> v = detail::item_vector<CF>(item);
    // Every listed mean holds dim values; when the item's vector does too, the kernels read them unchecked.
    const bool full = v.size() >= dim;
    if constexpr (MeansOnlyDistance<D, CF>) {
        if (full) [[likely]] return first_nearest<D::kSquaredKernel>(node.means.data(), m, v.data(), dim);
    }
    detail::fit(scratch_.values, m, "the values of a search");
    double* values = scratch_.values.data();
    if (!MeansOnlyDistance<D, CF> && full) [[likely]] {
        vector_distances<D::kSquaredKernel>(node.means.data(), m, v.data(), dim, values);
        for (std::size_t i = 0; i < m; ++i) values[i] = detail::finish<D>(child_feature(node, i), item, values[i]);
    } else {
        // A feature item shorter than dim is a fault, raised by the measure itself at the point of the
        // evaluation order where it would be raised.
        for (std::size_t i = 0; i < m; ++i) values[i] = detail::measure<D>(child_feature(node, i), item, dim);
    }
    return detail::first_minimum(m, [values](std::size_t i) { return values[i]; });
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
template <class Item>
void CFTree<CF, D, A>::descend(const Item& item, std::vector<std::uint64_t>& path) const {
    path.clear();
    std::uint64_t node = root;
    for (;;) {
        checked_grow(path, path.size() + 1, "the path through the tree");
        path.push_back(node);
        const Node& current = checked_at(nodes, node);
        if (current.is_leaf) return;
        node = current.children[nearest_child(current, item).index];
    }
}

// A feature item passed with `movable` set is that same feature, and becomes the new entry itself
// instead of a copy; once moved it is reached only as that entry.
template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
template <class Item>
void CFTree<CF, D, A>::insert_item(const Item& item, CF* movable) {
    // Everything the updates below need is obtained first: they allocate nothing once the tree changes.
    detail::prepare_updates<CF>(dim);
    std::vector<std::uint64_t>& path = scratch_.path;
    descend(item, path);
    scratch_.levels = path.size();
    const Node& leaf = checked_at(nodes, path.back());

    // Only the root of an empty tree is a leaf without entries: it takes the item untested.
    if (!leaf.children.empty()) {
        const detail::Nearest nearest = nearest_child(leaf, item);
        const CF& chosen = checked_at(leaf_entries, leaf.children[nearest.index]);
        // The absorption value is that of A, which is the nearest search's own value when A is D and the
        // search evaluated it: the same function of the same operands gives the same bits. An ordered
        // comparison: a NaN value or a NaN threshold never absorbs.
        double value;
        if constexpr (std::is_same_v<A, D>) {
            value = leaf.children.size() > 1 ? nearest.value : detail::measure<A>(chosen, item, dim);
        } else {
            value = detail::measure<A>(chosen, item, dim);
        }
        if (value <= threshold) {
            ChangeMark change(changing_);
            change.begin();
            detail::absorb(leaf_entries[leaf.children[nearest.index]], item);
            for (const std::uint64_t p : path) detail::absorb(checked_at(nodes, p).cf, item);
            change.done();
            return;
        }
    }

    // An exact copy of a feature of the tree's shape is the feature itself; any other shape goes
    // through the copy, which raises the fault.
    if constexpr (detail::is_feature_item<CF, Item>) {
        if (movable != nullptr && movable->has_shape(dim)) {
            add_entry<Item>(path, std::move(*movable), nullptr);
            return;
        }
    }
    add_entry(path, detail::entry_from<CF>(item, dim), &item);
}

// `item` is what the entry was made from; null when the entry is the item itself, moved in, and then
// the appended entry stands for it.
template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
template <class Item>
void CFTree<CF, D, A>::add_entry(std::vector<std::uint64_t>& path, CF entry, const Item* item) {
    Node& leaf = checked_at(nodes, path.back());
    if (!leaf.children.empty() && leaf.children.size() >= capacity) {
        overflow(path, std::move(entry), item);
        return;
    }
    // Until the entry is linked a failure takes it out again, leaving the tree as it was.
    const std::uint64_t k = leaf_entries.size();
    checked_grow(leaf_entries, k + 1, "the leaf entries");
    leaf_entries.push_back(std::move(entry));
    try {
        link_child(leaf, k);
    } catch (...) {
        leaf_entries.pop_back();
        throw;
    }
    ChangeMark change(changing_);
    change.begin();
    const Item& joined = detail::item_or(item, leaf_entries[k]);
    for (const std::uint64_t p : path) detail::absorb(checked_at(nodes, p).cf, joined);
    change.done();
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
template <class Item>
void CFTree<CF, D, A>::overflow(std::vector<std::uint64_t>& path, CF entry, const Item* given) {
    if (path.empty()) {
        internal_fault(fault_text::kEmptyOverflowPath);
    }
    std::uint64_t replaced = path.back();
    path.pop_back();
    // The full ancestors next to the leaf split with it, each adding a node; when they reach up to
    // the root, a new root is added too. The splits below meet these nodes in the same order and
    // with the same number of children, so they reach the root exactly when root_splits says.
    std::uint64_t full_ancestors = 0;
    while (full_ancestors < path.size() &&
           checked_at(nodes, path[path.size() - 1 - full_ancestors]).children.size() >= capacity) {
        ++full_ancestors;
    }
    const bool root_splits = full_ancestors == path.size();

    // The new entry is appended before the split and is the split's last member. The leaf's split,
    // the room in the node arena for every node the step adds and the new root's node are obtained
    // before the tree changes: a failure there takes the entry out again, leaving the tree as it was.
    // Once the leaf is replaced only the splits of full ancestors allocate.
    const std::uint64_t k = leaf_entries.size();
    checked_grow(leaf_entries, k + 1, "the leaf entries");
    leaf_entries.push_back(std::move(entry));
    std::vector<std::uint64_t>& members = scratch_.members;
    std::pair<Node, Node> halves;
    std::optional<Node> new_root;
    try {
        const std::vector<std::uint64_t>& leaf_children = checked_at(nodes, replaced).children;
        checked_grow(members, leaf_children.size() + 1, "the members of a split");
        members.assign(leaf_children.begin(), leaf_children.end());
        members.push_back(k);
        halves = split_node(members, true);
        grow_nodes(nodes.size() + 1 + full_ancestors + (root_splits ? 1 : 0));
        // The new root always lists exactly two children, whatever the capacity.
        if (root_splits) new_root.emplace(Node::make(dim, std::max<std::uint64_t>(capacity, 2), false));
    } catch (...) {
        leaf_entries.pop_back();
        throw;
    }
    // Nothing below appends to the entry arena, so the reference stays valid.
    const Item& item = detail::item_or(given, leaf_entries[k]);
    auto& [first, pending] = halves;
    ChangeMark change(changing_);
    change.begin();
    nodes[replaced] = std::move(first);

    while (!path.empty()) {
        const std::uint64_t parent = path.back();
        path.pop_back();
        const std::uint64_t s = nodes.size();
        nodes.push_back(std::move(pending));
        Node& p = checked_at(nodes, parent);
        // The overwritten child keeps its position in the parent, with its new mean.
        relink_child(p, replaced);
        if (p.children.size() < capacity) {
            // Only the first node up the path with room, and the nodes above it, absorb the item;
            // split nodes are rebuilt from their members instead.
            detail::absorb(p.cf, item);
            link_child(p, s);
            for (const std::uint64_t above : path) detail::absorb(checked_at(nodes, above).cf, item);
            change.done();
            return;
        }
        checked_grow(members, p.children.size() + 1, "the members of a split");
        members.assign(p.children.begin(), p.children.end());
        members.push_back(s);
        auto [first_half, second_half] = split_node(members, false);
        nodes[parent] = std::move(first_half);
        pending = std::move(second_half);
        replaced = parent;
    }

    // The root split: its slot holds the first half; the second half is appended, then the new
    // root, which lists the old root first.
    const std::uint64_t s = nodes.size();
    new_root->cf.merge(checked_at(nodes, root).cf);
    new_root->cf.merge(pending.cf);
    nodes.push_back(std::move(pending));
    link_child(*new_root, root);
    link_child(*new_root, s);
    root = s + 1;
    nodes.push_back(std::move(*new_root));
    change.done();
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
void CFTree<CF, D, A>::grow_nodes(std::uint64_t n) {
    if (n <= nodes.capacity()) [[likely]] return;
    // Moved node by node into storage grown as push_back would grow it, with stop points: moving a large
    // arena takes a while. A move keeps every feature's storage, so the lists of means stay valid.
    std::vector<Node> grown;
    checked_reserve(grown, std::max<std::uint64_t>(n, 2 * nodes.capacity()), "the tree's nodes");
    try {
        for (Node& node : nodes) {
            grown.push_back(std::move(node));
            stop_point(kMinWorkPerStep);
        }
    } catch (...) {
        // A stop request puts the nodes moved so far back: the arena is as it was.
        for (std::size_t i = 0; i < grown.size(); ++i) nodes[i] = std::move(grown[i]);
        throw;
    }
    nodes = std::move(grown);
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
inline void CFTree<CF, D, A>::insert_unchecked(std::span<const double> point) {
    insert_item(point, nullptr);
    const std::uint64_t work = insertion_work();
    // Made once per point, absorbed or not: the tree never keeps more than max_leaves entries.
    if (leaf_entries.size() > max_leaves) rebuild_tree();
    stop_point(work);
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
inline std::uint64_t CFTree<CF, D, A>::insertion_work() const {
    // On each level of the descent a search among up to `capacity` means of dim values, and an update
    // of a feature. A split adds its own stop points.
    // The per-level figure depends only on dim, capacity and min(capacity, entries): once the tree
    // holds `capacity` entries it is the same for every row, worked out once.
    const auto per_level = [this](std::uint64_t entries) {
        return std::max(detail::work_of(dim, entries) + update_work(), kMinWorkPerStep);
    };
    const std::uint64_t entries = leaf_entries.size();
    if (entries < capacity) [[unlikely]] return detail::work_of(scratch_.levels, per_level(entries));
    std::uint64_t& full = scratch_.full_level_work;
    if (full == 0) [[unlikely]] full = per_level(capacity);
    return detail::work_of(scratch_.levels, full);
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
void CFTree<CF, D, A>::insert_entry(CF&& e) {
    insert_item(e, &e);
}

}  // namespace orvanum

// Insertion of points and of whole cluster features: descent, nearest entry, absorption, overflow.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "cf_tree/cf_tree.hpp"

namespace orvanum {

namespace detail {

template <class CF, class Item>
inline constexpr bool is_feature_item = std::is_same_v<Item, CF>;

// The measure between a feature already in the tree and the item: the point form for a point,
// the cluster form for a feature.
template <class M, class CF, class Item>
double measure(const CF& in_tree, const Item& item, std::uint64_t dim) {
    if constexpr (is_feature_item<CF, Item>) {
        return M::sq_dist_cf(in_tree, item, dim);
    } else {
        return M::sq_dist_point(in_tree, item, dim);
    }
}

// A point is absorbed one at a time; a feature is merged whole.
template <class CF, class Item>
void absorb(CF& target, const Item& item) {
    if constexpr (is_feature_item<CF, Item>) {
        target.merge(item);
    } else {
        target.add_point(item);
    }
}

// The new leaf entry made from the item: a point's own feature, or an exact copy of a feature.
template <class CF, class Item>
CF entry_from(const Item& item, std::uint64_t dim) {
    if constexpr (is_feature_item<CF, Item>) {
        CF entry = CF::make(dim);
        entry.merge(item);
        return entry;
    } else {
        return CF::from_point(dim, item);
    }
}

}  // namespace detail

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
template <class Item>
std::vector<std::uint64_t> CFTree<CF, D, A>::descend(const Item& item) const {
    std::vector<std::uint64_t> path;
    path.reserve(8);
    std::uint64_t node = root;
    for (;;) {
        path.push_back(node);
        const Node& current = checked_at(nodes, node);
        if (current.is_leaf) return path;
        const std::vector<std::uint64_t>& children = current.children;
        std::uint64_t chosen = checked_at(children, 0);
        if (children.size() > 1) {
            // The first minimum wins: a later child replaces it only when strictly nearer, so a
            // tie or a NaN never does.
            double best = detail::measure<D>(checked_at(nodes, chosen).cf, item, dim);
            for (std::size_t i = 1; i < children.size(); ++i) {
                const double v = detail::measure<D>(checked_at(nodes, children[i]).cf, item, dim);
                if (v < best) {
                    chosen = children[i];
                    best = v;
                }
            }
        }
        node = chosen;
    }
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
template <class Item>
std::uint64_t CFTree<CF, D, A>::nearest_entry(const Node& leaf, const Item& item) const {
    const std::vector<std::uint64_t>& children = leaf.children;
    std::uint64_t chosen = checked_at(children, 0);
    if (children.size() > 1) {
        double best = detail::measure<D>(checked_at(leaf_entries, chosen), item, dim);
        for (std::size_t i = 1; i < children.size(); ++i) {
            const double v = detail::measure<D>(checked_at(leaf_entries, children[i]), item, dim);
            if (v < best) {
                chosen = children[i];
                best = v;
            }
        }
    }
    return chosen;
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
template <class Item>
void CFTree<CF, D, A>::insert_item(const Item& item) {
    std::vector<std::uint64_t> path = descend(item);
    const std::uint64_t leaf = path.back();
    const auto absorb_path = [&] {
        for (const std::uint64_t p : path) detail::absorb(checked_at(nodes, p).cf, item);
    };

    if (checked_at(nodes, leaf).children.empty()) {
        // Only the root of an empty tree is a leaf without entries: it takes the item untested.
        CF entry = detail::entry_from<CF>(item, dim);
        nodes[leaf].children.push_back(leaf_entries.size());
        leaf_entries.push_back(std::move(entry));
        absorb_path();
        return;
    }

    const std::uint64_t k = nearest_entry(nodes[leaf], item);
    // The absorption value is evaluated afresh, even when A is D. An ordered comparison: a NaN
    // value or a NaN threshold never absorbs.
    const double v = detail::measure<A>(checked_at(leaf_entries, k), item, dim);
    if (v <= threshold) {
        detail::absorb(leaf_entries[k], item);
        absorb_path();
        return;
    }

    CF entry = detail::entry_from<CF>(item, dim);
    if (nodes[leaf].children.size() < capacity) {
        nodes[leaf].children.push_back(leaf_entries.size());
        leaf_entries.push_back(std::move(entry));
        absorb_path();
        return;
    }
    handle_node_overflow(path, std::move(entry), item);
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
template <class Item>
void CFTree<CF, D, A>::handle_node_overflow(std::vector<std::uint64_t>& path, CF entry, const Item& item) {
    if (path.empty()) {
        internal_fault("internal error: entered unreachable code: path should never be empty during node overflow handling");
    }
    const std::uint64_t leaf = path.back();
    path.pop_back();

    // The new entry is appended before the split and is the split's last member.
    const std::uint64_t k = leaf_entries.size();
    leaf_entries.push_back(std::move(entry));
    std::vector<std::uint64_t> members = checked_at(nodes, leaf).children;
    members.push_back(k);
    auto [first, pending] = split_node(members, true);
    nodes[leaf] = std::move(first);

    while (!path.empty()) {
        const std::uint64_t parent = path.back();
        path.pop_back();
        const std::uint64_t s = nodes.size();
        nodes.push_back(std::move(pending));
        Node& p = checked_at(nodes, parent);
        if (p.children.size() < capacity) {
            // Only the first node up the path with room, and the nodes above it, absorb the item;
            // split nodes are rebuilt from their members instead.
            detail::absorb(p.cf, item);
            p.children.push_back(s);
            for (const std::uint64_t above : path) detail::absorb(checked_at(nodes, above).cf, item);
            return;
        }
        members = p.children;
        members.push_back(s);
        auto [first_half, second_half] = split_node(members, false);
        nodes[parent] = std::move(first_half);
        pending = std::move(second_half);
    }

    // The root split: its slot holds the first half; the second half is appended, then the new
    // root, which lists the old root first and always has exactly two children.
    const std::uint64_t s = nodes.size();
    Node new_root = Node::make(dim, capacity, false);
    new_root.children.push_back(root);
    new_root.children.push_back(s);
    new_root.cf.merge(checked_at(nodes, root).cf);
    new_root.cf.merge(pending.cf);
    nodes.push_back(std::move(pending));
    root = s + 1;
    nodes.push_back(std::move(new_root));
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
void CFTree<CF, D, A>::insert_unchecked(std::span<const double> point) {
    insert_item(point);
    // Made once per point, absorbed or not: the tree never keeps more than max_leaves entries.
    if (leaf_entries.size() > max_leaves) rebuild_tree();
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
void CFTree<CF, D, A>::insert_entry(const CF& e) {
    insert_item(e);
}

}  // namespace orvanum

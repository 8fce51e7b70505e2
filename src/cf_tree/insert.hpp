// Insertion of points and of whole cluster features: descent, nearest entry, absorption, overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "cf_tree/cf_tree.hpp"
#include "distance/vector_distance.hpp"

namespace orvanum {

namespace detail {

template <class CF, class Item>
inline constexpr bool is_feature_item = std::is_same_v<Item, CF>;

// The measure between a feature already in the tree and the item: the point form for a point,
// the cluster form for a feature.
template <class M, class CF, class Item>
[[gnu::always_inline]] inline double measure(const CF& in_tree, const Item& item, std::uint64_t dim) {
    if constexpr (is_feature_item<CF, Item>) {
        return M::sq_dist_cf(in_tree, item, dim);
    } else {
        return M::sq_dist_point(in_tree, item, dim);
    }
}

// The vector an item contributes to a measure's distance term: a point's values, a feature's mean.
template <class CF, class Item>
std::span<const double> item_vector(const Item& item) {
    if constexpr (is_feature_item<CF, Item>) {
        return item.mean;
    } else {
        return item;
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

// The position of the first minimum: a later value replaces it only when strictly smaller, so a tie
// or a NaN never does.
inline std::size_t first_minimum(const double* values, std::size_t n) {
    std::size_t chosen = 0;
    double best = values[0];
    for (std::size_t i = 1; i < n; ++i) {
        if (values[i] < best) {
            chosen = i;
            best = values[i];
        }
    }
    return chosen;
}

template <class T>
void fit(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

}  // namespace detail

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
template <class M, class Item, class Get>
void CFTree<CF, D, A>::measure_to_item(std::size_t n, Get&& feature, const Item& item, double* out) const {
    detail::fit(scratch_.features, n);
    const CF** features = scratch_.features.data();
    if constexpr (BatchedDistance<M, CF>) {
        const std::span<const double> v = detail::item_vector<CF>(item);
        detail::fit(scratch_.means, n);
        const double** means = scratch_.means.data();
        bool full = v.size() >= dim;
        for (std::size_t i = 0; i < n; ++i) {
            const CF& f = feature(i);
            features[i] = &f;
            means[i] = f.mean.data();
            full &= f.mean.size() >= dim;
        }
        // A vector shorter than dim is a fault, raised below by the measure itself at the point of the
        // evaluation order where it would be raised.
        if (full) [[likely]] {
            vector_distances<M::kSquaredKernel>(means, n, v.data(), dim, out);
            for (std::size_t i = 0; i < n; ++i) {
                if constexpr (detail::is_feature_item<CF, Item>) {
                    out[i] = M::cf_value(*features[i], item, KnownDistance{out[i]});
                } else {
                    out[i] = M::point_value(*features[i], KnownDistance{out[i]});
                }
            }
            return;
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) features[i] = &feature(i);
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = detail::measure<M>(*features[i], item, dim);
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
template <class M>
void CFTree<CF, D, A>::measure_from(const CF& first, const CF* const* features, std::size_t n, double* out) const {
    if constexpr (BatchedDistance<M, CF>) {
        detail::fit(scratch_.means, n);
        const double** means = scratch_.means.data();
        bool full = first.mean.size() >= dim;
        for (std::size_t i = 0; i < n; ++i) {
            means[i] = features[i]->mean.data();
            full = full && features[i]->mean.size() >= dim;
        }
        if (full) [[likely]] {
            // `first` is the first operand of every subtraction, as in the cluster form itself.
            vector_distances<M::kSquaredKernel, true>(means, n, first.mean.data(), dim, out);
            for (std::size_t i = 0; i < n; ++i) out[i] = M::cf_value(first, *features[i], KnownDistance{out[i]});
            return;
        }
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = M::sq_dist_cf(first, *features[i], dim);
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
template <class M, class Item, class T, class Project>
void CFTree<CF, D, A>::measure_children(const std::vector<std::uint64_t>& children, std::span<const T> arena,
                                        Project feature, const Item& item) const {
    const std::size_t m = children.size();
    detail::fit(scratch_.values, m);
    measure_to_item<M>(
        m,
        [&](std::size_t i) -> const CF& {
            const std::uint64_t c = children[i];
            if (c >= arena.size()) [[unlikely]] index_fault(c, arena.size());
            return feature(arena[c]);
        },
        item, scratch_.values.data());
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
template <class Item>
void CFTree<CF, D, A>::descend(const Item& item, std::vector<std::uint64_t>& path) const {
    path.clear();
    std::uint64_t node = root;
    for (;;) {
        path.push_back(node);
        const Node& current = checked_at(nodes, node);
        if (current.is_leaf) return;
        const std::vector<std::uint64_t>& children = current.children;
        std::uint64_t chosen = checked_at(children, 0);
        const std::size_t m = children.size();
        if (m > 1) {
            measure_children<D>(children, std::span<const Node>(nodes), [](const Node& n) -> const CF& { return n.cf; },
                                item);
            chosen = children[detail::first_minimum(scratch_.values.data(), m)];
        }
        node = chosen;
    }
}

// Sets `value` to the chosen entry's distance value, or NaN when there was only one entry and
// nothing was evaluated.
template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
template <class Item>
std::uint64_t CFTree<CF, D, A>::nearest_entry(const Node& leaf, const Item& item, double& value) const {
    const std::vector<std::uint64_t>& children = leaf.children;
    std::uint64_t chosen = checked_at(children, 0);
    value = std::numeric_limits<double>::quiet_NaN();
    const std::size_t m = children.size();
    if (m > 1) {
        measure_children<D>(children, std::span<const CF>(leaf_entries), [](const CF& f) -> const CF& { return f; }, item);
        const std::size_t k = detail::first_minimum(scratch_.values.data(), m);
        chosen = children[k];
        value = scratch_.values[k];
    }
    return chosen;
}

// A feature item passed with `movable` set is that same feature, and becomes the new entry itself
// instead of a copy; from then on the entry stands for the item, whose values it holds unchanged.
template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
template <class Item>
void CFTree<CF, D, A>::insert_item(const Item& item, CF* movable) {
    std::vector<std::uint64_t>& path = scratch_.path;
    descend(item, path);
    const std::uint64_t leaf = path.back();
    // An exact copy of a feature of the tree's shape is the feature itself; any other shape goes
    // through the copy, which raises the fault.
    if constexpr (detail::is_feature_item<CF, Item>) {
        if (movable != nullptr && !movable->has_shape(dim)) movable = nullptr;
    }
    const auto make_entry = [&] {
        if constexpr (detail::is_feature_item<CF, Item>) {
            if (movable != nullptr) return std::move(*movable);
        }
        return detail::entry_from<CF>(item, dim);
    };
    const auto absorb_path = [&](const Item& joined) {
        for (const std::uint64_t p : path) detail::absorb(checked_at(nodes, p).cf, joined);
    };
    // The item as it stands once a new entry was appended from it.
    const auto appended_item = [&]() -> const Item& {
        if constexpr (detail::is_feature_item<CF, Item>) {
            if (movable != nullptr) return leaf_entries.back();
        }
        return item;
    };

    if (checked_at(nodes, leaf).children.empty()) {
        // Only the root of an empty tree is a leaf without entries: it takes the item untested.
        CF entry = make_entry();
        nodes[leaf].children.push_back(leaf_entries.size());
        leaf_entries.push_back(std::move(entry));
        absorb_path(appended_item());
        return;
    }

    double nearest_value;
    const std::uint64_t k = nearest_entry(nodes[leaf], item, nearest_value);
    // The absorption value is that of A, which is the nearest search's own value when A is D and the
    // search evaluated it: the same function of the same operands gives the same bits. An ordered
    // comparison: a NaN value or a NaN threshold never absorbs.
    double v;
    if constexpr (std::is_same_v<A, D>) {
        v = nodes[leaf].children.size() > 1 ? nearest_value : detail::measure<A>(checked_at(leaf_entries, k), item, dim);
    } else {
        v = detail::measure<A>(checked_at(leaf_entries, k), item, dim);
    }
    if (v <= threshold) {
        detail::absorb(leaf_entries[k], item);
        absorb_path(item);
        return;
    }

    CF entry = make_entry();
    if (nodes[leaf].children.size() < capacity) {
        nodes[leaf].children.push_back(leaf_entries.size());
        leaf_entries.push_back(std::move(entry));
        absorb_path(appended_item());
        return;
    }
    overflow(path, std::move(entry), item, movable != nullptr);
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
template <class Item>
void CFTree<CF, D, A>::handle_node_overflow(std::vector<std::uint64_t>& path, CF entry, const Item& item) {
    overflow(path, std::move(entry), item, false);
}

// With `entry_is_item`, the entry was moved out of the item, and the appended entry stands for it.
template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
template <class Item>
void CFTree<CF, D, A>::overflow(std::vector<std::uint64_t>& path, CF entry, const Item& given, bool entry_is_item) {
    if (path.empty()) {
        internal_fault(fault_text::kEmptyOverflowPath);
    }
    const std::uint64_t leaf = path.back();
    path.pop_back();

    // The new entry is appended before the split and is the split's last member.
    const std::uint64_t k = leaf_entries.size();
    leaf_entries.push_back(std::move(entry));
    // Nothing below appends to the entry arena, so the reference stays valid.
    const Item& item = [&]() -> const Item& {
        if constexpr (detail::is_feature_item<CF, Item>) {
            if (entry_is_item) return leaf_entries[k];
        }
        return given;
    }();
    std::vector<std::uint64_t>& members = scratch_.members;
    const std::vector<std::uint64_t>& leaf_children = checked_at(nodes, leaf).children;
    members.assign(leaf_children.begin(), leaf_children.end());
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
        members.assign(p.children.begin(), p.children.end());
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
    insert_item(point, nullptr);
    // Made once per point, absorbed or not: the tree never keeps more than max_leaves entries.
    if (leaf_entries.size() > max_leaves) rebuild_tree();
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
void CFTree<CF, D, A>::insert_entry(const CF& e) {
    insert_item(e, nullptr);
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
void CFTree<CF, D, A>::insert_entry(CF&& e) {
    insert_item(e, &e);
}

}  // namespace orvanum

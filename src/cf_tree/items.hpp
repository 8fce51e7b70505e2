// The items a tree takes in (a point or a whole feature) and the small steps every search and
// insertion shares: measuring an item, absorbing it, making an entry of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "cluster_feature/checked.hpp"
#include "distance/cf_distance.hpp"
#include "distance/vector_distance.hpp"

namespace orvanum {

namespace detail {

template <class CF, class Item>
inline constexpr bool is_feature_item = std::is_same_v<Item, CF>;

// The item that `given` names, or, when it is null, the feature that stands for it. Only a feature
// item can be stood for: a point item is always given.
template <class CF, class Item>
const Item& item_or(const Item* given, const CF& stand_in) {
    if (given == nullptr) {
        if constexpr (is_feature_item<CF, Item>) {
            return stand_in;
        } else {
            internal_fault(fault_text::kMissingPoint);
        }
    }
    return *given;
}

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

// The same measure finished from its distance term, already evaluated.
template <class M, class CF, class Item>
[[gnu::always_inline]] inline double finish(const CF& in_tree, const Item& item, double distance) {
    if constexpr (is_feature_item<CF, Item>) {
        return M::cf_value(in_tree, item, KnownDistance{distance});
    } else {
        return M::point_value(in_tree, KnownDistance{distance});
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

// At least n elements, or AllocationFailure naming `what_for`.
template <class T, class Alloc>
[[gnu::cold, gnu::noinline]] void fit_to(std::vector<T, Alloc>& v, std::uint64_t n, const char* what_for) {
    checked_reserve(v, n, what_for);
    v.resize(static_cast<std::size_t>(n));
}
template <class T, class Alloc>
void fit(std::vector<T, Alloc>& v, std::uint64_t n, const char* what_for) {
    if (v.size() < n) [[unlikely]] fit_to(v, n, what_for);
}

// Makes the allocations that the updates of features of dim values need, for a feature type whose
// updates need some: afterwards absorbing and merging allocate nothing.
template <class CF>
void prepare_updates(std::uint64_t dim) {
    if constexpr (requires { CF::prepare_updates(dim); }) CF::prepare_updates(dim);
}

// A node whose list of means is out of step with its children.
[[noreturn, gnu::cold, gnu::noinline]] inline void means_fault(std::uint64_t means, std::uint64_t children) {
    index_fault(children, means);
}

}  // namespace detail

}  // namespace orvanum

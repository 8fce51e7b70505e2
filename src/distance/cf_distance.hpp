// The contract of a distance measure: a stateless type with a point form and a cluster form.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>

#include "cluster_feature/cf_model.hpp"

namespace orvanum {

// The feature already in the tree is always the first argument; the tree's dim is the last.
template <class D, class CF>
concept CFDistance = CFModel<CF> && requires(const CF& a, const CF& b, std::span<const double> x, std::uint64_t dim) {
    { D::sq_dist_point(a, x, dim) } -> std::same_as<double>;
    { D::sq_dist_cf(a, b, dim) } -> std::same_as<double>;
};

}  // namespace orvanum

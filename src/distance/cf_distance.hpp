// The contract of a distance measure: a stateless type with a point form and a cluster form.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>

#include "cluster_feature/cf_model.hpp"

namespace orvanum {

// Every measure's value is a squared quantity, except manhattan's, which is a plain sum of absolute
// differences; the threshold is compared with the absorption measure's value in that measure's units.

// The feature already in the tree is always the first argument; the tree's dim is the last.
template <class D, class CF>
concept CFDistance = CFModel<CF> && requires(const CF& a, const CF& b, std::span<const double> x, std::uint64_t dim) {
    { D::sq_dist_point(a, x, dim) } -> std::same_as<double>;
    { D::sq_dist_cf(a, b, dim) } -> std::same_as<double>;
};

// The vector distance of the means that a measure is built on, already evaluated: passed where a
// measure's formula asks for that term lazily.
struct KnownDistance {
    double value;
    double operator()() const { return value; }
};

// A measure whose two forms are one vector distance of the means (squared euclidean when
// kSquaredKernel, manhattan otherwise) finished by a formula over counts and deviations. The searches
// evaluate that term for several candidates at once and finish each candidate with the same formula,
// so every value keeps the bits of the measure's own forms. The formula takes the term as a callable
// and calls it at most once, only when the value depends on it.
template <class D, class CF>
concept BatchedDistance = CFDistance<D, CF> && requires(const CF& a, const CF& b, KnownDistance e) {
    { D::kSquaredKernel } -> std::convertible_to<bool>;
    { D::point_value(a, e) } -> std::same_as<double>;
    { D::cf_value(a, b, e) } -> std::same_as<double>;
};

// A batched measure whose value is the vector distance of the means alone, unchanged by any formula.
template <class D, class CF>
concept MeansOnlyDistance = BatchedDistance<D, CF> && requires {
    requires D::kMeansOnly;
};

}  // namespace orvanum

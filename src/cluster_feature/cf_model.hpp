// The contract that every cluster-feature type fulfils.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

namespace orvanum {

template <class CF>
concept CFModel = std::copyable<CF> && requires(CF cf, const CF& other, std::span<const double> x, std::uint64_t dim) {
    { CF::make(dim) } -> std::same_as<CF>;
    { CF::from_point(dim, x) } -> std::same_as<CF>;
    { cf.add_point(x) } -> std::same_as<void>;
    { cf.merge(other) } -> std::same_as<void>;
    { other.total_ssd() } -> std::same_as<double>;
    { other.n } -> std::convertible_to<std::uint64_t>;
    { other.dim } -> std::convertible_to<std::uint64_t>;
    { other.mean } -> std::convertible_to<const std::vector<double>&>;
};

}  // namespace orvanum

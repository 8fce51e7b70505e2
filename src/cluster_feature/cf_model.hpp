// The contract that every cluster-feature type fulfils.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

namespace orvanum {

// The operations every feature type derives from its own make and add_point.
template <class CF>
struct FeatureOps {
    // The feature of one point: a zero feature of dim that absorbs x.
    static CF from_point(std::uint64_t dim, std::span<const double> x) {
        CF cf = CF::make(dim);
        cf.add_point(x);
        return cf;
    }
};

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

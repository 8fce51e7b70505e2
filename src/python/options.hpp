// The option strings of the constructors and what they select: one table per kind, and the dispatch on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cluster_feature/checked.hpp"
#include "cluster_feature/cluster_feature.hpp"
#include "distance/measures.hpp"

namespace orvanum::python {

enum class DistanceKind : std::uint8_t {
    euclidean = 0,
    manhattan = 1,
    avgintercluster = 2,
    avgintracluster = 3,
    varianceincrease = 4,
    radius = 5,
};

enum class FeatureKind : std::uint8_t { vii = 0, vvi = 1, vvv = 2 };

// One row of a kind's table: the option text, the parsed value and the engine type it selects.
template <auto Kind, class Engine>
struct KindRow {
    static constexpr auto kind = Kind;
    using Type = Engine;
    std::string_view name;
};

// The rows in the order of the kinds' values; that order is also the order of the option texts in
// the "Valid options" message and of the builds the dispatch offers.
inline constexpr std::tuple kDistances{
    KindRow<DistanceKind::euclidean, CentroidEuclideanDistance>{"euclidean"},
    KindRow<DistanceKind::manhattan, CentroidManhattanDistance>{"manhattan"},
    KindRow<DistanceKind::avgintercluster, AverageInterclusterDistance>{"avgintercluster"},
    KindRow<DistanceKind::avgintracluster, AverageIntraclusterDistance>{"avgintracluster"},
    KindRow<DistanceKind::varianceincrease, VarianceIncreaseDistance>{"varianceincrease"},
    KindRow<DistanceKind::radius, RadiusDistance>{"radius"},
};
inline constexpr std::tuple kFeatures{
    KindRow<FeatureKind::vii, VII>{"vii"},
    KindRow<FeatureKind::vvi, VVI>{"vvi"},
    KindRow<FeatureKind::vvv, VVV>{"vvv"},
};

template <const auto& Table>
using TableType = std::remove_cvref_t<decltype(Table)>;
template <const auto& Table>
inline constexpr std::size_t kRowCount = std::tuple_size_v<TableType<Table>>;

// The row of a kind's table that holds `kind`, and the engine type it selects.
template <const auto& Table, auto Kind>
using RowOf = std::tuple_element_t<static_cast<std::size_t>(Kind), TableType<Table>>;
template <const auto& Table, auto Kind>
using EngineOf = typename RowOf<Table, Kind>::Type;

// True when row k holds the kind whose value is k, so that a value indexes its own row.
template <const auto& Table>
constexpr bool rows_follow_values() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return ((static_cast<std::size_t>(std::tuple_element_t<I, TableType<Table>>::kind) == I) && ...);
    }(std::make_index_sequence<kRowCount<Table>>{});
}
static_assert(rows_follow_values<kDistances>(), "row k of kDistances must hold the distance kind of value k");
static_assert(rows_follow_values<kFeatures>(), "row k of kFeatures must hold the feature kind of value k");

// The option texts of a table, in row order.
template <const auto& Table>
inline constexpr auto kNames =
    std::apply([](const auto&... row) { return std::array<std::string_view, sizeof...(row)>{row.name...}; }, Table);

// visit(row k) for the row k at or after row I; k is below the row count.
template <const auto& Table, std::size_t I, class Visit>
decltype(auto) visit_row_from(std::size_t k, Visit& visit) {
    if constexpr (I + 1 < kRowCount<Table>) {
        if (k != I) return visit_row_from<Table, I + 1>(k, visit);
    }
    return visit(std::get<I>(Table));
}

// Calls visit(row) with the row that the value `kind` selects: a kind parsed at run time becomes a
// row whose engine type is known at compile time. Every row must give visit's result the same type.
template <const auto& Table, class Kind, class Visit>
decltype(auto) with_row(Kind kind, Visit&& visit) {
    const auto k = static_cast<std::size_t>(kind);
    if (k >= kRowCount<Table>) [[unlikely]] index_fault(k, kRowCount<Table>);
    return visit_row_from<Table, 0>(k, visit);
}

// The engine type and the kind of a row that with_row passes, from the row's declared type.
template <class Row>
using RowEngine = typename std::remove_cvref_t<Row>::Type;
template <class Row>
inline constexpr auto kRowKind = std::remove_cvref_t<Row>::kind;

// Case-insensitive; an unknown text raises ValueError naming the text as given (Python error set).
DistanceKind parse_distance(std::string_view text);
FeatureKind parse_feature(std::string_view text);

}  // namespace orvanum::python

// The option strings of the constructors: distance and absorption measures, cluster-feature types.
#pragma once

#include <cstdint>
#include <string_view>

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

inline constexpr std::string_view kDistanceNames[6] = {"euclidean",       "manhattan",        "avgintercluster",
                                                       "avgintracluster", "varianceincrease", "radius"};
inline constexpr std::string_view kFeatureNames[3] = {"vii", "vvi", "vvv"};

// Case-insensitive; an unknown text raises ValueError naming the text as given (Python error set).
DistanceKind parse_distance(std::string_view text);
FeatureKind parse_feature(std::string_view text);

}  // namespace orvanum::python

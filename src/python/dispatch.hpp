// The 108 batch builds, one per feature type, distance and absorption, chosen once per call.
#pragma once

#include <cstdint>
#include <span>

#include "python/cf_tree.hpp"
#include "python/options.hpp"

namespace orvanum::python {

struct BuildInput {
    std::span<const double> data;
    std::uint64_t dim;
    std::uint64_t capacity;
    std::uint64_t max_leaves;
    double threshold;
    // The build runs detached and attaches through this only to check for signals.
    Detached& detached;
};

// The builds of one feature type and distance measure, choosing the absorption measure.
template <FeatureKind F, DistanceKind D>
PyOrvane build_for(DistanceKind absorption, const BuildInput& input);

// Each (feature, distance) pair is instantiated in its own translation unit, so the build is parallel.
#define ORVANUM_BUILD_PAIR(prefix, F, D) \
    prefix template PyOrvane build_for<FeatureKind::F, DistanceKind::D>(DistanceKind, const BuildInput&);
#define ORVANUM_BUILD_FEATURE(prefix, F)                 \
    ORVANUM_BUILD_PAIR(prefix, F, euclidean)       \
    ORVANUM_BUILD_PAIR(prefix, F, manhattan)       \
    ORVANUM_BUILD_PAIR(prefix, F, avgintercluster) \
    ORVANUM_BUILD_PAIR(prefix, F, avgintracluster) \
    ORVANUM_BUILD_PAIR(prefix, F, varianceincrease) \
    ORVANUM_BUILD_PAIR(prefix, F, radius)
ORVANUM_BUILD_FEATURE(extern, vii)
ORVANUM_BUILD_FEATURE(extern, vvi)
ORVANUM_BUILD_FEATURE(extern, vvv)

// Runs the build that the three kinds select.
PyOrvane dispatch_build(FeatureKind feature, DistanceKind distance, DistanceKind absorption, const BuildInput& input);

}  // namespace orvanum::python

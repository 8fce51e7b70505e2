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
};

// The builds of one feature type and distance measure, choosing the absorption measure. Defined in
// build_for.hpp and instantiated once per (feature, distance) pair, each pair in a translation unit
// of its own that the build generates, so the instantiations compile in parallel.
template <FeatureKind F, DistanceKind D>
PyOrvane build_for(DistanceKind absorption, const BuildInput& input);

// Runs the build that the three kinds select.
PyOrvane dispatch_build(FeatureKind feature, DistanceKind distance, DistanceKind absorption, const BuildInput& input);

}  // namespace orvanum::python

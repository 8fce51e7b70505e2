// The manhattan measure: CentroidManhattanDistance, point and cluster forms.
#pragma once

#include <cstdint>
#include <span>

#include "cluster_feature/cf_model.hpp"
#include "distance/measure_forms.hpp"

namespace orvanum {

// The L1 distance of centroids. Unlike every other measure its value is not squared, despite the
// shared operation names: a threshold used with it as absorption measure is in plain coordinate
// units, and the rebuild estimate (the squared mean of square roots) stays in those units.
// Only the means are read; an empty cluster feature is measured at the origin, with no count guard.
struct CentroidManhattanDistance : CentroidMeasure<CentroidManhattanDistance, false> {};

}  // namespace orvanum

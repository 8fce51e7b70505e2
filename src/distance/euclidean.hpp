// The euclidean measure: squared distance between centroids, blind to counts and deviations.
#pragma once

#include <cstdint>
#include <span>

#include "cluster_feature/cf_model.hpp"
#include "distance/measure_forms.hpp"

namespace orvanum {

struct CentroidEuclideanDistance : CentroidMeasure<CentroidEuclideanDistance, true> {};

}  // namespace orvanum

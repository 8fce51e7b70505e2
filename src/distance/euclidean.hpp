// The euclidean measure: squared distance between centroids, blind to counts and deviations.
#pragma once

#include <cstdint>
#include <span>

#include "cluster_feature/cf_model.hpp"
#include "distance/measure_forms.hpp"

namespace orvanum {

struct CentroidEuclideanDistance : MeasureForms<CentroidEuclideanDistance> {
    static constexpr bool kSquaredKernel = true;

    template <CFModel CF, class E>
    static double point_value(const CF&, E e) {
        return e();
    }

    template <CFModel CF, class E>
    static double cf_value(const CF&, const CF&, E e) {
        return e();
    }
};

}  // namespace orvanum

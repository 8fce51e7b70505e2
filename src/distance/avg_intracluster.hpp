// The average intra-cluster measure: AverageIntraclusterDistance, point and cluster forms.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "cluster_feature/cf_model.hpp"
#include "distance/measure_forms.hpp"

namespace orvanum {

// The mean squared distance between two distinct points of a union of clusters:
// 2 (N (Sa + Sb) + na nb E) / (N (N - 1)), which is 2 SSD / (N - 1) for the union's summed squared
// deviation SSD. A point joins as a cluster of one point with zero deviation.
// Both forms return +0.0 for an empty operand before reading anything else; that guard is also what
// keeps the denominator away from 0 (N of 0 or 1).
struct AverageIntraclusterDistance : MeasureForms<AverageIntraclusterDistance> {
    static constexpr bool kSquaredKernel = true;

    // 2 ((n + 1) S + n E) / ((n + 1) n) for a cluster of n points against the point x.
    // n + 1 is formed as the converted count plus 1.0, never as the integer n + 1, so that below 2^53
    // the value has the bits of the cluster form against a one-point cluster (where N - 1.0 == na).
    template <CFModel CF, class E>
    static double point_value(const CF& a, E distance) {
        if (a.n == 0) {
            return 0.0;
        }
        const double na = static_cast<double>(a.n);
        const double np1 = na + 1.0;
        const double e = distance();
        const double s = a.total_ssd();
        const double q = e * na;
        const double sum = std::fma(np1, s, q);
        const double den = np1 * na;
        return (sum + sum) / den;
    }

    // Every step is symmetric in a and b, so swapping the operands never changes a bit. The combined
    // count is the floating-point sum of the two converted counts, not the converted integer sum.
    template <CFModel CF, class E>
    static double cf_value(const CF& a, const CF& b, E distance) {
        if (a.n == 0) {
            return 0.0;
        }
        if (b.n == 0) {
            return 0.0;
        }
        const double e = distance();
        const double sa = a.total_ssd();
        const double sb = b.total_ssd();
        const double na = static_cast<double>(a.n);
        const double nb = static_cast<double>(b.n);
        const double n = na + nb;
        const double p = na * nb;
        const double q = p * e;
        const double s = sa + sb;
        const double sum = std::fma(n, s, q);
        const double m = n - 1.0;
        const double den = n * m;
        return (sum + sum) / den;
    }
};

}  // namespace orvanum

// The radius measure: RadiusDistance, point and cluster forms.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "cluster_feature/cf_model.hpp"
#include "distance/measure_forms.hpp"

namespace orvanum {

// The squared radius of a union: the mean squared distance of its points to their shared centroid.
// Unlike a centroid distance it weighs the operands' own spread, so a tight cluster farther away can
// rate nearer than a wide one whose centroid is closer. The rounding of every step below decides ties
// in the nearest searches and borderline absorptions, so the order is fixed.
struct RadiusDistance : MeasureForms<RadiusDistance> {
    static constexpr bool kSquaredKernel = true;

    // A cluster feature joined with one point: ((n + 1)·S + n·d2) / (n + 1)².
    template <CFModel CF, class E>
    static double point_value(const CF& a, E distance) {
        // An empty feature reads neither its mean nor the point, so a NaN point still rates 0.0.
        if (a.n == 0) return 0.0;
        const double d2 = distance();
        const double nf = static_cast<double>(a.n);
        // One is added after the conversion: above 2^53 this differs from converting n + 1.
        const double n_joined = nf + 1.0;
        const double s = a.total_ssd();
        const double spread = n_joined * s;
        const double num = std::fma(nf, d2, spread);
        const double den = n_joined * n_joined;
        return num / den;
    }

    // The union of two cluster features: ((Sa + Sb)·N + na·nb·E) / N², evaluated as
    // fma(na, E·nb, (Sa + Sb)·N) / (N·N). The counts enter at different places, so swapping the
    // operands can change the last bit; callers fix which operand comes first.
    template <CFModel CF, class E>
    static double cf_value(const CF& a, const CF& b, E distance) {
        const std::uint64_t k = a.n + b.n;
        if (k == 0) return 0.0;
        const double e = distance();
        const double na = static_cast<double>(a.n);
        const double nb = static_cast<double>(b.n);
        // The integer sum is converted once, not formed as na + nb.
        const double n_union = static_cast<double>(k);
        const double sa = a.total_ssd();
        const double sb = b.total_ssd();
        const double spread = (sa + sb) * n_union;
        const double q = e * nb;
        const double num = std::fma(na, q, spread);
        return num / (n_union * n_union);
    }
};

}  // namespace orvanum

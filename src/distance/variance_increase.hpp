// The variance-increase measure: VarianceIncreaseDistance, point and cluster forms.
#pragma once

#include <cstdint>
#include <span>

#include "cluster_feature/cf_model.hpp"
#include "distance/measure_forms.hpp"

namespace orvanum {

// Ward's merge cost: how much the summed squared deviation grows when the operands are joined.
// Only counts and means are read, so the three feature types give identical values.
//
// The operations are written out one rounding at a time and must stay in this order: the
// products are formed before the division (so E·na·nb may overflow to +inf where the quotient
// would be finite), and in the cluster form the first operand's count multiplies first, which
// makes (a, b) and (b, a) differ in the last bit. Callers pass their operands in a fixed order.
struct VarianceIncreaseDistance : MeasureForms<VarianceIncreaseDistance> {
    static constexpr bool kSquaredKernel = true;

    // n·d2 / (n + 1); +0.0 for an empty cluster feature, whose mean is then never read.
    template <CFModel CF, class E>
    static double point_value(const CF& c, E distance) {
        if (c.n == 0) return 0.0;
        const double d2 = distance();
        const double nf = static_cast<double>(c.n);
        // nf + 1.0 in floating point, not the integer n + 1 converted: they differ above 2^53.
        const double den = nf + 1.0;
        const double p = d2 * nf;
        return p / den;
    }

    // ((E·na)·nb) / (na + nb); +0.0 when either count is 0, before any mean is read.
    template <CFModel CF, class E>
    static double cf_value(const CF& a, const CF& b, E distance) {
        if (a.n == 0 || b.n == 0) return 0.0;
        const double e = distance();
        const double na = static_cast<double>(a.n);
        const double nb = static_cast<double>(b.n);
        const double p = e * na;
        const double q = p * nb;
        // The converted counts are added, not the integer sum converted once.
        const double s = na + nb;
        return q / s;
    }
};

}  // namespace orvanum

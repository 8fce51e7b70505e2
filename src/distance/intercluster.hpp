// The average inter-cluster and average intra-cluster measures, point and cluster forms.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "cluster_feature/cf_model.hpp"
#include "cluster_feature/checked.hpp"
#include "distance/vector_distance.hpp"

namespace orvanum {

// ---- AverageInterclusterDistance ----------------------------------------------------------------
// The mean squared distance between the points of one cluster and a point (or the points of a
// second cluster): the squared centroid distance plus each side's mean squared deviation about
// its own centroid, E + S/n (point form) and (E + Sa/na) + Sb/nb (cluster form).
struct AverageInterclusterDistance {
    // An empty feature is +0.0 away from everything: the count is tested before anything is
    // read, so not even a NaN mean or deviation reaches the result.
    template <CFModel CF>
    static double sq_dist_point(const CF& a, std::span<const double> x, std::uint64_t dim) {
        if (a.n == 0) return 0.0;
        const double e = sq_euclidean_distance(a.mean, x, dim);
        const double s = a.total_ssd();
        const double n = static_cast<double>(a.n);
        return e + s / n;
    }

    // Not symmetric in its last bit: a's quotient joins E before b's does, so every caller passes
    // the feature already in the tree (or the lower position) as a.
    template <CFModel CF>
    static double sq_dist_cf(const CF& a, const CF& b, std::uint64_t dim) {
        if (a.n == 0 || b.n == 0) return 0.0;
        const double e = sq_euclidean_distance(a.mean, b.mean, dim);
        const double qa = a.total_ssd() / static_cast<double>(a.n);
        const double qb = b.total_ssd() / static_cast<double>(b.n);
        return (e + qa) + qb;
    }
};

// ---- AverageIntraclusterDistance ----------------------------------------------------------------
// The mean squared distance between two distinct points of a union of clusters:
// 2 (N (Sa + Sb) + na nb E) / (N (N - 1)), which is 2 SSD / (N - 1) for the union's summed squared
// deviation SSD. A point joins as a cluster of one point with zero deviation.
// Both forms return +0.0 for an empty operand before reading anything else; that guard is also what
// keeps the denominator away from 0 (N of 0 or 1).
struct AverageIntraclusterDistance {
    // 2 ((n + 1) S + n E) / ((n + 1) n) for a cluster of n points against the point x.
    // n + 1 is formed as the converted count plus 1.0, never as the integer n + 1, so that below 2^53
    // the value has the bits of the cluster form against a one-point cluster (where N - 1.0 == na).
    template <CFModel CF>
    static double sq_dist_point(const CF& a, std::span<const double> x, std::uint64_t dim) {
        if (a.n == 0) {
            return 0.0;
        }
        const double na = static_cast<double>(a.n);
        const double np1 = na + 1.0;
        const double e = sq_euclidean_distance(a.mean, x, dim);
        const double s = a.total_ssd();
        const double q = e * na;
        const double sum = std::fma(np1, s, q);
        const double den = np1 * na;
        return (sum + sum) / den;
    }

    // Every step is symmetric in a and b, so swapping the operands never changes a bit. The combined
    // count is the floating-point sum of the two converted counts, not the converted integer sum.
    template <CFModel CF>
    static double sq_dist_cf(const CF& a, const CF& b, std::uint64_t dim) {
        if (a.n == 0) {
            return 0.0;
        }
        if (b.n == 0) {
            return 0.0;
        }
        const double e = sq_euclidean_distance(a.mean, b.mean, dim);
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

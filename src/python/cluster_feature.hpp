// Leaf-cluster records, their conversion from the engine's cluster features, and the class ClusterFeature.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cluster_feature/cluster_feature.hpp"
#include "python/binding.hpp"

namespace orvanum::python {

// A detached, read-only snapshot of one leaf cluster feature.
struct PyClusterFeature {
    std::vector<double> centroid;
    std::vector<double> ssd_per_dim;                        // VVI only; empty otherwise
    std::optional<std::vector<std::vector<double>>> covariance;  // VVV only: dim rows of dim values
    std::uint64_t size = 0;
    double ssd = 0.0;
};

PyClusterFeature to_py_cluster_feature(const VII& cf);
PyClusterFeature to_py_cluster_feature(const VVI& cf);
PyClusterFeature to_py_cluster_feature(const VVV& cf);

// One record per entry, in storage order.
template <CFModel CF>
std::vector<PyClusterFeature> to_py_records(std::span<const CF> entries) {
    std::vector<PyClusterFeature> records;
    checked_reserve(records, entries.size(), "the leaf cluster records");
    for (const CF& entry : entries) records.push_back(to_py_cluster_feature(entry));
    return records;
}

// A copy of the records, for a result that hands its records out again and again.
std::vector<PyClusterFeature> copy_records(std::span<const PyClusterFeature> records);

// A new list of new ClusterFeature objects, record k in item k; the records are consumed.
Ref to_py_list(std::vector<PyClusterFeature>&& records);

}  // namespace orvanum::python

// The batch build: a whole data buffer clustered into a CF tree, its leaf clusters and overall variance.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "cf_tree/cf_tree.hpp"
#include "python/cluster_feature.hpp"

namespace orvanum::python {

// The result of one batch build, held by an Orvane object.
struct PyOrvane {
    std::vector<PyClusterFeature> leaf_clusters;
    std::uint64_t rebuild_count = 0;
    double overall_variance = 0.0;
};

// The within-cluster variance of a set of records: summed ssd over summed size.
inline double overall_variance(std::span<const PyClusterFeature> records) {
    if (records.empty()) return 0.0;
    std::uint64_t total = 0;  // wraps like every count sum; the order does not matter
    double sum = -0.0;
    for (const PyClusterFeature& r : records) {
        total += r.size;
        sum = sum + r.ssd;
    }
    return total == 0 ? 0.0 : sum / static_cast<double>(total);
}

// Raises ValueError for a tree whose rebuilds stopped merging entries above its leaf limit.
[[noreturn]] void raise_rebuild_stalled(std::uint64_t max_leaves);

// Lets a detached build notice a signal such as Ctrl-C without slowing it: the clock is read at the
// tree's stop points, which come after every stretch of work however it is spent (rows, splits,
// rebuild passes), and once kInterval of work has passed since the last check the thread attaches for
// a moment to run the handlers of signals that arrived. A handler that raises ends the build with
// PythonError.
class SignalPoll {
public:
    static constexpr std::chrono::milliseconds kInterval{50};

    explicit SignalPoll(Detached& detached) : detached_(detached), last_check_(Clock::now()) {}

    void poll() {
        if (Clock::now() - last_check_ < kInterval) return;
        detached_.check_signals();
        // Waiting to attach is not work.
        last_check_ = Clock::now();
    }

    static void poll_at_stop_point(void* self) { static_cast<SignalPoll*>(self)->poll(); }

private:
    using Clock = std::chrono::steady_clock;
    Detached& detached_;
    Clock::time_point last_check_;
};

// Inserts the rows of `data` (dim values each, consecutive) in order into a new tree and extracts its
// leaf clusters. Runs detached from the interpreter and touches no Python object; it attaches only
// inside `detached.check_signals()`. When a signal handler raises, the tree is discarded and
// PythonError leaves with the handler's exception set.
template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
PyOrvane build_tree_and_extract(std::span<const double> data, std::uint64_t dim, std::uint64_t capacity,
                                std::uint64_t max_leaves, double threshold, Detached& detached) {
    // Each row adds at most one entry, and a rebuild brings them back within the limit as soon as
    // they exceed it by one: the arena never needs room for more.
    const std::uint64_t rows = dim == 0 ? 0 : data.size() / dim;
    CFTree<CF, D, A> tree(dim, capacity, max_leaves, threshold, rows <= max_leaves ? rows : max_leaves + 1);
    SignalPoll signals(detached);
    // A handler that raises may leave the tree mid-change; it is discarded on the way out.
    tree.stop_hook = {&SignalPoll::poll_at_stop_point, &signals};
    // A row of no values would never advance the loop; no caller passes dim 0.
    if (dim != 0) {
        for (std::uint64_t start = 0; data.size() - start >= dim; start += dim) {
            tree.insert_unchecked(data.subspan(start, dim));
        }
    }
    PyOrvane result;
    result.leaf_clusters = to_py_records<CF>(tree.leaf_entries);
    result.rebuild_count = tree.rebuild_count;
    result.overall_variance = overall_variance(result.leaf_clusters);
    tree.release();
    return result;
}

}  // namespace orvanum::python

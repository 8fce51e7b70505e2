// The tree rebuild: threshold estimate, collection of the leaf entries and their re-insertion.
// An implementation header of the tree, included by cf_tree/cf_tree.hpp, which it includes in turn.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "cf_tree/cf_tree.hpp"

namespace orvanum {

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
double CFTree<CF, D, A>::estimate_threshold() const {
    double total = 0.0;
    std::uint64_t count = 0;
    std::vector<const CF*>& entry = scratch_.estimate_features;
    std::vector<double>& nn_dist = scratch_.nn_dist;
    std::vector<std::uint64_t>& nn_index = scratch_.nn_index;
    std::vector<double>& row = scratch_.estimate_row;
    // Leaves are visited in arena order, not by a walk from the root: the arena fixes the order of
    // summation.
    for (const Node& node : nodes) {
        if (!node.is_leaf || node.children.size() < 2) continue;
        const std::uint64_t m = node.children.size();
        if (node.means.size() != m) [[unlikely]] detail::means_fault(node.means.size(), m);
        const double* const* means = node.means.data();
        checked_grow(entry, m, "the entries of a threshold estimate");
        entry.clear();
        for (const std::uint64_t c : node.children) entry.push_back(&checked_at(leaf_entries, c));
        checked_grow(nn_dist, m, "the values of a threshold estimate");
        checked_grow(nn_index, m, "the values of a threshold estimate");
        nn_dist.assign(m, std::numeric_limits<double>::infinity());
        nn_index.assign(m, 0);
        detail::fit(row, m, "the values of a threshold estimate");
        for (std::uint64_t i = 0; i < m; ++i) {
            // This row's distances and, below, its entry's absorption value.
            stop_point(detail::work_of(m - i, dim));
            measure_from<D>(*entry[i], entry.data() + i + 1, means + i + 1, m - i - 1, /*means_hold_dim=*/true,
                            row.data());
            for (std::uint64_t j = i + 1; j < m; ++j) {
                const double d = row[j - i - 1];
                // Strict: the lowest-positioned neighbour wins a tie; NaN and +inf update nothing.
                if (d < nn_dist[i]) {
                    nn_dist[i] = d;
                    nn_index[i] = j;
                }
                if (d < nn_dist[j]) {
                    nn_dist[j] = d;
                    nn_index[j] = i;
                }
            }
        }
        count += m;
        // The absorption value is evaluated afresh with the entry first; the distances above only
        // choose the neighbour.
        for (std::uint64_t k = 0; k < m; ++k) {
            const double a = A::sq_dist_cf(*entry[k], *checked_at(entry, nn_index[k]), dim);
            total = total + std::sqrt(a);
        }
    }
    if (count == 0) return 0.0;
    const double mean = total / static_cast<double>(count);
    return (mean * mean) * THRESHOLD_ESTIMATE_FACTOR;
}

// Visits the positions of the leaf entries below `node` in collection order.
template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
template <class Visit>
void CFTree<CF, D, A>::for_each_leaf_entry(std::uint64_t node, Visit&& visit) const {
    // A depth-first, pre-order walk with children in stored order, kept on an explicit stack so
    // that a tree grown deep by a small capacity cannot exhaust the native stack.
    std::vector<std::uint64_t>& pending = scratch_.walk;
    pending.assign(1, node);
    while (!pending.empty()) {
        const Node& current = checked_at(nodes, pending.back());
        pending.pop_back();
        if (current.is_leaf) {
            for (const std::uint64_t c : current.children) {
                check_index(leaf_entries, c);
                visit(c);
            }
        } else {
            for (auto it = current.children.rbegin(); it != current.children.rend(); ++it) pending.push_back(*it);
        }
    }
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
void CFTree<CF, D, A>::stop_point(std::uint64_t work) const {
    if (stop_hook.call == nullptr) return;
    std::uint64_t& done = scratch_.work_since_stop;
    // Both terms stay far below 2^64: work is a product of two factors capped at kWorkPerStopCheck.
    done += std::max(work, kMinWorkPerStep);
    if (done < kWorkPerStopCheck) return;
    done = 0;
    stop_hook.call(stop_hook.context);
}

// A pass first obtains everything it needs and only then changes the tree, so that a failed
// allocation, a fault or a stop request before the moves leaves the tree exactly as it was: for the
// first pass that is the caller's tree, consistent, counting every point and usable, though one entry
// above its leaf limit until the next insertion rebuilds again. Once the entries move, only a stop
// request can end the pass before it is on the stack, and it leaves the tree mid-rebuild. A nested
// pass that fails at its start does so too: the entries of the passes below it are lost with the
// stack of passes. A tree left mid-rebuild must be discarded: `change` marks it from the first move.
template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
void CFTree<CF, D, A>::begin_rebuild_pass(std::vector<RebuildPass>& passes, ChangeMark& change) {
    stop_point(kWorkPerStopCheck);
    checked_grow(passes, passes.size() + 1, "the passes of a rebuild");
    const double estimate = estimate_threshold();
    Node new_root = Node::make(dim, capacity, true);
    RebuildPass pass;
    checked_reserve(pass.collected, leaf_entries.size(), "the entries a rebuild collects");
    // The walk pushes each node once, so with room for every node its stack never grows while the
    // entries move out.
    checked_reserve(scratch_.walk, nodes.size(), "the walk through the nodes");
    // The entries move out of the arena, which is cleared next: the tree's features are never held twice.
    change.begin();
    for_each_leaf_entry(root, [&](std::uint64_t c) {
        pass.collected.push_back(std::move(leaf_entries[c]));
        // A walk through a large arena takes a while even at one value per entry.
        stop_point(kMinWorkPerStep);
    });
    pass.n_entries = pass.collected.size();
    // Counted only now that the pass holds its entries: from here only a stop request can end it early.
    rebuild_count += 1;
    // A plain greater-than: the threshold never decreases, and a NaN on either side leaves it.
    if (estimate > threshold) threshold = estimate;
    // The arenas keep their storage for the re-insertion; the node arena still has room for the root.
    leaf_entries.clear();
    root = 0;
    free_nodes();
    nodes.push_back(std::move(new_root));
    passes.push_back(std::move(pass));
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
void CFTree<CF, D, A>::free_nodes() {
    // Node by node, with stop points: freeing the features and child lists of a large arena takes a while.
    while (!nodes.empty()) {
        nodes.pop_back();
        stop_point(kMinWorkPerStep);
    }
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
void CFTree<CF, D, A>::release() {
    changing_ = true;
    free_nodes();
    while (!leaf_entries.empty()) {
        leaf_entries.pop_back();
        stop_point(kMinWorkPerStep);
    }
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
bool CFTree<CF, D, A>::reinsert(CF&& e) {
    const std::uint64_t entries_before = leaf_entries.size();
    insert_entry(std::move(e));
    const std::uint64_t entries = leaf_entries.size();
    stop_point(insertion_work());
    return entries == entries_before;
}

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
void CFTree<CF, D, A>::rebuild_tree() {
    // A nested rebuild runs between two re-inserted entries of the pass below it. The passes are
    // kept on an explicit stack rather than the native one. Entries are re-inserted from the end
    // of each collection, so in the reverse of the collection order.
    std::vector<RebuildPass> passes;
    // Passes in a row that exceeded the limit again without a single merge.
    std::uint64_t merge_free_run = 0;
    ChangeMark change(changing_);
    begin_rebuild_pass(passes, change);
    while (!passes.empty()) {
        RebuildPass& top = passes.back();
        if (top.collected.empty()) {
            const std::uint64_t n_entries = top.n_entries;
            passes.pop_back();
            if (leaf_entries.size() > n_entries) {
                internal_fault(fault_text::kRebuildGrew);
            }
            continue;
        }
        CF e = std::move(top.collected.back());
        top.collected.pop_back();
        if (reinsert(std::move(e))) top.merged = true;
        if (leaf_entries.size() <= max_leaves) continue;
        merge_free_run = top.merged ? 0 : merge_free_run + 1;
        if (merge_free_run >= kMaxStalledRebuildPasses) {
            // Give up with every point still in the tree: the copies not yet re-inserted go back too.
            for (auto pass = passes.rbegin(); pass != passes.rend(); ++pass) {
                while (!pass->collected.empty()) {
                    CF rest = std::move(pass->collected.back());
                    pass->collected.pop_back();
                    reinsert(std::move(rest));
                }
            }
            change.done();
            throw RebuildStalled();
        }
        begin_rebuild_pass(passes, change);
    }
    change.done();
}

}  // namespace orvanum

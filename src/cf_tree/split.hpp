// The node split: the farthest pair seeds two halves and every member joins the nearer seed.
// An implementation header of the tree, included by cf_tree/cf_tree.hpp, which it includes in turn.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "cf_tree/cf_tree.hpp"

namespace orvanum {

template <CFModel CF, CFDistance<CF> D, CFDistance<CF> A>
std::pair<CFNode<CF>, CFNode<CF>> CFTree<CF, D, A>::split_node(std::span<const std::uint64_t> ids,
                                                               bool is_leaf) const {
    const std::uint64_t m = ids.size();
    std::vector<const CF*>& member = scratch_.split_features;
    std::vector<const double*>& means = scratch_.split_means;
    detail::fit(member, m, "the members of a split");
    detail::fit(means, m, "the members of a split");
    // Whether every member's mean holds dim values; read once here rather than per pair.
    bool means_hold_dim = true;
    for (std::uint64_t i = 0; i < m; ++i) {
        member[i] = is_leaf ? &checked_at(leaf_entries, ids[i]) : &checked_at(nodes, ids[i]).cf;
        means[i] = member[i]->mean.data();
        means_hold_dim = means_hold_dim && member[i]->mean.size() >= dim;
    }

    // 1: the member joins the first half.
    std::vector<unsigned char>& to_first = scratch_.to_first;
    checked_grow(to_first, m, "the members of a split");
    to_first.assign(m, 1);
    if (m >= 2) {
        // Condensed upper triangle, row by row; i * (2m - i - 1) is always even.
        const auto condensed_index = [m](std::uint64_t i, std::uint64_t k) {
            return i * (2 * m - i - 1) / 2 + (k - i - 1);
        };
        // Left unwritten until its row is filled: every value is written below before it is read.
        auto& pair_dist = scratch_.pair_dist;
        detail::fit(pair_dist, m * (m - 1) / 2, "the pair values of a split");
        std::uint64_t s1 = 0;
        std::uint64_t s2 = 1;
        double best = 0.0;
        for (std::uint64_t i = 0; i + 1 < m; ++i) {
            // A split of a large node takes a while.
            stop_point(detail::work_of(m - i - 1, dim));
            // Row i of the condensed triangle holds the pairs (i, k) for k > i, in order.
            double* row = pair_dist.data() + condensed_index(i, i + 1);
            measure_from<D>(*member[i], member.data() + i + 1, means.data() + i + 1, m - i - 1, means_hold_dim, row);
            for (std::uint64_t k = i + 1; k < m; ++k) {
                const double v = row[k - i - 1];
                // The first farthest pair wins; a pair must exceed 0.0 and a NaN never does.
                if (v > best) {
                    best = v;
                    s1 = i;
                    s2 = k;
                }
            }
        }
        const auto distance = [&](std::uint64_t i, std::uint64_t seed) {
            if (i == seed) return 0.0;
            return checked_at(pair_dist, i < seed ? condensed_index(i, seed) : condensed_index(seed, i));
        };
        std::uint64_t in_first = 0;
        std::uint64_t in_second = 0;
        for (std::uint64_t i = 0; i < m; ++i) {
            // Each member's two reads may miss the cache across a matrix of gigabytes.
            stop_point(kMinWorkPerStep);
            const double p = distance(i, s1);
            const double q = distance(i, s2);
            bool first;
            if (p < q) {
                first = true;
            } else if (p > q) {
                first = false;
            } else {
                // A tie or a NaN goes to the smaller half, the first when both are equal.
                first = in_first <= in_second;
            }
            to_first[i] = first ? 1 : 0;
            (first ? in_first : in_second) += 1;
        }
    }

    std::pair<Node, Node> halves{Node::make(dim, capacity, is_leaf), Node::make(dim, capacity, is_leaf)};
    for (std::uint64_t i = 0; i < m; ++i) {
        Node& half = to_first[i] != 0 ? halves.first : halves.second;
        link_child(half, ids[i]);
        half.cf.merge(*member[i]);
        stop_point(update_work());
    }
    return halves;
}

}  // namespace orvanum

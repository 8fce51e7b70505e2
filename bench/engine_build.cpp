// Engine-only build of one tree over generated blobs: its speed against the bare distance kernel doing
// the same number of evaluations, and a digest of every result bit.
//
// Build and run by hand:
//   cmake -S . -B build/bench -DORVANUM_BUILD_BENCH=ON && cmake --build build/bench -j
//   build/bench/bench/engine_build ROWS DIM MAXLEAVES [CAPACITY=32] [FEATURE=vii|vvi|vvv]
//                                  [DISTANCE=euclidean|...] [ABSORPTION=DISTANCE] [REPEAT=1]
// Prints the best wall time of REPEAT builds, points per second, the rebuild count, the leaf count,
// an FNV-1a digest over the counts, means and deviations of the leaf entries and the threshold (so
// two versions of the engine can be checked for identical results in one run), the number of
// distance and absorption evaluations the build made (counted in a separate build), and the time of
// the bare four-candidate kernel for that many evaluations against candidate blocks of 32 rows.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "cf_tree/cf_tree.hpp"
#include "distance/measures.hpp"
#include "distance/vector_distance.hpp"

namespace {

using namespace orvanum;

// A measure that counts its evaluations and otherwise is M. It reports itself as reading more than the
// means, so the searches finish every candidate through it and every evaluation is counted once.
inline std::uint64_t g_evaluations = 0;

template <class M>
struct Counted : M {
    static constexpr bool kMeansOnly = false;

    template <class CF, class E>
    static double point_value(const CF& a, E e) {
        ++g_evaluations;
        return M::point_value(a, e);
    }
    template <class CF, class E>
    static double cf_value(const CF& a, const CF& b, E e) {
        ++g_evaluations;
        return M::cf_value(a, b, e);
    }
    template <class CF>
    static double sq_dist_point(const CF& a, std::span<const double> x, std::uint64_t dim) {
        ++g_evaluations;
        return M::sq_dist_point(a, x, dim);
    }
    template <class CF>
    static double sq_dist_cf(const CF& a, const CF& b, std::uint64_t dim) {
        ++g_evaluations;
        return M::sq_dist_cf(a, b, dim);
    }
};

// Seconds the bare kernel takes for `evaluations` distances of one point to 32-row candidate blocks.
double kernel_seconds(std::uint64_t evaluations, std::size_t dim, bool squared) {
    constexpr std::size_t kRows = 32;
    std::vector<double> block(kRows * dim);
    std::vector<double> point(dim);
    std::mt19937_64 gen(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (double& v : block) v = normal(gen);
    for (double& v : point) v = normal(gen);
    std::vector<const double*> rows(kRows);
    for (std::size_t i = 0; i < kRows; ++i) rows[i] = block.data() + i * dim;
    double out[kRows];
    double sink = 0.0;
    const std::uint64_t calls = (evaluations + kRows - 1) / kRows;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t c = 0; c < calls; ++c) {
        point[c % dim] += 1e-300;  // a new point each call, so nothing is hoisted out of the loop
        if (squared) {
            vector_distances<true>(rows.data(), kRows, point.data(), dim, out);
        } else {
            vector_distances<false>(rows.data(), kRows, point.data(), dim, out);
        }
        sink += out[c % kRows];
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (sink == 42.0) std::printf(" ");
    return s;
}

std::vector<double> blobs(std::size_t rows, std::size_t dim) {
    std::mt19937_64 gen(42);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<int> centre(0, 19);
    std::vector<double> centres(20 * dim);
    std::uniform_real_distribution<double> box(-10.0, 10.0);
    for (double& c : centres) c = box(gen);
    std::vector<double> data(rows * dim);
    for (std::size_t r = 0; r < rows; ++r) {
        const int c = centre(gen);
        for (std::size_t k = 0; k < dim; ++k) data[r * dim + k] = centres[c * dim + k] + normal(gen);
    }
    return data;
}

struct Digest {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ULL;
    }
    void value(double v) { bytes(&v, sizeof v); }
    void value(std::uint64_t v) { bytes(&v, sizeof v); }
};

template <class CF>
void digest_entry(Digest& d, const CF& e) {
    d.value(static_cast<std::uint64_t>(e.n));
    for (std::uint64_t k = 0; k < e.dim; ++k) d.value(e.mean[k]);
    if constexpr (std::is_same_v<CF, VII>) {
        d.value(e.ssd);
    } else {
        for (const double v : e.ssd) d.value(v);
    }
}

struct Config {
    std::size_t rows, dim, max_leaves, capacity, repeat;
};

template <class Tree>
Tree build(const Config& c, const std::vector<double>& data) {
    Tree tree(c.dim, c.capacity, c.max_leaves, 0.0);
    for (std::size_t r = 0; r < c.rows; ++r) tree.insert_unchecked(std::span<const double>(data.data() + r * c.dim, c.dim));
    return tree;
}

template <class CF, class D, class A>
int run(const Config& c) {
    const std::vector<double> data = blobs(c.rows, c.dim);
    g_evaluations = 0;
    build<CFTree<CF, Counted<D>, Counted<A>>>(c, data);
    const std::uint64_t evaluations = g_evaluations;
    double best = 1e300;
    std::uint64_t rebuilds = 0, leaves = 0, digest = 0;
    for (std::size_t rep = 0; rep < c.repeat; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        const CFTree<CF, D, A> tree = build<CFTree<CF, D, A>>(c, data);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
        Digest d;
        for (const CF& e : tree.leaf_entries) digest_entry(d, e);
        d.value(tree.threshold);
        rebuilds = tree.rebuild_count;
        leaves = tree.leaf_entries.size();
        digest = d.h;
    }
    const double kernel = kernel_seconds(evaluations, c.dim, D::kSquaredKernel);
    std::printf("time %.4f s  %.3g points/s  rebuilds %llu  leaves %llu  digest %016llx  evaluations %llu"
                "  kernel %.4f s  tree/kernel %.2f\n",
                best, static_cast<double>(c.rows) / best, static_cast<unsigned long long>(rebuilds),
                static_cast<unsigned long long>(leaves), static_cast<unsigned long long>(digest),
                static_cast<unsigned long long>(evaluations), kernel, best / kernel);
    return 0;
}

template <class CF, class D>
int with_absorption(const Config& c, const std::string& a) {
    if (a == "euclidean") return run<CF, D, CentroidEuclideanDistance>(c);
    if (a == "manhattan") return run<CF, D, CentroidManhattanDistance>(c);
    if (a == "avgintercluster") return run<CF, D, AverageInterclusterDistance>(c);
    if (a == "avgintracluster") return run<CF, D, AverageIntraclusterDistance>(c);
    if (a == "varianceincrease") return run<CF, D, VarianceIncreaseDistance>(c);
    if (a == "radius") return run<CF, D, RadiusDistance>(c);
    std::fprintf(stderr, "unknown absorption %s\n", a.c_str());
    return 2;
}

template <class CF>
int with_distance(const Config& c, const std::string& d, const std::string& a) {
    if (d == "euclidean") return with_absorption<CF, CentroidEuclideanDistance>(c, a);
    if (d == "manhattan") return with_absorption<CF, CentroidManhattanDistance>(c, a);
    if (d == "avgintercluster") return with_absorption<CF, AverageInterclusterDistance>(c, a);
    if (d == "avgintracluster") return with_absorption<CF, AverageIntraclusterDistance>(c, a);
    if (d == "varianceincrease") return with_absorption<CF, VarianceIncreaseDistance>(c, a);
    if (d == "radius") return with_absorption<CF, RadiusDistance>(c, a);
    std::fprintf(stderr, "unknown distance %s\n", d.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ROWS DIM MAXLEAVES [CAPACITY] [FEATURE] [DISTANCE] [ABSORPTION] [REPEAT]\n", argv[0]);
        return 2;
    }
    const Config c{std::strtoull(argv[1], nullptr, 10), std::strtoull(argv[2], nullptr, 10),
                   std::strtoull(argv[3], nullptr, 10), argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 32,
                   argc > 8 ? std::strtoull(argv[8], nullptr, 10) : 1};
    const std::string feature = argc > 5 ? argv[5] : "vii";
    const std::string distance = argc > 6 ? argv[6] : "euclidean";
    const std::string absorption = argc > 7 ? argv[7] : distance;
    if (feature == "vii") return with_distance<VII>(c, distance, absorption);
    if (feature == "vvi") return with_distance<VVI>(c, distance, absorption);
    if (feature == "vvv") return with_distance<VVV>(c, distance, absorption);
    std::fprintf(stderr, "unknown feature %s\n", feature.c_str());
    return 2;
}

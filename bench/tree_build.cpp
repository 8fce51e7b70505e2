// Engine-only build time of one tree over generated blobs, with a digest of every result bit.
//
// Usage: tree_build ROWS DIM MAXLEAVES [CAPACITY=32] [FEATURE=vii|vvi|vvv] [DISTANCE=euclidean|...] [ABSORPTION] [REPEAT=1]
// Prints the best wall time of REPEAT builds, points per second, the rebuild count, the leaf
// count and an FNV-1a digest over the counts, means and deviations of the leaf entries, so two
// builds of the engine can be compared for speed and checked for identical results in one run.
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

namespace {

using namespace orvanum;

// Makes 20 centres whose coordinates are uniform in [-10, 10). Each row picks one centre and adds
// unit normal noise to each coordinate. The seed is fixed, so each run with the same ROWS and DIM
// hashes the same input, which the digest comparison between engine builds rests on.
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

// Hashes the count, then the dim means, then the deviation. VII holds one ssd value; the other
// feature types hold a sequence, hashed element by element. The count is cast so the same uint64
// overload and byte width are used whatever type n has.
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

// The data is made once, outside the timing. Each repetition times the tree's construction and
// every insertion; the digest is taken after the clock stops. The printed time is the minimum over
// repetitions, while the other figures come from the last one. With REPEAT 0 nothing is built:
// best stays 1e300 and the other figures stay 0.
template <class CF, class D, class A>
int run(const Config& c) {
    const std::vector<double> data = blobs(c.rows, c.dim);
    double best = 1e300;
    std::uint64_t rebuilds = 0, leaves = 0, digest = 0;
    for (std::size_t rep = 0; rep < c.repeat; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        CFTree<CF, D, A> tree(c.dim, c.capacity, c.max_leaves, 0.0);
        for (std::size_t r = 0; r < c.rows; ++r) tree.insert_unchecked(std::span<const double>(data.data() + r * c.dim, c.dim));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
        Digest d;
        for (const CF& e : tree.leaf_entries) digest_entry(d, e);
        // The final threshold is hashed too, so two builds that end with the same entries but
        // different thresholds still differ.
        d.value(tree.threshold);
        rebuilds = tree.rebuild_count;
        leaves = tree.leaf_entries.size();
        digest = d.h;
    }
    std::printf("time %.4f s  %.3g points/s  rebuilds %llu  leaves %llu  digest %016llx\n", best,
                static_cast<double>(c.rows) / best, static_cast<unsigned long long>(rebuilds),
                static_cast<unsigned long long>(leaves), static_cast<unsigned long long>(digest));
    return 0;
}

// Each name selects a measure type at compile time, so every feature, distance and absorption
// combination is instantiated. An unknown name prints an error and returns 2.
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
    // strtoull reads the leading decimal digits of each argument. CAPACITY defaults to 32 and
    // REPEAT to 1.
    const Config c{std::strtoull(argv[1], nullptr, 10), std::strtoull(argv[2], nullptr, 10),
                   std::strtoull(argv[3], nullptr, 10), argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 32,
                   argc > 8 ? std::strtoull(argv[8], nullptr, 10) : 1};
    const std::string feature = argc > 5 ? argv[5] : "vii";
    const std::string distance = argc > 6 ? argv[6] : "euclidean";
    // Without an ABSORPTION argument, the absorption measure is the same one named as the
    // distance.
    const std::string absorption = argc > 7 ? argv[7] : distance;
    if (feature == "vii") return with_distance<VII>(c, distance, absorption);
    if (feature == "vvi") return with_distance<VVI>(c, distance, absorption);
    if (feature == "vvv") return with_distance<VVV>(c, distance, absorption);
    std::fprintf(stderr, "unknown feature %s\n", feature.c_str());
    return 2;
}

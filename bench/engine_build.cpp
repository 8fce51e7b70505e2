// Engine-only build of one tree over generated blobs: its speed against the bare distance kernel doing
// the same number of evaluations, and a digest of every result bit.
//
// Build and run by hand:
//   cmake -S . -B build/bench -DORVANUM_BUILD_BENCH=ON && cmake --build build/bench -j
//   build/bench/bench/engine_build ROWS DIM MAXLEAVES [CAPACITY=32] [FEATURE=vii|vvi|vvv]
//                                  [DISTANCE=euclidean|...] [ABSORPTION=DISTANCE] [REPEAT=1]
// Counts may be written as 1e6 or 2.5e5 when their value is an exact integer; anything else is refused.
// Prints the best wall time of REPEAT builds, points per second, the rebuild count, the leaf count,
// an FNV-1a digest over the counts, means and deviations of the leaf entries and the threshold (so
// two versions of the engine can be checked for identical results in one run), the number of
// distance and absorption evaluations the build made (counted in a separate build), the time of the
// bare batched kernel (vector_distances) for that many evaluations against candidate blocks of 32 rows,
// and the kernels this processor runs (avx2-fma or portable).
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "cf_tree/cf_tree.hpp"
#include "distance/measures.hpp"
#include "distance/vector_distance.hpp"

namespace {

using namespace orvanum;

// A measure that counts its evaluations and otherwise is M. It reports itself as more than the
// distance of the means, so that no search chooses inside the kernel and every evaluation reaches
// exactly one of these entry points, batched or not, and counts once.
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
                "  kernel %.4f s  tree/kernel %.2f  kernels %s\n",
                best, static_cast<double>(c.rows) / best, static_cast<unsigned long long>(rebuilds),
                static_cast<unsigned long long>(leaves), static_cast<unsigned long long>(digest),
                static_cast<unsigned long long>(evaluations), kernel, best / kernel, vector_path_name());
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

// The significant digits of a decimal number: those before any exponent, without the point and
// without leading and trailing zeros ("" for zero).
std::string significant_digits(std::string_view number) {
    std::string digits;
    for (const char c : number.substr(0, number.find_first_of("eE"))) {
        if (c != '.') digits += c;
    }
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "";
    return digits.substr(first, digits.find_last_not_of('0') + 1 - first);
}

// A count written in decimal digits, optionally with a fraction and an exponent (1e6, 2.5e5), whose
// value is an exact integer that fits; nullopt for anything else. strtoull alone would read "1e6" as 1.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    // Digits, a point and an exponent, from a digit or the point on: no sign or space, and none of the
    // hexadecimal, infinite and NaN forms that strtod reads too. (strtod rather than std::from_chars,
    // which libc++ 14 has for integers only.)
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string_view::npos ||
        (text[0] != '.' && (text[0] < '0' || text[0] > '9'))) {
        return std::nullopt;
    }
    const std::string whole(text);
    char* end = nullptr;
    const double value = std::strtod(whole.c_str(), &end);
    if (end != whole.c_str() + whole.size()) return std::nullopt;
    // The text is its significant digits times a power of ten, and `value` the double nearest to it.
    // It is a count exactly when those digits, followed by some number of zeros, make an integer that
    // fits and rounds to `value`: two numbers ten times or more apart never round to the same double.
    std::string digits = significant_digits(text);
    if (digits.empty()) return 0;
    for (;; digits += '0') {
        std::uint64_t count = 0;
        const auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
        if (error != std::errc{} || last != digits.data() + digits.size()) return std::nullopt;
        if (static_cast<double>(count) == value) return count;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 9) {
        std::fprintf(stderr, "usage: %s ROWS DIM MAXLEAVES [CAPACITY] [FEATURE] [DISTANCE] [ABSORPTION] [REPEAT]\n", argv[0]);
        return 2;
    }
    // Every numeric argument is read whole or refused: a count that is silently cut short would time
    // a different build under the same command line.
    bool ok = true;
    const auto count = [&](int index, const char* name, std::uint64_t fallback, bool positive) -> std::size_t {
        if (index >= argc) return static_cast<std::size_t>(fallback);
        const std::optional<std::uint64_t> v = parse_count(argv[index]);
        if (!v || (positive && *v == 0) || *v > SIZE_MAX) {
            std::fprintf(stderr, "%s must be a whole number%s (digits, or a form such as 1e6), not '%s'\n", name,
                         positive ? " of at least 1" : "", argv[index]);
            ok = false;
            return 0;
        }
        return static_cast<std::size_t>(*v);
    };
    // The bare kernel needs a coordinate to vary, and the best of no builds is no figure.
    const Config c{count(1, "ROWS", 0, false), count(2, "DIM", 0, true), count(3, "MAXLEAVES", 0, false),
                   count(4, "CAPACITY", 32, false), count(8, "REPEAT", 1, true)};
    if (!ok) return 2;
    const std::string feature = argc > 5 ? argv[5] : "vii";
    const std::string distance = argc > 6 ? argv[6] : "euclidean";
    const std::string absorption = argc > 7 ? argv[7] : distance;
    if (feature == "vii") return with_distance<VII>(c, distance, absorption);
    if (feature == "vvi") return with_distance<VVI>(c, distance, absorption);
    if (feature == "vvv") return with_distance<VVV>(c, distance, absorption);
    std::fprintf(stderr, "unknown feature %s\n", feature.c_str());
    return 2;
}

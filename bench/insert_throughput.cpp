// Point-insertion throughput per feature type for a few sizes and dimensionalities.
//
// Build and run by hand:
//   cmake -S . -B build/bench -DORVANUM_BUILD_BENCH=ON && cmake --build build/bench -j
//   build/bench/bench/insert_throughput
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "cf_tree/cf_tree.hpp"
#include "distance/euclidean.hpp"

namespace {

using orvanum::CentroidEuclideanDistance;

// Rows gather round 20 centres on the diagonal: a row draws k in 0..19, and every coordinate is 5k
// plus unit normal noise. For example, k = 3 puts each coordinate near 15. The fixed seed gives
// each benchmark the same rows for the same shape.
std::vector<double> blobs(std::size_t rows, std::size_t dim) {
    std::mt19937_64 gen(42);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<int> centre(0, 19);
    std::vector<double> data(rows * dim);
    for (std::size_t r = 0; r < rows; ++r) {
        const double c = 5.0 * centre(gen);
        for (std::size_t k = 0; k < dim; ++k) data[r * dim + k] = c + normal(gen);
    }
    return data;
}

// range(0) is the row count and range(1) the dimension. The rows are made once, outside the timed
// loop. Each iteration times a fresh tree (capacity 32, at most 1000 leaves, threshold 0) built
// over all rows, so the time includes the tree's construction.
template <class CF>
void BM_Insert(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const auto dim = static_cast<std::size_t>(state.range(1));
    const auto data = blobs(rows, dim);
    std::uint64_t rebuilds = 0;
    for (auto _ : state) {
        orvanum::CFTree<CF, CentroidEuclideanDistance, CentroidEuclideanDistance> tree(dim, 32, 1000, 0.0);
        for (std::size_t r = 0; r < rows; ++r) {
            tree.insert_unchecked(std::span<const double>(data.data() + r * dim, dim));
        }
        // The counter reports the rebuild count of the last iteration's tree.
        rebuilds = tree.rebuild_count;
        // Keeps the built tree observable, so the build cannot be dropped as unused.
        benchmark::DoNotOptimize(tree.leaf_entries.data());
    }
    // Items are iterations times rows, so the reported rate is points inserted per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
    state.counters["rebuilds"] = static_cast<double>(rebuilds);
}

// Six shapes: 10,000 and 100,000 rows, each with dimensions 2, 8 and 32, timed in milliseconds.
void Shapes(benchmark::internal::Benchmark* b) {
    for (std::int64_t rows : {10'000, 100'000})
        for (std::int64_t dim : {2, 8, 32}) b->Args({rows, dim});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Insert<orvanum::VII>)->Apply(Shapes);
BENCHMARK(BM_Insert<orvanum::VVI>)->Apply(Shapes);
BENCHMARK(BM_Insert<orvanum::VVV>)->Apply(Shapes);

}  // namespace

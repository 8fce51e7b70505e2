// The batched vector kernels and their nearest search against a lane-order reference, bit for bit, on every path.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "distance/vector_distance.hpp"
#include "processor_features.hpp"
#include "test_support.hpp"

namespace orvanum::testing {
namespace {

using Distance = double (*)(const double*, const double*, std::uint64_t);
using Distances = void (*)(const double* const*, std::size_t, const double*, std::uint64_t, double*);
using NearestSearch = detail::Nearest (*)(const double* const*, std::size_t, const double*, std::uint64_t);

// Each path names its entry points and whether this processor can run them.
struct PortablePath {
    static bool runnable() { return true; }
    template <bool Squared, bool VFirst>
    static constexpr Distance one = &detail::portable::distance<Squared, VFirst>;
    template <bool Squared, bool VFirst>
    static constexpr Distances batch = &detail::portable::distances<Squared, VFirst>;
    template <bool Squared>
    static constexpr NearestSearch nearest = &detail::portable::nearest<Squared>;
};

#if ORVANUM_VECTOR_PATH
// Runnable by what the processor reports, not by the dispatch's choice, which KernelChoice checks.
struct Avx2Path {
    static bool runnable() { return processor_runs_avx2_and_fma(); }
    template <bool Squared, bool VFirst>
    static constexpr Distance one = &detail::avx2::distance<Squared, VFirst>;
    template <bool Squared, bool VFirst>
    static constexpr Distances batch = &detail::avx2::distances<Squared, VFirst>;
    template <bool Squared>
    static constexpr NearestSearch nearest = &detail::avx2::nearest<Squared>;
};
#endif

// The public single call measures its first vector minus its second, so v - u is the call with the
// vectors swapped.
template <bool Squared, bool VFirst>
double dispatched_distance(const double* u, const double* v, std::uint64_t dim) {
    const std::span<const double> a(VFirst ? v : u, dim), b(VFirst ? u : v, dim);
    return Squared ? sq_euclidean_distance(a, b, dim) : manhattan_distance(a, b, dim);
}

// The forms the engine calls, which choose the path by the processor.
struct DispatchedPath {
    static bool runnable() { return true; }
    template <bool Squared, bool VFirst>
    static constexpr Distance one = &dispatched_distance<Squared, VFirst>;
    template <bool Squared, bool VFirst>
    static constexpr Distances batch = &vector_distances<Squared, VFirst>;
    template <bool Squared>
    static constexpr NearestSearch nearest = &first_nearest<Squared>;
};

#if ORVANUM_VECTOR_PATH
using Paths = ::testing::Types<PortablePath, Avx2Path, DispatchedPath>;
#else
using Paths = ::testing::Types<PortablePath, DispatchedPath>;
#endif

struct PathNames {
    template <class P>
    static std::string GetName(int) {
        if constexpr (std::is_same_v<P, PortablePath>) return "portable";
        if constexpr (std::is_same_v<P, DispatchedPath>) return "dispatched";
        return "avx2";
    }
};

// Marks an addition or fused multiply-add of the reference that meets two NaNs of different payloads
// or signs. Which of them the result carries is left open: IEEE 754 does not say, and the compiler may
// swap the operands of these commutative operations (x86 returns the first). A subtraction keeps its
// operand order, so the NaN of each difference is fixed.
struct NanMeetings {
    bool* open;

    static std::uint64_t quieted(double x) { return bits(x) | 0x0008000000000000u; }
    void meet(double a, double b) const {
        if (std::isnan(a) && std::isnan(b) && quieted(a) != quieted(b)) *open = true;
    }
    double add(double a, double b) const {
        meet(a, b);
        return a + b;
    }
    double fma(double a, double b, double c) const {
        meet(a, b);
        meet(a, c);
        meet(b, c);
        return std::fma(a, b, c);
    }
};

// The reference value, and whether its NaN payload is left open.
using Reference = double (*)(const double*, const double*, std::uint64_t, bool*);

template <bool Squared, bool VFirst>
double traced_reference(const double* u, const double* v, std::uint64_t dim, bool* open) {
    *open = false;
    return reference_distance<Squared, VFirst>(u, v, dim, NanMeetings{open});
}

struct DistanceKind {
    const char* name;
    Reference reference;
    Distance one;
    Distances batch;
};

template <class P, bool Squared, bool VFirst>
DistanceKind distance_kind(const char* name) {
    return {name, &traced_reference<Squared, VFirst>, P::template one<Squared, VFirst>,
            P::template batch<Squared, VFirst>};
}

template <class P>
std::array<DistanceKind, 4> distance_kinds() {
    return {distance_kind<P, true, false>("squared, u - v"), distance_kind<P, true, true>("squared, v - u"),
            distance_kind<P, false, false>("manhattan, u - v"), distance_kind<P, false, true>("manhattan, v - u")};
}

struct NearestKind {
    const char* name;
    Reference reference;
    NearestSearch nearest;
};

template <class P>
std::array<NearestKind, 2> nearest_kinds() {
    return {NearestKind{"squared", &traced_reference<true, false>, P::template nearest<true>},
            NearestKind{"manhattan", &traced_reference<false, false>, P::template nearest<false>}};
}

// The choice of the scan that every nearest search follows, over the values given; the table of
// chosen candidates below pins that scan's rule.
detail::Nearest first_minimum(const std::vector<double>& values) {
    return detail::first_minimum(values.size(), [&](std::size_t i) { return values[i]; });
}

std::string describe(double x) {
    std::ostringstream os;
    os << std::hexfloat << x << " [0x" << std::hex << bits(x) << "]";
    return os.str();
}

// Counts the failed comparisons of a test and keeps the first few, so that a broken kernel says how
// much it breaks without flooding the log.
// A value whose NaN payload is open matches any NaN.
class Mismatches {
public:
    template <class Where>
    void same_value(double got, double want, bool payload_open, const Where& where) {
        ++checked_;
        if (!matches(got, want, payload_open)) fail(where, "got " + describe(got) + ", want " + describe(want));
    }
    template <class Where>
    void same_choice(detail::Nearest got, detail::Nearest want, bool payload_open, const Where& where) {
        ++checked_;
        if (got.index != want.index || !matches(got.value, want.value, payload_open)) {
            fail(where, "got " + std::to_string(got.index) + " with " + describe(got.value) + ", want " +
                            std::to_string(want.index) + " with " + describe(want.value));
        }
    }
    void report() const {
        EXPECT_EQ(failed_, 0u) << failed_ << " of " << checked_ << " comparisons failed; the first:\n" << shown_;
    }

private:
    static bool matches(double got, double want, bool payload_open) {
        return payload_open ? std::isnan(got) && std::isnan(want) : bits(got) == bits(want);
    }
    template <class Where>
    void fail(const Where& where, const std::string& what) {
        if (failed_++ < 12) shown_ += where() + ": " + what + "\n";
    }
    std::size_t checked_ = 0;
    std::size_t failed_ = 0;
    std::string shown_;
};

constexpr std::size_t kMaxCandidates = 9;
// Every vector carries these many NaN coordinates past dim, which a kernel that reads too far turns
// into a wrong value.
constexpr std::size_t kPoison = 8;

struct Trial {
    std::string label;
    std::uint64_t dim;
    std::vector<double> v;
    std::vector<std::vector<double>> u;

    std::vector<const double*> candidates() const {
        std::vector<const double*> out;
        for (const auto& x : u) out.push_back(x.data());
        return out;
    }
    std::string where(const char* kind, std::size_t n, std::size_t i) const {
        return std::string(kind) + ", " + label + ", dim " + std::to_string(dim) + ", n " + std::to_string(n) +
               ", candidate " + std::to_string(i);
    }
};

// A value the plain normal numbers never give: a NaN with its own sign and payload (quiet or
// signalling), a zero of either sign, an infinity, a subnormal, or a value whose square overflows.
double special_value(std::mt19937_64& gen) {
    const std::uint64_t sign = gen() & 0x8000000000000000u;
    const std::uint64_t payload = (gen() & 0x0007ffffffffffffu) | 1u;
    switch (gen() % 7) {
        case 0: return std::bit_cast<double>(sign | 0x7ff8000000000000u | payload);
        case 1: return std::bit_cast<double>(sign | 0x7ff0000000000000u | payload);
        case 2: return std::bit_cast<double>(sign);
        case 3: return std::bit_cast<double>(sign | 0x7ff0000000000000u);
        case 4: return std::bit_cast<double>(sign | payload);
        case 5: return std::bit_cast<double>(sign | 0x7fefffffffffffffu);
        default: return std::bit_cast<double>(sign | (std::uint64_t{0x400 + 520 + gen() % 400} << 52) | payload);
    }
}

// Random normal values of one scale, of mixed scales (so that the order of the additions shows in
// the last bits), and mixed scales with a few or many special values among them.
std::vector<Trial> random_trials() {
    constexpr std::uint64_t kDims[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 33};
    constexpr std::uint32_t kSeeds[] = {11, 2024, 77777};
    struct Flavour {
        const char* name;
        bool mixed_scales;
        double special_share;
    };
    constexpr Flavour kFlavours[] = {
        {"normal", false, 0.0}, {"mixed scales", true, 0.0}, {"few specials", true, 0.1}, {"many specials", true, 0.5}};
    std::vector<Trial> trials;
    for (const std::uint32_t seed : kSeeds) {
        std::mt19937_64 gen(seed);
        std::normal_distribution<double> normal(0.0, 1.0);
        std::uniform_int_distribution<int> exponent(-40, 40);
        std::uniform_real_distribution<double> share(0.0, 1.0);
        for (const Flavour& f : kFlavours) {
            for (const std::uint64_t dim : kDims) {
                const auto draw = [&] {
                    std::vector<double> x(dim + kPoison, kNaN);
                    for (std::uint64_t k = 0; k < dim; ++k) {
                        const int scale = f.mixed_scales ? exponent(gen) : 0;
                        x[k] = share(gen) < f.special_share ? special_value(gen) : std::ldexp(normal(gen), scale);
                    }
                    return x;
                };
                Trial t{std::string(f.name) + ", seed " + std::to_string(seed), dim, draw(), {}};
                for (std::size_t i = 0; i < kMaxCandidates; ++i) t.u.push_back(draw());
                trials.push_back(std::move(t));
            }
        }
    }
    return trials;
}

const std::vector<Trial>& trials() {
    static const std::vector<Trial> all = random_trials();
    return all;
}

template <class P>
class KernelContract : public ::testing::Test {
protected:
    void SetUp() override {
        if (!P::runnable()) GTEST_SKIP() << "this processor lacks AVX2 or FMA";
    }
};
TYPED_TEST_SUITE(KernelContract, Paths, PathNames);

// Each of the first n candidates, batched, has the bits of the reference and of the single call; the
// places past n are left alone.
TYPED_TEST(KernelContract, BatchedValueIsTheSingleEvaluation) {
    Mismatches m;
    for (const DistanceKind& kind : distance_kinds<TypeParam>()) {
        for (const Trial& t : trials()) {
            const std::vector<const double*> u = t.candidates();
            for (std::size_t n = 1; n <= kMaxCandidates; ++n) {
                const double untouched = std::bit_cast<double>(0x7ff80000deadbeefu);
                // Room for a whole batch past the last candidate, so that a kernel that writes too far
                // shows as a wrong value rather than corrupting the stack.
                std::array<double, kMaxCandidates + detail::kBatch> out;
                out.fill(untouched);
                kind.batch(u.data(), n, t.v.data(), t.dim, out.data());
                for (std::size_t i = 0; i < n; ++i) {
                    bool open = false;
                    const double want = kind.reference(u[i], t.v.data(), t.dim, &open);
                    m.same_value(out[i], want, open, [&] { return t.where(kind.name, n, i) + " (reference)"; });
                    m.same_value(out[i], kind.one(u[i], t.v.data(), t.dim), open,
                                 [&] { return t.where(kind.name, n, i) + " (single call)"; });
                }
                for (std::size_t i = n; i < out.size(); ++i) {
                    m.same_value(out[i], untouched, false,
                                 [&] { return t.where(kind.name, n, i) + " (past the end)"; });
                }
            }
        }
    }
    m.report();
}

TYPED_TEST(KernelContract, NearestIsTheFirstMinimumOfRandomCandidates) {
    Mismatches m;
    for (const NearestKind& kind : nearest_kinds<TypeParam>()) {
        for (const Trial& t : trials()) {
            const std::vector<const double*> u = t.candidates();
            std::vector<double> values;
            std::vector<bool> open;
            for (std::size_t n = 1; n <= kMaxCandidates; ++n) {
                bool payload_open = false;
                values.push_back(kind.reference(u[n - 1], t.v.data(), t.dim, &payload_open));
                open.push_back(payload_open);
                const detail::Nearest want = first_minimum(values);
                m.same_choice(kind.nearest(u.data(), n, t.v.data(), t.dim), want, open[want.index],
                              [&] { return t.where(kind.name, n, want.index); });
            }
        }
    }
    m.report();
}

double nan_with(std::uint64_t payload, bool negative = false) {
    return std::bit_cast<double>((negative ? 0xfff8000000000000u : 0x7ff8000000000000u) | payload);
}

// Candidates whose values are chosen: candidate i differs from v by offsets[i] at one coordinate, so
// its value is offsets[i] squared or its absolute value. The expected choice holds for both measures.
struct NearestCase {
    const char* name;
    std::vector<double> offsets;
    std::size_t expected;
};

const std::vector<NearestCase>& nearest_cases() {
    static const std::vector<NearestCase> cases = {
        {"single candidate", {3}, 0},
        {"single NaN candidate", {nan_with(1)}, 0},
        {"tie at 1 and 5, in two batches", {5, 2, 4, 4, 3, 2, 6}, 1},
        {"tie at 3 and 4, across the batch boundary", {5, 5, 5, 1, 1, 7, 8, 9}, 3},
        {"tie at 1 and 2, in one batch", {4, 2, 2, 3}, 1},
        {"all nine equal", {1, 1, 1, 1, 1, 1, 1, 1, 1}, 0},
        {"tie at 5 and 8, the later in a lower lane", {9, 9, 9, 9, 9, 2, 9, 9, 2}, 5},
        {"tie at 6 and 8, the later in a lower lane", {9, 9, 9, 9, 9, 9, 2, 9, 2}, 6},
        {"minimum in the last, partial batch", {9, 8, 7, 6, 5, 4, 3, 2, 1}, 8},
        {"zero offsets of either sign tie", {3, 0.0, -0.0, 0.0}, 1},
        {"negative then positive zero offset tie", {3, -0.0, 0.0}, 1},
        {"NaN first", {nan_with(2), 1, 0, nan_with(3), 2}, 0},
        {"negative NaN first of nine", {nan_with(4, true), 1, 2, 3, 4, 5, 6, 7, 0}, 0},
        {"NaN last", {3, 2, 4, nan_with(5)}, 1},
        {"NaN last of nine", {3, 2, 4, 5, 6, 7, 8, 9, nan_with(6)}, 1},
        {"NaN everywhere but the first",
         {2, nan_with(7), nan_with(8), nan_with(9), nan_with(10), nan_with(11), nan_with(12), nan_with(13)},
         0},
        {"NaN everywhere but one later",
         {nan_with(14), nan_with(15), nan_with(16), nan_with(17), nan_with(18), 1, nan_with(19)},
         0},
        {"NaNs around the minimum", {4, nan_with(20), 3, nan_with(21), nan_with(22), 1, nan_with(23)}, 5},
        {"all NaN",
         {nan_with(24), nan_with(25), nan_with(26), nan_with(27), nan_with(28), nan_with(29), nan_with(30),
          nan_with(31), nan_with(32)},
         0},
        {"infinities around a finite value", {kInf, kInf, 3, kInf}, 2},
        {"all infinite", {kInf, -kInf, kInf, -kInf, kInf}, 0},
        {"infinite first, then NaNs and infinities", {kInf, kNaN, kNaN, kNaN, kNaN, kInf}, 0},
        {"finite after infinities and NaNs", {kInf, kNaN, kInf, kNaN, kInf, kNaN, kInf, 7}, 7},
        {"squares that overflow", {0x1p600, 0x1p700, 5}, 2},
    };
    return cases;
}

// The nearest of the chosen candidates, with the varying coordinate alone (dim 1), in a lane of a
// full chunk, and in the tail after chunks; v is all zeros, so the value is exact.
TYPED_TEST(KernelContract, NearestKeepsTheFirstMinimum) {
    struct Placement {
        std::uint64_t dim;
        std::uint64_t at;
    };
    constexpr Placement kPlacements[] = {{1, 0}, {8, 7}, {16, 5}, {17, 16}};
    Mismatches m;
    for (const NearestKind& kind : nearest_kinds<TypeParam>()) {
        for (const NearestCase& c : nearest_cases()) {
            for (const Placement& place : kPlacements) {
                const std::vector<double> v(place.dim, 0.0);
                std::vector<std::vector<double>> storage;
                std::vector<const double*> u;
                std::vector<double> values;
                for (const double offset : c.offsets) {
                    storage.emplace_back(place.dim, 0.0).at(place.at) = offset;
                }
                for (const auto& x : storage) {
                    u.push_back(x.data());
                    bool open = false;  // a single NaN meets none other
                    values.push_back(kind.reference(x.data(), v.data(), place.dim, &open));
                }
                const detail::Nearest want = first_minimum(values);
                const auto where = [&] {
                    return std::string(kind.name) + ", " + c.name + ", dim " + std::to_string(place.dim);
                };
                ASSERT_EQ(want.index, c.expected) << where();
                m.same_choice(kind.nearest(u.data(), u.size(), v.data(), place.dim), want, false, where);
            }
        }
    }
    m.report();
}

}  // namespace
}  // namespace orvanum::testing

// Cluster-feature arithmetic: updates, merges and totals, bit for bit.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace orvanum::testing {
namespace {

// Typed fixture with no members of its own; each TYPED_TEST below runs once for every
// cluster-feature type in FeatureTypes, and the VII, VVI and VVV branches pick out the differences
// in layout.
template <class CF>
class ClusterFeatureTest : public ::testing::Test {};
TYPED_TEST_SUITE(ClusterFeatureTest, FeatureTypes);

// Compares element by element with same_bits rather than ==, so a +0.0 against a -0.0, or two
// NaNs, are told apart as the bit-exact tests need. A size mismatch ends only this helper through
// ASSERT_EQ, not the calling test.
void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(same_bits(got[k], want[k])) << "at " << k;
}

// VII holds its deviations as one scalar and the other types as a vector, so this wraps the scalar
// in a one-element vector and lets each typed test compare deviations the same way.
template <class CF>
std::vector<double> deviations(const CF& cf) {
    if constexpr (std::is_same_v<CF, VII>) {
        return {cf.ssd};
    } else {
        return cf.ssd;
    }
}

// Worked case: a = (1, 2) and b = (3, 4) give the mean (2, 3), and each coordinate lies 1 from it,
// so the per-dimension sum of squares is 1 + 1 = 2. VVI keeps {2, 2}, VII keeps their sum 4, and
// VVV also keeps the cross term (1-2)(2-3) + (3-2)(4-3) = 2.
TYPED_TEST(ClusterFeatureTest, TwoPointsGiveMeanAndDeviations) {
    const std::vector<double> a{1, 2}, b{3, 4};
    TypeParam cf = TypeParam::from_point(2, a);
    EXPECT_EQ(cf.n, 1u);
    EXPECT_EQ(cf.mean, a);
    EXPECT_EQ(cf.total_ssd(), 0.0);
    cf.add_point(b);
    EXPECT_EQ(cf.n, 2u);
    EXPECT_EQ(cf.mean, (std::vector<double>{2, 3}));
    std::vector<double> expected{2.0, 2.0, 2.0};  // VVV: positions (0,0), (0,1), (1,1)
    if constexpr (std::is_same_v<TypeParam, VII>) expected = {4.0};
    if constexpr (std::is_same_v<TypeParam, VVI>) expected = {2.0, 2.0};
    EXPECT_EQ(deviations(cf), expected);
    // For VVV the total is 4, not 6, so total_ssd adds only the diagonal cells and leaves out the
    // off-diagonal one.
    EXPECT_EQ(cf.total_ssd(), 4.0);
}

// Each added copy of the point gives a zero difference from the mean. The mean therefore stays
// exactly p, and every deviation must be +0.0 to the bit, never -0.0 or a rounding residue.
TYPED_TEST(ClusterFeatureTest, RepeatedPointKeepsMeanAndZeroDeviation) {
    const std::vector<double> p{0.1, -7.3, 1e8};
    TypeParam cf = TypeParam::from_point(3, p);
    for (int i = 0; i < 10; ++i) cf.add_point(p);
    EXPECT_EQ(cf.n, 11u);
    EXPECT_EQ(cf.mean, p);
    for (double d : deviations(cf)) EXPECT_TRUE(same_bits(d, 0.0));
}

// Each point holds more coordinates than dim, and the extra ones (99, -99, 5) must be ignored. The
// result is then exactly that of the two-point test.
TYPED_TEST(ClusterFeatureTest, LongerPointUsesOnlyFirstDimValues) {
    TypeParam cf = TypeParam::from_point(2, std::vector<double>{1, 2, 99});
    cf.add_point(std::vector<double>{3, 4, -99, 5});
    EXPECT_EQ(cf.mean, (std::vector<double>{2, 3}));
    EXPECT_EQ(cf.total_ssd(), 4.0);
}

TYPED_TEST(ClusterFeatureTest, MergeIntoEmptyCopiesExactly) {
    TypeParam other = TypeParam::from_point(3, std::vector<double>{1, 2, 3});
    other.add_point(std::vector<double>{0.5, -1, 7});
    other.add_point(std::vector<double>{2, 2, 2});
    // make gives a feature with n = 0, so this merge takes the copy path rather than the weighted
    // formula.
    TypeParam cf = TypeParam::make(3);
    // A node lists the address of its child's mean, so the copy goes into the buffer the mean has.
    const double* const mean_at = cf.mean.data();
    cf.merge(other);
    EXPECT_EQ(cf.n, other.n);
    EXPECT_EQ(cf.mean, other.mean);
    EXPECT_EQ(deviations(cf), deviations(other));
    EXPECT_EQ(cf.mean.data(), mean_at);
}

TYPED_TEST(ClusterFeatureTest, MergeOfEmptyOtherChangesNoBit) {
    TypeParam ordinary = TypeParam::from_point(2, std::vector<double>{1, 2});
    ordinary.add_point(std::vector<double>{3, 5});
    // Values that the merge formula, run with the empty operand's zero weight, would change: a -0.0
    // turns into +0.0, an infinite mean into NaN through 0 * inf.
    const TypeParam extreme = with_per_dim<TypeParam>(2, {-0.0, kInf}, {-0.0, -0.0}, -0.0);
    for (const TypeParam& before : {ordinary, extreme}) {
        TypeParam cf = before;
        // The merged operand is empty (n = 0), so every field must keep its exact bits, including
        // the -0.0 and infinite values of extreme.
        cf.merge(TypeParam::make(2));
        EXPECT_EQ(cf.n, before.n);
        expect_same_bits(cf.mean, before.mean);
        expect_same_bits(deviations(cf), deviations(before));
    }
}

// The first 15 points go to left and the other 25 to right; the merge of the two, and a feature
// fed all 40 in turn, must both agree with the two_pass reference. Means are checked to an
// absolute 1e-7, the total deviation to a relative 1e-9.
TYPED_TEST(ClusterFeatureTest, MergeMatchesTheUnionOfPoints) {
    const auto points = random_points(40, 4, 1e8, 7);
    TypeParam left = TypeParam::make(4), right = TypeParam::make(4), all = TypeParam::make(4);
    for (std::size_t i = 0; i < points.size(); ++i) {
        (i < 15 ? left : right).add_point(points[i]);
        all.add_point(points[i]);
    }
    left.merge(right);
    const Reference ref = two_pass(points, 4);
    EXPECT_EQ(left.n, ref.n);
    for (std::uint64_t k = 0; k < 4; ++k) EXPECT_NEAR(left.mean[k], ref.mean[k], 1e-7);
    EXPECT_NEAR(left.total_ssd(), ref.ssd, 1e-9 * ref.ssd);
    EXPECT_NEAR(all.total_ssd(), ref.ssd, 1e-9 * ref.ssd);
}

// With dim 0, each of the three points (two added, one merged) only raises n, giving 3. The empty
// total is pinned to the bit: +0.0 for VII and -0.0 for the vector types.
TYPED_TEST(ClusterFeatureTest, DimZeroChangesOnlyCount) {
    TypeParam cf = TypeParam::from_point(0, std::vector<double>{});
    cf.add_point(std::vector<double>{});
    TypeParam other = TypeParam::from_point(0, std::vector<double>{});
    cf.merge(other);
    EXPECT_EQ(cf.n, 3u);
    EXPECT_TRUE(cf.mean.empty());
    EXPECT_TRUE(same_bits(cf.total_ssd(), (std::is_same_v<TypeParam, VII> ? 0.0 : -0.0)));
}

// The NaN enters mean[0] and the deviations. Adding a finite point afterwards cannot clear it,
// because any arithmetic with NaN stays NaN.
TYPED_TEST(ClusterFeatureTest, NaNCoordinatePoisonsMeanAndDeviation) {
    TypeParam cf = TypeParam::from_point(2, std::vector<double>{1, 2});
    cf.add_point(std::vector<double>{std::nan(""), 2});
    EXPECT_TRUE(std::isnan(cf.mean[0]));
    EXPECT_TRUE(std::isnan(cf.total_ssd()));
    cf.add_point(std::vector<double>{1, 2});
    EXPECT_TRUE(std::isnan(cf.mean[0]));
}

// Each case runs one step on a copy of self and must throw InternalFault with the exact message.
// It must also leave n, mean and deviations bit-identical, so the lengths are checked before any
// field is written.
TYPED_TEST(ClusterFeatureTest, ShortOperandIsAFaultThatChangesNothing) {
    using CF = TypeParam;
    const CF full = from_rows<CF>({{1, 2, 3}, {0.5, -1, 7}});
    const std::vector<double> point{4, 5, 6}, short_point{4, 5};
    // `full` with the last value of its mean, or of its deviations, cut off; dim still says 3.
    const auto cut = [&](bool cut_deviations) {
        CF cf = full;
        if (!cut_deviations) {
            cf.mean.pop_back();
        } else if constexpr (!std::is_same_v<CF, VII>) {
            cf.ssd.pop_back();
        }
        return cf;
    };
    const std::string short_mean = "range end index 3 out of range for slice of length 2";
    struct Case {
        const char* what;
        CF self;
        std::function<void(CF&)> step;
        std::string fault;
    };
    // A short other merged into an empty feature takes the copy path, which is why it reports
    // kCopyLengths instead of the slice message the weighted paths give.
    std::vector<Case> cases{
        {"short point into an empty feature", CF::make(3), [&](CF& cf) { cf.add_point(short_point); }, short_mean},
        {"short point", full, [&](CF& cf) { cf.add_point(short_point); }, short_mean},
        {"own mean short, point", cut(false), [&](CF& cf) { cf.add_point(point); }, short_mean},
        {"own mean short, merge", cut(false), [&](CF& cf) { cf.merge(full); }, short_mean},
        {"other's mean short", full, [&](CF& cf) { cf.merge(cut(false)); }, short_mean},
        {"other's mean short, into an empty feature", CF::make(3), [&](CF& cf) { cf.merge(cut(false)); },
         std::string(fault_text::kCopyLengths)},
    };
    // VII's deviations are a scalar that cannot be cut, so the short-deviation cases exist only
    // for VVI and VVV. VVV packs 3 * 4 / 2 = 6 cells for dim 3, and cutting one leaves 5; VVI
    // holds 3 and is cut to 2.
    if constexpr (!std::is_same_v<CF, VII>) {
        const std::string short_ssd = std::is_same_v<CF, VVV> ? "range end index 6 out of range for slice of length 5"
                                                              : "range end index 3 out of range for slice of length 2";
        cases.push_back({"own deviations short, point", cut(true), [&](CF& cf) { cf.add_point(point); }, short_ssd});
        cases.push_back({"own deviations short, merge", cut(true), [&](CF& cf) { cf.merge(full); }, short_ssd});
        cases.push_back({"other's deviations short", full, [&](CF& cf) { cf.merge(cut(true)); }, short_ssd});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CF cf = c.self;
        try {
            c.step(cf);
            // Reached only when the step returns normally. The checks below still run, so a step
            // that both skips the fault and changes the feature reports both.
            ADD_FAILURE() << "expected a fault";
        } catch (const InternalFault& e) {
            EXPECT_EQ(e.what(), c.fault);
        }
        EXPECT_EQ(cf.n, c.self.n);
        expect_same_bits(cf.mean, c.self.mean);
        expect_same_bits(deviations(cf), deviations(c.self));
    }
}

// Points with i % 3 == 0 (10 of 30) go to left and the other 20 to right. Every cell i <= j is
// compared with the direct sum of products of deviations about the two_pass mean. The 1 +
// |expected| in the tolerance gives cells near zero an absolute floor.
TEST(ClusterFeatureVVV, MergeCombinesEveryMatrixPosition) {
    // Co-deviation of the union, checked against a direct computation for every position.
    const auto points = random_points(30, 5, 0.0, 3);
    VVV left = VVV::make(5), right = VVV::make(5);
    for (std::size_t i = 0; i < points.size(); ++i) (i % 3 == 0 ? left : right).add_point(points[i]);
    left.merge(right);
    const Reference ref = two_pass(points, 5);
    for (std::uint64_t i = 0; i < 5; ++i) {
        for (std::uint64_t j = i; j < 5; ++j) {
            double expected = 0.0;
            for (const auto& p : points) expected += (p[i] - ref.mean[i]) * (p[j] - ref.mean[j]);
            EXPECT_NEAR(left.ssd[packed_index(i, j, 5)], expected, 1e-9 * (1.0 + std::fabs(expected)));
        }
    }
}

// A merge rounds cell (lo, hi) of the matrix as weight * ((n2 * delta[hi]) * delta[lo]) + (other + own),
// where delta = other mean - own mean, f = n2 / n and weight = 1 - f. The values are chosen so that each
// other order of these operations, or the weight n1 / n, changes an off-diagonal cell: the table of
// orders shows it, and the merge must give the cells the stated order gives, written out.
TEST(ClusterFeatureVVV, MergeRoundsEveryCellInTheStatedOrder) {
    VVV own = VVV::make(3), other = VVV::make(3);
    own.n = 9;
    own.mean = {-0.78, 0.4, 2.72};
    own.ssd = {6.25, 0.96, 8.15, 7.13, 7.93, 7.28};
    other.n = 5;
    other.mean = {1.14, 0.09, 0.71};
    other.ssd = {3.84, 3.89, 1.38, 5.89, 1.03, 1.07};
    // Written as hex literals so that each expected cell is fixed to the bit.
    const std::vector<double> expected{0x1.5f06baa91b358p+4, 0x1.77eaef52cc36fp+1, -0x1.6ff1f4e1dd798p+1,
                                       0x1.aa864a502a215p+3, 0x1.5ecf6ee27345ep+3, 0x1.556066fc32528p+4};

    using Cell = double (*)(double weight, double n2, double hi, double lo, double other_cell, double own_cell);
    struct Order {
        const char* name;
        Cell cell;
    };
    const Order stated{"stated", [](double w, double n2, double hi, double lo, double oc, double c) {
                           return w * ((n2 * hi) * lo) + (oc + c);
                       }};
    // Each alternative rounds differently from the stated order. The loop below requires every one
    // of them to change at least one off-diagonal cell, so that the merge's bit-exact match can
    // only come from the stated order.
    const Order others[] = {
        {"(weight * (n2 * hi)) * lo",
         [](double w, double n2, double hi, double lo, double oc, double c) { return (w * (n2 * hi)) * lo + (oc + c); }},
        {"weight * (n2 * (hi * lo))",
         [](double w, double n2, double hi, double lo, double oc, double c) { return w * (n2 * (hi * lo)) + (oc + c); }},
        {"(weight * n2) * (hi * lo)",
         [](double w, double n2, double hi, double lo, double oc, double c) { return (w * n2) * (hi * lo) + (oc + c); }},
        {"weight * ((n2 * lo) * hi)",
         [](double w, double n2, double hi, double lo, double oc, double c) { return w * ((n2 * lo) * hi) + (oc + c); }},
        {"(product + other) + own",
         [](double w, double n2, double hi, double lo, double oc, double c) { return (w * ((n2 * hi) * lo) + oc) + c; }},
        {"(product + own) + other",
         [](double w, double n2, double hi, double lo, double oc, double c) { return (w * ((n2 * hi) * lo) + c) + oc; }},
        {"fused multiply-add", [](double w, double n2, double hi, double lo, double oc,
                                  double c) { return std::fma(w, (n2 * hi) * lo, oc + c); }},
        {"weight n1 / n", [](double, double n2, double hi, double lo, double oc, double c) {
             return (9.0 / 14.0) * ((n2 * hi) * lo) + (oc + c);
         }},
    };
    // f = 5/14 with n = 9 + 5 = 14. The weight is rounded as 1 - f, while the last alternative
    // uses 9/14 directly.
    const double weight = 1.0 - 5.0 / 14.0;
    const auto cells_of = [&](const Order& order) {
        std::vector<double> cells;
        // Walking lo and then hi from lo matches the row-major packing, so position k in cells is
        // packed cell k and lines up with expected.
        for (std::uint64_t lo = 0; lo < 3; ++lo) {
            for (std::uint64_t hi = lo; hi < 3; ++hi) {
                const std::uint64_t at = packed_index(lo, hi, 3);
                cells.push_back(order.cell(weight, 5.0, other.mean[hi] - own.mean[hi], other.mean[lo] - own.mean[lo],
                                           other.ssd[at], own.ssd[at]));
            }
        }
        return cells;
    };
    // Checks first that the written-out formula gives expected, so that expected is the stated
    // order's output and not just a copy of the merge's result.
    expect_same_bits(cells_of(stated), expected);
    for (const Order& order : others) {
        const std::vector<double> cells = cells_of(order);
        bool differs = false;
        // Only the off-diagonal cells are compared. On the diagonal hi and lo are the same value,
        // which makes orders such as (n2 * hi) * lo and (n2 * lo) * hi identical.
        for (const std::uint64_t at : {packed_index(0, 1, 3), packed_index(0, 2, 3), packed_index(1, 2, 3)}) {
            differs = differs || bits(cells[at]) != bits(expected[at]);
        }
        EXPECT_TRUE(differs) << order.name << " gives the stated off-diagonal cells";
    }

    // Merged only after cells_of, which reads own's mean and cells before the merge overwrites
    // them.
    own.merge(other);
    EXPECT_EQ(own.n, 14u);
    expect_same_bits(own.ssd, expected);
}

// For dim 4 the upper-triangle cells, read row by row, must take 0 to 9 in order: 4 + 3 + 2 + 1 =
// 10 cells.
TEST(ClusterFeatureVVV, PackedIndexIsRowMajorUpperTriangle) {
    std::vector<std::uint64_t> got;
    for (std::uint64_t i = 0; i < 4; ++i)
        for (std::uint64_t j = i; j < 4; ++j) got.push_back(packed_index(i, j, 4));
    EXPECT_EQ(got, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // The index is symmetric, so (3, 1) falls on the same cell as (1, 3).
    EXPECT_EQ(packed_index(3, 1, 4), packed_index(1, 3, 4));
}

TYPED_TEST(ClusterFeatureTest, WelfordStepsRoundAsWritten) {
    // Three points whose updates round. VII and VVI divide the difference d by the new count, VVV
    // multiplies it by the reciprocal, and the means part in the last bit. Each adds w * (d * d) to
    // the deviations; (w * d) * d or a fused multiply-add would give one unit more, 0x1.0bf258bf258c0p+2.
    TypeParam cf = TypeParam::from_point(1, std::vector<double>{0.1});
    cf.add_point(std::vector<double>{0.3});
    cf.add_point(std::vector<double>{2.7});
    // Only the mean is allowed to differ between types, by one unit in the last place, from VVV's
    // reciprocal multiply. The total deviation below must be the same bits for all three.
    const double mean = std::is_same_v<TypeParam, VVV> ? 0x1.0888888888888p+0 : 0x1.0888888888889p+0;
    EXPECT_TRUE(same_bits(cf.mean[0], mean));
    EXPECT_TRUE(same_bits(cf.total_ssd(), 0x1.0bf258bf258bfp+2));
}

}  // namespace
}  // namespace orvanum::testing

// Cluster-feature arithmetic: updates, merges and totals, bit for bit.
#include <cmath>
#include <limits>
#include <vector>

#include "test_support.hpp"

namespace orvanum::testing {
namespace {

template <class CF>
class ClusterFeatureTest : public ::testing::Test {};
TYPED_TEST_SUITE(ClusterFeatureTest, FeatureTypes);

template <class CF>
std::vector<double> deviations(const CF& cf) {
    if constexpr (std::is_same_v<CF, VII>) {
        return {cf.ssd};
    } else {
        return cf.ssd;
    }
}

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
    EXPECT_EQ(cf.total_ssd(), 4.0);
}

TYPED_TEST(ClusterFeatureTest, RepeatedPointKeepsMeanAndZeroDeviation) {
    const std::vector<double> p{0.1, -7.3, 1e8};
    TypeParam cf = TypeParam::from_point(3, p);
    for (int i = 0; i < 10; ++i) cf.add_point(p);
    EXPECT_EQ(cf.n, 11u);
    EXPECT_EQ(cf.mean, p);
    for (double d : deviations(cf)) EXPECT_TRUE(same_bits(d, 0.0));
}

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
    TypeParam cf = TypeParam::make(3);
    cf.merge(other);
    EXPECT_EQ(cf.n, other.n);
    EXPECT_EQ(cf.mean, other.mean);
    EXPECT_EQ(deviations(cf), deviations(other));
}

TYPED_TEST(ClusterFeatureTest, MergeOfEmptyOtherChangesNothing) {
    TypeParam cf = TypeParam::from_point(2, std::vector<double>{1, 2});
    cf.add_point(std::vector<double>{3, 5});
    const TypeParam before = cf;
    cf.merge(TypeParam::make(2));
    EXPECT_EQ(cf.n, before.n);
    EXPECT_EQ(cf.mean, before.mean);
    EXPECT_EQ(deviations(cf), deviations(before));
}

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

TYPED_TEST(ClusterFeatureTest, DimZeroChangesOnlyCount) {
    TypeParam cf = TypeParam::from_point(0, std::vector<double>{});
    cf.add_point(std::vector<double>{});
    TypeParam other = TypeParam::from_point(0, std::vector<double>{});
    cf.merge(other);
    EXPECT_EQ(cf.n, 3u);
    EXPECT_TRUE(cf.mean.empty());
    EXPECT_TRUE(same_bits(cf.total_ssd(), (std::is_same_v<TypeParam, VII> ? 0.0 : -0.0)));
}

TYPED_TEST(ClusterFeatureTest, NaNCoordinatePoisonsMeanAndDeviation) {
    TypeParam cf = TypeParam::from_point(2, std::vector<double>{1, 2});
    cf.add_point(std::vector<double>{std::nan(""), 2});
    EXPECT_TRUE(std::isnan(cf.mean[0]));
    EXPECT_TRUE(std::isnan(cf.total_ssd()));
    cf.add_point(std::vector<double>{1, 2});
    EXPECT_TRUE(std::isnan(cf.mean[0]));
}

TYPED_TEST(ClusterFeatureTest, ShortPointOnEmptyFeatureIsAFault) {
    TypeParam cf = TypeParam::make(3);
    EXPECT_THROW(cf.add_point(std::vector<double>{1, 2}), InternalFault);
}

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

TEST(ClusterFeatureVVV, PackedIndexIsRowMajorUpperTriangle) {
    std::vector<std::uint64_t> got;
    for (std::uint64_t i = 0; i < 4; ++i)
        for (std::uint64_t j = i; j < 4; ++j) got.push_back(packed_index(i, j, 4));
    EXPECT_EQ(got, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(packed_index(3, 1, 4), packed_index(1, 3, 4));
}

TYPED_TEST(ClusterFeatureTest, WelfordStepsRoundAsWritten) {
    // Three points whose updates round. VII and VVI divide the difference d by the new count, VVV
    // multiplies it by the reciprocal, and the means part in the last bit. Each adds w * (d * d) to
    // the deviations; (w * d) * d or a fused multiply-add would give one unit more, 0x1.0bf258bf258c0p+2.
    TypeParam cf = TypeParam::from_point(1, std::vector<double>{0.1});
    cf.add_point(std::vector<double>{0.3});
    cf.add_point(std::vector<double>{2.7});
    const double mean = std::is_same_v<TypeParam, VVV> ? 0x1.0888888888888p+0 : 0x1.0888888888889p+0;
    EXPECT_TRUE(same_bits(cf.mean[0], mean));
    EXPECT_TRUE(same_bits(cf.total_ssd(), 0x1.0bf258bf258bfp+2));
}

}  // namespace
}  // namespace orvanum::testing

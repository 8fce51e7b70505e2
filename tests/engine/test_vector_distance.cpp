// The vector helpers and the euclidean measure: lane order, tails, symmetry and special values.
#include <cmath>
#include <limits>
#include <vector>

#include "test_support.hpp"

// The fault test below hands a short vector to a full chunk; the compiler sees the vector load that
// the length check guards and warns about it although the check throws first.
#pragma GCC diagnostic ignored "-Warray-bounds"

namespace orvanum::testing {
namespace {

double left_to_right_sq(const std::vector<double>& u, const std::vector<double>& v, std::size_t dim) {
    double s = 0.0;
    for (std::size_t k = 0; k < dim; ++k) s = s + (u[k] - v[k]) * (u[k] - v[k]);
    return s;
}

TEST(VectorDistance, LaneOrderDecidesTheLastBit) {
    // Lane 1 collects both small terms before they meet 1.0; a left-to-right sum loses them.
    std::vector<double> u(16, 0.0), v(16, 0.0);
    u[0] = 1.0;
    u[1] = 0x1p-27;
    u[9] = 1.25 * 0x1p-27;
    EXPECT_TRUE(same_bits(sq_euclidean_distance(u, v, 16), 0x1.0000000000001p+0));
    EXPECT_TRUE(same_bits(left_to_right_sq(u, v, 16), 1.0));

    std::vector<double> w(16, 0.0);
    w[0] = 1.0;
    w[1] = 0x1p-54;
    w[9] = 1.5625 * 0x1p-54;
    EXPECT_TRUE(same_bits(manhattan_distance(w, v, 16), 0x1.0000000000001p+0));
}

TEST(VectorDistance, ChunkBoundariesAndTails) {
    for (std::uint64_t dim : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u}) {
        std::vector<double> u(dim), v(dim);
        for (std::uint64_t k = 0; k < dim; ++k) {
            u[k] = 0.1 * static_cast<double>(k + 1);
            v[k] = -0.37 * static_cast<double>(k * k);
        }
        const double expected = reference_distance<true>(u.data(), v.data(), dim);
        const double mexpected = reference_distance<false>(u.data(), v.data(), dim);
        SCOPED_TRACE(dim);
        EXPECT_TRUE(same_bits(sq_euclidean_distance(u, v, dim), expected));
        EXPECT_TRUE(same_bits(sq_euclidean_distance(v, u, dim), expected));
        EXPECT_TRUE(same_bits(manhattan_distance(u, v, dim), mexpected));
        EXPECT_TRUE(same_bits(manhattan_distance(v, u, dim), mexpected));
    }
}

TEST(VectorDistance, SpecialValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> a{1.0, 2.0, 3.0};
    EXPECT_TRUE(same_bits(sq_euclidean_distance(a, a, 3), 0.0));  // +0.0, never -0.0
    EXPECT_TRUE(same_bits(manhattan_distance(a, a, 3), 0.0));
    EXPECT_TRUE(same_bits(sq_euclidean_distance({}, {}, 0), 0.0));
    EXPECT_TRUE(std::isnan(sq_euclidean_distance(std::vector<double>{1, std::nan("")}, a, 2)));
    EXPECT_TRUE(std::isnan(manhattan_distance(std::vector<double>{inf}, std::vector<double>{inf}, 1)));
    EXPECT_EQ(inf, sq_euclidean_distance(std::vector<double>{inf}, std::vector<double>{0}, 1));
    // Coordinates beyond dim are not read.
    EXPECT_EQ(1.0, sq_euclidean_distance(std::vector<double>{1, 5}, std::vector<double>{0, -5}, 1));
}

TEST(VectorDistance, ShortVectorInAFullChunkIsAFault) {
    const std::vector<double> eight(8, 1.0), seven(7, 1.0);
    EXPECT_THROW(sq_euclidean_distance(seven, eight, 8), InternalFault);
    EXPECT_THROW(manhattan_distance(eight, seven, 8), InternalFault);
}

template <class CF>
class EuclideanMeasureTest : public ::testing::Test {};
TYPED_TEST_SUITE(EuclideanMeasureTest, FeatureTypes);

TYPED_TEST(EuclideanMeasureTest, MeasuresCentroidsOnly) {
    TypeParam a = TypeParam::from_point(2, std::vector<double>{0, 0});
    a.add_point(std::vector<double>{2, 2});  // mean (1, 1), non-zero deviation
    const TypeParam b = TypeParam::from_point(2, std::vector<double>{4, 5});
    EXPECT_EQ(25.0, CentroidEuclideanDistance::sq_dist_cf(a, b, 2));
    EXPECT_EQ(25.0, CentroidEuclideanDistance::sq_dist_point(a, std::vector<double>{4, 5, 100}, 2));
    // An empty feature is measured like a point at the origin.
    EXPECT_EQ(41.0, CentroidEuclideanDistance::sq_dist_point(TypeParam::make(2), std::vector<double>{4, 5}, 2));
}

}  // namespace
}  // namespace orvanum::testing

// The kernels the dispatch chooses, against what the processor reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "distance/vector_distance.hpp"
#include "processor_features.hpp"

namespace orvanum::testing {
namespace {

// A processor that runs AVX2 and FMA gets the vector kernels, any other the portable ones; a build
// without the vector kernels always runs the portable ones. The test command also runs these tests on
// emulated processors and names, in ORVANUM_EXPECTED_KERNELS, the kernels each must get, so that a
// misreading of the processor here cannot agree with the same misreading in the dispatch.
TEST(KernelChoice, FollowsWhatTheProcessorReports) {
#if ORVANUM_VECTOR_PATH
    const bool vector = processor_runs_avx2_and_fma();
#else
    const bool vector = false;
#endif
    const std::string want = vector ? "avx2-fma" : "portable";
    if (const char* expected = std::getenv("ORVANUM_EXPECTED_KERNELS")) {
        EXPECT_EQ(want, expected) << "the processor reads as " << (processor_runs_avx2_and_fma() ? "with" : "without")
                                  << " AVX2 and FMA";
    }
    EXPECT_EQ(detail::vector_path_available(), vector);
    EXPECT_EQ(vector_path_name(), want);
}

}  // namespace
}  // namespace orvanum::testing

// What the processor reports, read by the tests from CPUID and XGETBV themselves, so that the engine's
// own reading (the dispatch between the kernels) can be held against it.
#pragma once

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace orvanum::testing {

// Whether the processor runs AVX2 and FMA instructions: it reports AVX2 (CPUID leaf 7, EBX bit 5) and
// FMA (leaf 1, ECX bit 12), and the operating system saves the YMM registers (leaf 1, ECX bit 27,
// OSXSAVE, and bits 1 and 2 of XCR0: the SSE and AVX state). False on any other architecture.
inline bool processor_runs_avx2_and_fma() {
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool fma = (c >> 12) & 1u;
    const bool osxsave = (c >> 27) & 1u;
    if (!fma || !osxsave) return false;
    unsigned xcr0 = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0u));
    if ((xcr0 & 0x6u) != 0x6u) return false;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return (b >> 5) & 1u;
#else
    return false;
#endif
}

}  // namespace orvanum::testing

# How many jobs the builds and the engine tests run at once, in `jobs`, and exported as
# CMAKE_BUILD_PARALLEL_LEVEL for the builds that pip starts: the caller's CMAKE_BUILD_PARALLEL_LEVEL
# when it is set, otherwise one per processor. Sourced from the repository root by the scripts that build.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

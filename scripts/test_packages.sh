# The Debian packages the tests need, installed when missing (needs root and apt-get): CMake and make,
# which build the engine tests, GoogleTest, Google Benchmark (the insert benchmark is built with the
# tests), clang with libc++, GoogleTest's sources, qemu-user (aarch64 programs, and x86-64 processors
# without AVX2 and FMA) and, on x86-64, the aarch64 cross compiler. Sourced from the repository root by
# scripts/test.sh and scripts/test_portable.sh.
test_packages_missing() {
  local missing=()
  command -v cmake >/dev/null 2>&1 || missing+=(cmake)
  command -v make >/dev/null 2>&1 || missing+=(make)
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
  command -v clang++ >/dev/null 2>&1 || missing+=(clang)
  if ! command -v clang++ >/dev/null 2>&1 ||
     ! echo '#include <vector>' | clang++ -stdlib=libc++ -x c++ -fsyntax-only - >/dev/null 2>&1; then
    missing+=(libc++-dev libc++abi-dev)
  fi
  [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
  command -v qemu-x86_64 >/dev/null 2>&1 && command -v qemu-aarch64 >/dev/null 2>&1 || missing+=(qemu-user)
  if [ "$(uname -m)" = x86_64 ]; then
    command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || missing+=(g++-aarch64-linux-gnu)
  fi
  echo "${missing[@]}"
}

packages=$(test_packages_missing)
if [ -n "$packages" ]; then
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "missing: $packages (Debian package names)" >&2
    exit 1
  fi
  echo "installing Debian packages: $packages"
  apt-get update -q >/dev/null
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q $packages >/dev/null
fi

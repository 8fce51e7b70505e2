# The engine-test step the test commands share: build the GoogleTest suite in build/NAME with the CMake
# arguments that follow NAME, run it, and print what fails and the summaries, not a line per test.
# Sourced from the repository root by scripts/test.sh and scripts/test_portable.sh, which set `jobs`
# (scripts/build_jobs.sh).

# Runs a command with its output held back: shown in full when the command fails, dropped otherwise.
quietly() {
  local log status=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then cat "$log" >&2; fi
  rm -f "$log"
  return "$status"
}

engine_tests() {
  local dir=build/$1 start=$SECONDS
  shift
  quietly cmake -S . -B "$dir" -DORVANUM_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release "$@"
  quietly cmake --build "$dir" -j "$jobs"
  # CTest writes a start line and a result line per test; the lines of the tests that passed are
  # dropped, a failing test's result line and output stay, and so do the summary and the list of
  # failures. The pipeline fails when CTest does.
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" 2>&1 |
    { grep -v -E '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$' || true; }
  echo "engine tests in $dir: $((SECONDS - start)) s"
}

#!/usr/bin/env bash
# Builds both libraries (the CUDA one where nvcc is found) and runs every test; then builds
# everything again with clang under AddressSanitizer and UndefinedBehaviorSanitizer and runs
# the C++ tests, the Java tests on the instrumented library, and the fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
jobs=$(nproc)

# The configurations are CMake presets (CMakePresets.json).
for preset in release sanitize; do
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# What the logs hold beyond pass and fail.
grep -h -o -E "bad input: .*|fuzzer: .*" build/Testing/Temporary/LastTest.log \
  build-sanitize/Testing/Temporary/LastTest.log || true

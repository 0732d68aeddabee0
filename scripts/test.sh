#!/usr/bin/env bash
# Builds both libraries (the CUDA one where nvcc is found) and runs every test; then builds
# everything again with clang under AddressSanitizer and UndefinedBehaviorSanitizer and runs
# the C++ tests, the Java tests on the instrumented library, and the fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DQUARVEL_SANITIZE=address,undefined -DQUARVEL_FUZZ=ON -DQUARVEL_FUZZ_SECONDS=60
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

# What the logs hold beyond pass and fail.
grep -h -o -E "bad input: .*|fuzzer: .*" build/Testing/Temporary/LastTest.log \
  build-sanitize/Testing/Temporary/LastTest.log || true

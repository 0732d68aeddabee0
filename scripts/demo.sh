#!/usr/bin/env bash
# Builds the jar (build/quarvel.jar, its POM beside it) and the demo, and blurs the sample
# image with the jar as a user runs it: the jar's loader picks the build (the CPU build where
# there is no GPU). Arguments go to the demo: [input.png|-] [output.png] [radius]
# [keyColor RRGGBB] [blend per mille].
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
# ptxas states each kernel's registers, which the benchmarks read; errors still show.
cmake --build build -j "$(nproc)" --target quarvel_jars quarvel_demo 2> >(grep -Ev "^(ptxas info|    [0-9]+ bytes stack frame)" >&2) >/dev/null
mkdir -p build/demo
[ $# -gt 0 ] || set -- - build/demo/blurred.png
exec java -jar build/quarvel-demo.jar "$@"

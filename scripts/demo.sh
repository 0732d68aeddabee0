#!/usr/bin/env bash
# Builds the CPU build and blurs the sample image with it (no GPU needed). Arguments go to
# the demo: [input.png|-] [output.png] [radius] [keyColor RRGGBB] [blend per mille].
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build build -j "$(nproc)" --target quarvel_cuda_cpu quarvel_demo >/dev/null
mkdir -p build/demo
[ $# -gt 0 ] || set -- - build/demo/blurred.png
exec java -Djava.library.path=build/cpu -cp build/quarvel-nonative.jar:build/quarvel-demo.jar tesmoor.quarvel.demo.BlurDemo "$@"

#!/usr/bin/env bash
# The blur's kernel in the simulated GPU's cycle model (../shared/gpusim, its RTX 2060-class
# configuration; counts are deterministic): both passes of a whole-image blur through the
# checked Java entry, and beside them a coalesced copy of the same bytes and a plain tiled row
# blur (bench/gpusim/yardsticks.cu). For each launch: simulated cycles, the same net of the
# simulator's kernel launch latency, net cycles per thousand pixels, and global memory
# requests (reads, writes) per pixel.
#   scripts/bench-gpusim.sh          256x256 at r = 5, 30, 100 and 512x512 at r = 5 (minutes)
#   scripts/bench-gpusim.sh --long   also 512x512 at r = 30, 100 and 1024x512, 1024x1024 at r = 5
#   scripts/bench-gpusim.sh --narrow regions of a 512x512 image narrower or lower than a block
#                                    (no yardsticks: they blur whole images)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
gpusim=$root/../shared/gpusim
# width height radius [top left bottom right]; the whole image where no region is given
cases=("256 256 5" "256 256 30" "256 256 100" "512 512 5")
[ "${1:-}" = "--long" ] && cases+=("512 512 30" "512 512 100" "1024 512 5" "1024 1024 5")
[ "${1:-}" = "--narrow" ] && cases=("512 512 100 0 224 512 288" "512 512 100 0 246 512 266" "512 512 100 0 192 512 320"
  "512 512 30 0 248 512 264" "512 512 30 0 240 512 280" "512 512 5 0 250 512 262" "512 512 100 224 0 288 512")

scripts/setup.sh test
cmake --preset release >/dev/null
cmake --build build -j "$(nproc)" --target quarvel_cuda_gpusim gpusim_yardsticks quarvel_java_tests >/dev/null
latency=$(awk '$1 == "-gpgpu_kernel_launch_latency" { print $2 }' "$gpusim/gpgpusim.config")
logs=$root/build/bench/gpusim-logs  # the simulator's own reports, kept for a closer look
rm -rf "$logs" && mkdir -p "$logs"

name() {  # a case's name: the image, and its region where one is given
  local w=$1 h=$2 t=${4:-0} l=${5:-0} b=${6:-$2} r=${7:-$1}
  if [ "$t $l $b $r" = "0 0 $h $w" ]; then echo "${w}x$h"; else echo "${w}x$h@$((r - l))x$((b - t))+$l+$t"; fi
}
for c in "${cases[@]}"; do
  read -r w h r t l b rt <<<"$c"
  n=$(name $w $h $r $t $l $b $rt)
  "$gpusim/gpusim-run" --perf "$root/build/gpusim/libquarvel_cuda.so" java -Djava.library.path="$root/build/gpusim" \
    -cp "$root/build/quarvel-nonative.jar:$root/build/tests/java/quarvel-tests.jar" tesmoor.quarvel.testing.Scenarios \
    blur "$r" "$w" "$h" "${t:-0}" "${l:-0}" "${b:-$h}" "${rt:-$w}" >"$logs/blur_${n}_$r.log" 2>&1 &
  [ -n "$t" ] || "$gpusim/gpusim-run" --perf "$root/build/bench/gpusim_yardsticks" "$root/build/bench/gpusim_yardsticks" \
    "$w" "$h" "$r" >"$logs/yardsticks_${n}_$r.log" 2>&1 &
done
wait

printf '%-22s %3s  %-10s %9s %9s %11s %8s %8s\n' image r launch cycles net "net/1000px" reads/px writes/px
for c in "${cases[@]}"; do
  read -r w h r t l b rt <<<"$c"
  n=$(name $w $h $r $t $l $b $rt)
  kinds=(blur)
  [ -n "$t" ] || kinds+=(yardsticks)
  for kind in "${kinds[@]}"; do
    log=$logs/${kind}_${n}_$r.log
    grep -q 'blur returned\|yardsticks done' "$log" || { echo "$kind ${w}x$h r=$r failed:" >&2; tail -5 "$log" >&2; exit 1; }
    # The simulator's memory counts add up over the run: each launch's are the difference.
    # Per pixel of the region, which is what the kernels work on.
    px=$(( (${rt:-$w} - ${l:-0}) * (${b:-$h} - ${t:-0}) ))
    awk -v image="$n" -v r="$r" -v px=$px -v latency="$latency" '
      /^kernel_name = / {  # a mangled name: _Z, the length of the name, the name, its parameters
        name = $3
        if (match(name, /^_Z[0-9]+/)) name = substr(name, RLENGTH + 1, substr(name, 3, RLENGTH - 2) + 0)
      }
      /^gpu_sim_cycle = / { cycles = $3 }
      /^gpgpu_n_mem_read_global = / { reads = $3 }
      /^gpgpu_n_mem_write_global = / {
        writes = $3; pass = name == "cudaGaussianBlurKernel" ? "pass " (++n) : name == "cudaGaussianBlurKeyMarginsKernel" ? "margins" : name
        sub(/^yardstick/, "", pass)
        printf "%-22s %3d  %-10s %9d %9d %11.1f %8.3f %8.3f\n", image, r, pass, cycles, cycles - latency,
          1000 * (cycles - latency) / px, (reads - lastReads) / px, (writes - lastWrites) / px
        lastReads = reads; lastWrites = writes
      }' "$log"
  done
done

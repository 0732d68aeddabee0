#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, where they are missing.
set -euo pipefail

packages=(
  cmake g++ binutils openjdk-17-jdk-headless   # the CPU build and the JVM
  libgtest-dev libgmock-dev junit5              # the C++ and Java tests
  clang libclang-rt-14-dev valgrind             # sanitizers, the fuzzer, memcheck
  qemu-user libc6-arm64-cross                   # the aarch64 build's tests, an old processor model
)
# "scripts/setup.sh bench" adds what the benchmarks measure against.
[ "${1:-}" != bench ] || packages+=(libbenchmark-dev libopencv-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The shipped CPU libraries' compiler: Zig (its clang, for glibc 2.17), from PyPI, pinned.
zig_version=0.13.0
if [ "$(python3 -m ziglang version 2>/dev/null)" != "$zig_version" ]; then
  echo "installing: ziglang $zig_version (PyPI)"
  python3 -m pip install -q "ziglang==$zig_version" 2>/dev/null ||
    python3 -m pip install -q --break-system-packages "ziglang==$zig_version"
fi

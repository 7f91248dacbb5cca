#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time over its corpus.
#   scripts/fuzz.sh [SECONDS]   default 20 seconds per target
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
bash "$root/scripts/deps.sh"
CXX=clang++-19 bash "$root/scripts/build.sh" "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANE_FUZZ=ON -DKORVANE_BENCH=OFF -DKORVANE_FUZZ_SECONDS="$seconds"
cd "$root/build-fuzz"
ctest --output-on-failure -L fuzz -j"$(nproc)"

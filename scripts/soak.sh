#!/usr/bin/env bash
# A long soak run against a fresh Release server: many clients doing random valid and
# invalid actions for a while, then the end checks (see bench/soak.cpp).
#   scripts/soak.sh [--clients N] [--seconds S] [--actions N] [--seed N] [--keep]
# Defaults: 300 clients for 600 seconds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target korvane-server soak -j"${JOBS:-2}"
exec "$build/bench/soak" --server-bin "$build/korvane-server" --clients 300 --seconds 600 "$@"

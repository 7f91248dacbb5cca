#!/usr/bin/env bash
# Installs what is missing, builds and runs every test through CTest.
#   scripts/test.sh             the quick run: one Release build, every test
#   scripts/test.sh --sanitize  also the AddressSanitizer+UBSan and ThreadSanitizer builds
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=0
for arg in "$@"; do
  case $arg in
    --sanitize) sanitize=1 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

bash "$root/scripts/deps.sh"

run_suite() {  # DIR [cmake options...]
  local dir=$1; shift
  bash "$root/scripts/build.sh" "$dir" "$@"
  (cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout 600)
}

run_suite "$root/build" -DCMAKE_BUILD_TYPE=Release
if ((sanitize)); then
  run_suite "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_SANITIZE=address,undefined
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_suite "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_SANITIZE=thread
fi

#!/usr/bin/env bash
# Installs what is missing, builds and runs every test through CTest.
#   scripts/test.sh             the quick run: one Release build, every test
#   scripts/test.sh --sanitize  also the whole suite under AddressSanitizer+UBSan and under
#                               ThreadSanitizer, and a short run of every fuzz target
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

passed=0
failed=0
status=0
run_suite() {  # NAME DIR CTEST-ARGS -- CMAKE-OPTIONS...
  local name=$1 dir=$2; shift 2
  local ctest_args=()
  while [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  shift
  echo "=== $name: building in $dir"
  bash "$root/scripts/build.sh" "$dir" "$@" > "$dir.build.log" 2>&1 || {
    tail -50 "$dir.build.log"; echo "=== $name: build failed"; status=1; failed=$((failed + 1)); return; }
  echo "=== $name: testing"
  local log
  log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout 900 "${ctest_args[@]}") 2>&1 | tee "$log" || status=1
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true)
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  elif ! grep -q 'No tests were found' "$log"; then
    status=1
  fi
  rm -f "$log"
}

mkdir -p "$root/build"
run_suite release "$root/build" -- -DCMAKE_BUILD_TYPE=Release
if ((sanitize)); then
  # -O1 with line tables only: reports keep file and line, and the builds stay quick.
  san_build=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1")
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  run_suite asan "$root/build-asan" -- "${san_build[@]}" \
    -DKORVANE_SANITIZE=address,undefined -DKORVANE_BENCH=OFF
  run_suite tsan "$root/build-tsan" -- "${san_build[@]}" \
    -DKORVANE_SANITIZE=thread -DKORVANE_BENCH=OFF
  CXX=clang++-19 run_suite fuzz "$root/build-fuzz" -L fuzz -- "${san_build[@]}" \
    -DKORVANE_FUZZ=ON -DKORVANE_BENCH=OFF -DKORVANE_FUZZ_SECONDS="${KORVANE_FUZZ_SECONDS:-20}"
  echo "all suites: $passed passed, $failed failed"
fi
exit $status

#!/usr/bin/env bash
# Load benchmarks of the game endpoint over loopback (bench/README.md explains them).
#   scripts/bench.sh              build in Release, then measure the echo server and,
#                                 when it builds and listens, build/korvane-server
# Knobs (environment): ROUNDS (3) alternating ping rounds, PING_SECONDS (5),
# LOAD_SECONDS (10) for match and relay, CONNECT_CONNS (10000), MATCHES (500),
# SESSIONS (100), RELAY_THINK_MS ("1000 250") paced relay runs, THREADS (1) generator threads, ECHO_PORT (18765),
# SERVER_PORT (18766), SERVER_BIN (build/korvane-server), BENCH_TMP (system temp dir) for the server's config and
# database, SKIP_BUILD=1 to use the binaries as they are.
# Every step is bounded: each generator run has a set-up limit, a duration and
# an outer time-out, and the servers started here are stopped on the way out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
ROUNDS=${ROUNDS:-3}
PING_SECONDS=${PING_SECONDS:-5}
LOAD_SECONDS=${LOAD_SECONDS:-10}
CONNECT_CONNS=${CONNECT_CONNS:-10000}
MATCHES=${MATCHES:-500}
SESSIONS=${SESSIONS:-100}
# Think times of the paced relay runs: one and four commands a second from every player.
RELAY_THINK_MS=${RELAY_THINK_MS:-1000 250}
THREADS=${THREADS:-1}
ECHO_PORT=${ECHO_PORT:-18765}
SERVER_PORT=${SERVER_PORT:-18766}

if [ "${SKIP_BUILD:-0}" != 1 ]; then
  bash "$root/scripts/deps.sh"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target loadgen echo_server -j"$(nproc)"
  if ! cmake --build "$build" --target korvane-server -j"$(nproc)" >/dev/null 2>&1; then
    echo "bench: korvane-server does not build here; measuring the echo server only" >&2
  fi
fi
loadgen=$build/bench/loadgen
echo_server=$build/bench/echo_server
server=${SERVER_BIN:-$build/korvane-server}

# Ten thousand held connections need as many descriptors in both processes.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

tmp=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/korvane-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# waitListening PORT PID: true once PORT accepts connections, within 10 seconds,
# false when the process has gone or the time is up.
waitListening() {
  local port=$1 pid=$2
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# run TARGET SCENARIO CONNS SECONDS [loadgen options...]: one generator run;
# prints its summary and appends its RESULT line, tagged, to $tmp/results.
run() {
  local target=$1 scenario=$2 conns=$3 seconds=$4; shift 4
  local port pid
  if [ "$target" = echo ]; then port=$ECHO_PORT pid=$echo_pid; else port=$SERVER_PORT pid=$server_pid; fi
  local limit=$((${seconds%.*} + 150))
  local out
  out=$(timeout -k 5 "$limit" "$loadgen" --url "ws://127.0.0.1:$port/game" --scenario "$scenario" \
          --conns "$conns" --duration "$seconds" --pid "$pid" --threads "$THREADS" \
          --setup-timeout 120 "$@" 2>"$tmp/loadgen.err") || true
  local summary result
  summary=$(grep -v '^RESULT ' <<<"$out" || true)
  result=$(grep '^RESULT ' <<<"$out" || true)
  printf '%-6s %s\n' "$target" "${summary:-no result: $(tail -n 3 "$tmp/loadgen.err" | tr '\n' ' ')}"
  [ -n "$result" ] && echo "target=$target $result" >>"$tmp/results"
  grep -m 3 'note:' "$tmp/loadgen.err" | sed 's/^/       /' || true
}

# field KEY LINE: the value of KEY in a key=value line.
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p" | head -n 1; }

# median TARGET SCENARIO CONNS KEY: the median of KEY over the matching runs.
median() {
  grep "^target=$1 RESULT scenario=$2 conns=$3 " "$tmp/results" 2>/dev/null |
    while read -r line; do field "$4" "$line"; done | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

"$echo_server" "127.0.0.1:$ECHO_PORT" 2>"$tmp/echo.log" &
echo_pid=$!
pids+=("$echo_pid")
waitListening "$ECHO_PORT" "$echo_pid" || { echo "bench: echo server did not start" >&2; cat "$tmp/echo.log" >&2; exit 1; }

server_pid=
if [ -x "$server" ]; then
  mkdir -p "$tmp/server"
  cat >"$tmp/server/server.yaml" <<EOF
server:
  address: "127.0.0.1:$SERVER_PORT"
  max_connections: 20000
  max_sessions: 20000
  max_queue_length: 20000
database:
  path: "$tmp/server/bench.db"
EOF
  (cd "$tmp/server" && exec "$server" -config "$tmp/server/server.yaml" 2>"$tmp/server.log") &
  server_pid=$!
  pids+=("$server_pid")
  if ! waitListening "$SERVER_PORT" "$server_pid"; then
    echo "bench: korvane-server did not listen; measuring the echo server only" >&2
    tail -n 5 "$tmp/server.log" >&2 || true
    server_pid=
  fi
fi
targets=(echo)
[ -n "$server_pid" ] && targets+=(server)

echo "== ping: $ROUNDS alternating rounds of ${PING_SECONDS}s at 50 and 500 connections"
for round in $(seq "$ROUNDS"); do
  for conns in 50 500; do
    for t in "${targets[@]}"; do run "$t" ping "$conns" "$PING_SECONDS"; done
  done
done
for conns in 50 500; do
  e=$(median echo ping "$conns" cpu_us_per_op)
  line="ping $conns conns: median server CPU per round trip: echo $e us"
  if [ -n "$server_pid" ]; then
    s=$(median server ping "$conns" cpu_us_per_op)
    ratio=$(awk -v s="$s" -v e="$e" 'BEGIN { if (e > 0 && s > 0) printf "%.2f", s / e; else print "n/a" }')
    line="$line, server $s us, ratio $ratio (target <= 1.15)"
  fi
  echo "$line"
done

echo "== connect: $CONNECT_CONNS held connections"
for t in "${targets[@]}"; do run "$t" connect "$CONNECT_CONNS" 2; done

if [ -n "$server_pid" ]; then
  # A pair of players shows whether the server already plays matches and relays.
  probe() { timeout -k 5 60 "$loadgen" --url "ws://127.0.0.1:$SERVER_PORT/game" --scenario "$1" --conns "$2" \
              --duration 1 --setup-timeout 10 2>/dev/null | grep '^RESULT ' || true; }
  p=$(probe match 2)
  if [ -n "$p" ] && [ "$(field ops "$p")" -gt 0 ] 2>/dev/null; then
    echo "== match: $MATCHES concurrent matches"
    run server match $((MATCHES * 2)) "$LOAD_SECONDS"
    run server match $((MATCHES * 2)) "$LOAD_SECONDS" --think-ms 100
  else
    echo "== match: skipped, the server does not play quick matches yet"
  fi
  p=$(probe relay 10)
  if [ -n "$p" ] && [ "$(field ops "$p")" -gt 0 ] 2>/dev/null; then
    echo "== relay: $SESSIONS ten-player sessions"
    run server relay $((SESSIONS * 10)) "$LOAD_SECONDS"
    for think in $RELAY_THINK_MS; do
      run server relay $((SESSIONS * 10)) "$LOAD_SECONDS" --think-ms "$think"
    done
  else
    echo "== relay: skipped, the server does not relay lobby game commands yet"
  fi
fi

echo "== machine-readable results"
cat "$tmp/results"

#!/usr/bin/env bash
# Installs what is missing, builds in Release and runs the server on its default
# configuration (config/server.example.yaml, database korvane.db) from the repo root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release
cd "$root"
exec ./build/korvane-server "$@"

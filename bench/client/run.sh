#!/usr/bin/env bash
# N sequential GetSecret exchanges through tessra's client against a loopback server, and the
# curl CLI fetching the same N URLs over one connection, in the same run. Prints both medians
# and the ratio (goal: at most 1.1).
#   bench/client/run.sh [build-dir] [N]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
count=${2:-200}
driver=$build/bin/client_bench
[ -x "$driver" ] || { echo "build client_bench first: ninja -C $build client_bench" >&2; exit 1; }

coproc SERVER { exec python3 "$here/secret_server.py"; }
server_pid=$SERVER_PID
trap 'kill "$server_pid" 2>/dev/null || true' EXIT
read -r port <&"${SERVER[0]}"
base=http://127.0.0.1:$port

urls=$(mktemp)
trap 'kill "$server_pid" 2>/dev/null || true; rm -f "$urls" "$urls.json"' EXIT
for ((i = 0; i < count; i++)); do
  printf 'url = "%s/v1/projects/bench/secrets/KEY_%d"\noutput = "/dev/null"\n' "$base" "$i"
done >"$urls"

hyperfine --warmup 3 --runs 20 --style none --export-json "$urls.json" \
  -n tessra "$driver $base $count" \
  -n curl "curl -sf -H 'Authorization: Bearer bench-token' --compressed -K $urls" >/dev/null

python3 - "$urls.json" "$count" <<'PY'
import json, sys
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
tessra, curl = results["tessra"], results["curl"]
print(f"{sys.argv[2]} sequential exchanges over one connection (median of 20 runs)")
print(f"tessra client: {tessra * 1000:8.1f} ms")
print(f"curl CLI:      {curl * 1000:8.1f} ms")
print(f"ratio:         {tessra / curl:8.2f}x (goal <= 1.10x)")
PY

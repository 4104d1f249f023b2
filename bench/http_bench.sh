#!/bin/sh
# HTTP figures of the release binary, measured with wrk on this machine:
#   1. GET /health/live with 64 connections: requests per second
#      (goal: at least 10,000);
#   2. an authenticated list request with 10 connections: p99 latency
#      (goal: at most 5 ms);
#   3. the probe again while 500 slow clients keep header reads pending, each
#      sending one byte every few seconds: p99 latency (goal: under 100 ms),
#      and the server still answers afterwards (no worker stuck on them);
#   4. the list again after a year of scheduler runs, 100,000 audit events
#      written straight into the database file: p99 latency (no goal; the
#      page is read through an index, but the exact total the answer carries
#      is a count over every matching event).
# Usage: bench/http_bench.sh BRIVEL_BINARY SLOW_CLIENTS_BINARY
# Environment: PORT (18089), DURATION seconds per measurement (10), LIST_PATH
# (/api/v1/audit; /api/v1/auth/me is used when the list does not answer 200).
set -eu

brivel=$1
slow=$2
port=${PORT:-18089}
duration=${DURATION:-10}
list_path=${LIST_PATH:-/api/v1/audit}
base="http://127.0.0.1:$port"
password='bench password!'

command -v wrk >/dev/null || { echo "http_bench: wrk is missing (scripts/bootstrap bench)" >&2; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

start_server() {
  "$brivel" --workdir "$work" --listen "127.0.0.1:$port" --open-browser=false 2>>"$work/stderr" &
  pid=$!
  i=0
  until curl -fs -o /dev/null "$base/health/live"; do
    i=$((i + 1))
    if [ "$i" -gt 100 ]; then
      echo "http_bench: the server did not start:" >&2
      cat "$work/stderr" >&2
      exit 1
    fi
    sleep 0.1
  done
}

stop_server() {
  kill -INT "$pid"
  wait "$pid" || true
  pid=
}

start_server
json='Content-Type: application/json'
curl -fs -o /dev/null -X POST -H "$json" -d "{\"password\":\"$password\"}" "$base/api/v1/auth/setup"
sign_in() {
  login=$(curl -fs -D - -X POST -H "$json" -d "{\"password\":\"$password\"}" "$base/api/v1/auth/login")
  cookie=$(echo "$login" | sed -n 's/^[Ss]et-[Cc]ookie: \(brivel_session=[^;]*\);.*/\1/p')
  csrf=$(echo "$login" | sed -n 's/.*"csrf_token":"\([^"]*\)".*/\1/p')
  [ -n "$cookie" ] && [ -n "$csrf" ] || { echo "http_bench: sign-in failed" >&2; exit 1; }
}
sign_in

# Fill the audit log past one default page (50 events): each created source
# writes one event, so the list answers a full page rather than two rows.
i=0
while [ "$i" -lt 50 ]; do
  curl -fs -o /dev/null -X POST -H "$json" -H "Cookie: $cookie" -H "X-CSRF-Token: $csrf" \
    -d "{\"type\":\"wan-ip\",\"name\":\"bench $i\",\"enabled\":false,\"config\":{\"ipv4\":{\"enabled\":true,\"api_urls\":[\"https://echo.invalid/\"]},\"ipv6\":{\"enabled\":false,\"api_urls\":[]}}}" \
    "$base/api/v1/sources" || { echo "http_bench: creating source $i failed" >&2; exit 1; }
  i=$((i + 1))
done
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "$base$list_path")
if [ "$status" != 200 ]; then
  echo "note: $list_path answered $status; measuring /api/v1/auth/me instead"
  list_path=/api/v1/auth/me
fi

# wrk's p99 line ("99%  1.23ms") in milliseconds.
p99_ms() {
  awk '$1 == "99%" {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
    if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000;
    printf "%.2f", v }'
}
verdict() { # value goal "<=" or ">="
  awk -v v="$1" -v g="$2" -v op="$3" 'BEGIN {
    ok = (op == ">=") ? (v >= g) : (v <= g); print ok ? "goal met" : "GOAL MISSED" }'
}

out=$(wrk -t2 -c64 -d"${duration}s" --latency "$base/health/live")
rps=$(echo "$out" | awk '/^Requests\/sec:/ { printf "%.0f", $2 }')
echo "probe, 64 connections: $rps requests/s ($(verdict "$rps" 10000 '>='), at least 10000)"

out=$(wrk -t2 -c10 -d"${duration}s" --latency -H "Cookie: $cookie" "$base$list_path")
p99=$(echo "$out" | p99_ms)
echo "GET $list_path, 10 connections: p99 $p99 ms ($(verdict "$p99" 5 '<='), at most 5 ms)"

"$slow" 127.0.0.1 "$port" 500 $((duration + 6)) 2 >"$work/slow" &
slow_pid=$!
sleep 3
out=$(wrk -t2 -c64 -d"${duration}s" --latency "$base/health/live")
p99=$(echo "$out" | p99_ms)
wait "$slow_pid"
echo "probe with 500 slow clients: p99 $p99 ms ($(verdict "$p99" 100 '<='), under 100 ms); slow clients: $(cat "$work/slow")"
if curl -fs -m 2 -o /dev/null "$base/health/live"; then
  echo "after the slow clients: the probe answers"
else
  echo "after the slow clients: THE PROBE DOES NOT ANSWER" >&2
  exit 1
fi

command -v sqlite3 >/dev/null || { echo "http_bench: sqlite3 is missing (scripts/bootstrap bench)" >&2; exit 1; }
stop_server
# One event a minute, as a scheduler run every minute for about ten weeks or
# every five minutes for a year would leave them.
sqlite3 "$work/data/brivel.db" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
  INSERT INTO audit_events (id, occurred_at, occurred_ns, action, resource, result, detail, actor)
  SELECT printf('bench%027d', i), strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + i * 60, 'unixepoch'),
         (1700000000 + i * 60) * 1000000000, 'reconcile', 'reconcile', 'succeeded',
         'created 0, updated 1, deleted 0', 'scheduler' FROM n"
start_server
sign_in
out=$(wrk -t2 -c10 -d"${duration}s" --latency -H "Cookie: $cookie" "$base$list_path")
echo "GET $list_path with 100,000 audit events, 10 connections: p99 $(echo "$out" | p99_ms) ms"
out=$(wrk -t2 -c10 -d"${duration}s" --latency -H "Cookie: $cookie" "$base$list_path?action=reconcile&limit=1")
echo "GET $list_path?action=reconcile&limit=1 (the dashboard's last run), 10 connections: p99 $(echo "$out" | p99_ms) ms"

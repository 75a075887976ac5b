#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/bench-radius in a tiny configuration, so that it cannot rot: 30
# events through the unthreaded server and the front with one worker, direct
# and through two spools, the front across one worker host, and a backlog of
# 30 drained. Every row must have every event answered and at the back end
# exactly once, the rates of the same configuration with /bin/true and with
# no exec beside it, under each buffered row the NAS's answers a second,
# and the report its backlog and target lines; --rows must run just the
# rows it picks. The rates are not judged: this is no benchmark.
#
#   bench-radius-smoke.sh BENCH_RADIUS RADBRIDGE SAMPLE_BACKEND
# shellcheck source=../lib/raddb.sh
source "$(dirname "$0")/../lib/raddb.sh"
beginTest bench-radius-smoke "$@"

bench=$(realpath "$1")
radbridge=$(realpath "$2")
backendBinary=$(realpath "$3")
out=$work/bench.out

showLogs() {
  echo "---- bench-radius output ----"
  cat "$out"
  echo "----"
}

status=0
"$bench" --no-build --backend "$backendBinary" -n 30 -p 4 --delays 0 --workers 1 --buffered --spools 2 \
  --backlog 30 --hosts 1 "$radbridge" >"$out" 2>&1 || status=$?
if ((status)); then fail "bench-radius exited with status $status"; else pass "bench-radius exited with status 0"; fi

# row LABEL [OUTPUT]: the fields of LABEL's row after the label (helper,
# events, answered, lost, missing, twice, stalls, seconds, events/s,
# /bin/true's and no exec's events/s, the shares of each).
row() {
  awk -v label="$1" 'index($0, "    0  " label " ") == 1 {
    rest = substr($0, length("    0  " label) + 1); if (rest ~ /^ +radbridge /) print rest }' "${2:-$out}"
}
for label in "unthreaded (-t)" "unthreaded (-t), 2 spools" "front + 1 worker(s)" "front + 1 worker(s), 2 spools" \
  "front + 1x1 on hosts, 2 spools"; do
  read -r -a fields < <(row "$label") || true
  if [[ "$(row "$label" | wc -l)" != 1 ]]; then
    fail "$label: $(row "$label" | wc -l) rows, expected one"
  elif [[ "${fields[*]:0:7}" != "radbridge 30 30 0 0 0 0" ]] || ! [[ "${fields[8]}" =~ ^[1-9][0-9]*$ ]]; then
    fail "$label: ${fields[*]}, expected radbridge, 30 events all answered, none lost, missing, twice or stalled, a rate"
  elif ! [[ "${fields[*]:9}" =~ ^[1-9][0-9]*\ [1-9][0-9]*\ [0-9]+\.[0-9]{2}x\ [0-9]+\.[0-9]{2}x$ ]]; then
    fail "$label: ${fields[*]:9}, expected /bin/true's and no exec's events/s and the shares of each"
  else
    pass "$label: 30 events answered and at the back end once, ${fields[8]} events/s; /bin/true, no exec: ${fields[*]:9}"
  fi
done

# Under each buffered row, what the NAS saw of the server that answers it.
answeredLines=$(grep -cE '^ {9}answered at the NAS: [1-9][0-9]* Accounting-Responses/s, p50 [0-9.]+ ms, p99 [0-9.]+ ms$' "$out" || true)
if [[ "$answeredLines" == 3 ]]; then
  pass "each of the 3 buffered rows has the NAS's answers a second and their p50 and p99 under it"
else
  fail "$answeredLines lines of the NAS's answers a second and latencies, expected one under each of the 3 buffered rows"
fi

# The report's other lines, each as it must stand.
lines=(
  "backlog: 30 events spooled with the back end down (30 answered; radbridge-spool --status: 30 waiting,"
  ", 0 missing, 0 second copies; load "
  "  0 lost, missing, twice and stalls in every scale-out row:  met"
  "  unthreaded, 2 spools, against direct at 0 ms "
  "  front + 1 worker(s), 2 spools, against direct at 0 ms "
  "  front + 1x1 on hosts, 2 spools against one machine at 0 ms "
  "  backlog drain against the direct unthreaded server at 0 ms "
)
for line in "${lines[@]}"; do
  if grep -qF -- "$line" "$out"; then pass "the report has \"$line\""; else fail "the report lacks \"$line\""; fi
done

# --rows: the unthreaded server alone (not its buffered row, nor the front),
# and --no-compare leaves the other two configurations out.
"$bench" --no-build --backend "$backendBinary" -n 10 -p 4 --delays 0 --workers 1 --buffered --spools 2 \
  --rows '^unthreaded \(-t\)$' --no-compare "$radbridge" >"$work/rows.out" 2>&1 || true
rows=$(grep -c '^    0  ' "$work/rows.out" || true)
read -r -a fields < <(row "unthreaded (-t)" "$work/rows.out") || true
if [[ "$rows" == 1 && "${fields[*]:0:7}" == "radbridge 10 10 0 0 0 0" && "${#fields[@]}" == 9 ]]; then
  pass "--rows '^unthreaded \(-t\)$' --no-compare: that row alone, without the other two"
else
  fail "--rows '^unthreaded \(-t\)$' --no-compare: $rows rows, the unthreaded one ${fields[*]:-missing}; $(cat "$work/rows.out")"
fi

echo "bench-radius smoke: $passes passed, $failures failed"
[[ "$failures" == 0 ]]

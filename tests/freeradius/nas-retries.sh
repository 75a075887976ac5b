#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A NAS that retries (3 sends, 5 s apart, byte for byte) sending logins and
# accounting together while the back end fails for longer than the exec
# timeout, then answers; through real FreeRADIUS servers laid out from the
# shipped files, in a network namespace of this test's own, for every
# layout docs/freeradius.md ships on one machine: the single machine (the front
# and one worker) and the front with two workers. The back end fails in two
# ways: accepting connections and never answering (hung), then refusing
# them.
#
# For each: every Accounting-Request answered at its first send, within a
# second; every accounting event at the back end exactly once; no login at
# the back end twice; the right password accepted once the back end
# answers again.
#
#   nas-retries.sh RADBRIDGE SAMPLE_BACKEND
#
# NAS_RETRIES_LAYOUTS (default "single front") picks the layouts; "unthreaded"
# is the one unthreaded server that once took the NASes' ports, kept here to
# show what the test catches (it fails it).
# shellcheck source=../lib/raddb.sh
source "$(dirname "$0")/../lib/raddb.sh"
beginTest nas-retries "$@"

radbridge=$(realpath "$1")
backendBinary=$(realpath "$2")
read -r -a layouts <<<"${NAS_RETRIES_LAYOUTS:-single front}"

# Appended to by every back end of the run.
: >"$work/requests.log"
spools=2

showLogs() { tailLogs 15 "$dir"/*.log; }

# The time now, as the NAS writes its times.
now() { date +%s.%N; }

# run LAYOUT FAULT: one NAS run of 20 s against a back end failing (FAULT:
# hung or refusing) for its first 8 s, then answering.
run() {
  local layout=$1 fault=$2 workers k m recovered run=$1-$2
  # Each run's servers log in a folder of its own, $dir.
  dir=$work/$run
  raddb=$dir/raddb
  mkdir -p "$dir"
  chmod 755 "$dir"
  makeRaddb "$dir" "$radbridge" "" "$spools"
  case $layout in
    single) workers=1 ;;
    front) workers=2 ;;
    unthreaded) workers=0 ;;
  esac
  ((workers == 0)) || makeScaleOut "$dir" "$workers"

  if ((workers)); then
    startUnit "$run/front" radbridge-front.service
    for ((k = 1; k <= workers; ++k)); do startUnit "$run/worker-$k" radbridge-worker@.service "$k"; done
  else
    startServer "$run/server" freeradius -f -t
  fi
  for ((k = 1; k <= spools; ++k)); do startUnit "$run/replay-$k" radbridge-replay@.service "$k"; done

  m=$(mark)
  [[ "$fault" == hung ]] && startHungBackend
  /usr/bin/python3 "$here/retrying-nas.py" 20 0.25 1.5 wonderland 3 5 >"$dir/nas.out" &
  pids[nas]=$!
  # Longer than the exec timeout (5 s): every login run in it is killed.
  sleep 8
  stop backend
  recovered=$(now)
  startBackend
  wait "${pids[nas]}"
  unset "pids[nas]"

  # Every record taken from the spools: no copy can come after that.
  for ((k = 0; k < 600; ++k)); do
    [[ "$(bash "$(contribDir)/tools/radbridge-spool" -d "$dir/raddb" --status | awk 'NR > 1 { n += $2 } END { print n + 0 }')" == 0 ]] && break
    sleep 0.1
  done
  receivedBodies | tail -n +"$((m + 1))" | sort >"$dir/reached"
  for name in "${!pids[@]}"; do stop "$name"; done

  checkRun "$layout, back end $fault for 8 s" "$recovered"
}

# checkRun NAME RECOVERED: the NAS's view ($dir/nas.out) and the back end's
# ($dir/reached) of one run; RECOVERED is when the back end answered again.
checkRun() {
  local name=$1 recovered=$2 acct late copies missing logins accepted wrong retransmitted
  acct=$(awk '$1 == "acct"' "$dir/nas.out" | wc -l)
  late=$(awk '$1 == "acct" && ($6 != "Accounting-Response" || $4 != 1 || $5 - $3 > 1)' "$dir/nas.out")
  if [[ -z "$late" ]]; then
    pass "$name: all $acct Accounting-Requests answered at their first send, within a second"
  else
    fail "$name: $(wc -l <<<"$late") of $acct Accounting-Requests answered late, after a retransmission or not at all, e.g. $(head -n 1 <<<"$late")"
  fi
  awk '$1 == "acct" { print $2 }' "$dir/nas.out" | sort >"$dir/acct.expected"
  grep '&mode=acct&' "$dir/reached" >"$dir/acct.reached" || true
  missing=$(comm -23 "$dir/acct.expected" <(sort -u "$dir/acct.reached") | wc -l)
  copies=$(($(wc -l <"$dir/acct.reached") - $(sort -u "$dir/acct.reached" | wc -l)))
  if ((missing == 0 && copies == 0)) && [[ "$(sort -u "$dir/acct.reached")" == "$(cat "$dir/acct.expected")" ]]; then
    pass "$name: every accounting event at the back end exactly once"
  else
    fail "$name: $missing of $acct accounting events missing at the back end, $copies second copies"
  fi

  logins=$(awk '$1 == "auth"' "$dir/nas.out" | wc -l)
  copies=$(grep '&mode=radreq&' "$dir/reached" | uniq -d | wc -l || true)
  retransmitted=$(awk '$1 == "auth" && $4 > 1' "$dir/nas.out" | wc -l)
  # A login sent once a worker's last run against the failed back end has
  # ended (the exec timeout, 5 s, and a second) meets a back end that answers.
  awk -v after="$(awk -v t="$recovered" 'BEGIN { printf "%.3f", t + 6 }')" '$1 == "auth" && $3 > after' "$dir/nas.out" >"$dir/after"
  accepted=$(awk '$6 == "Access-Accept"' "$dir/after" | wc -l)
  wrong=$(awk '$6 != "Access-Accept" { print $2 }' "$dir/after")
  missing=$(awk '{ print $2 }' "$dir/after" | sort | comm -23 - <(sort -u "$dir/reached") | wc -l)
  if ((copies == 0)); then
    pass "$name: no login at the back end twice ($retransmitted of $logins retransmitted by the NAS)"
  else
    fail "$name: $copies logins at the back end twice ($retransmitted of $logins retransmitted by the NAS)"
  fi
  if ((accepted >= 2)) && [[ -z "$wrong" ]] && ((missing == 0)); then
    pass "$name: the right password accepted once the back end answers ($accepted logins)"
  else
    fail "$name: of $(wc -l <"$dir/after") logins after the back end answered again, $accepted accepted, $missing not at the back end; refused or unanswered: ${wrong:-none}"
  fi
}

for layout in "${layouts[@]}"; do
  for fault in hung refusing; do run "$layout" "$fault"; done
done

echo "freeradius nas-retries: $passes passed, $failures failed"
[[ "$failures" == 0 ]]

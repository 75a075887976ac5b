#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The servers that run radbridge (the workers and the replayers) carry only
# what they call, since each of their events forks them: started as their
# units start them, they have loaded the modules their sites call and no
# others; and their own dictionary (the units' -D) names every value of
# Acct-Status-Type as Debian's full dictionary does, both through the spools
# (the front writes the name, a replayer reads it back) and straight through
# a worker. radclient, which reads Debian's dictionary, is the reference.
#
#   minimal.sh RADBRIDGE SAMPLE_BACKEND
# shellcheck source=../lib/raddb.sh
source "$(dirname "$0")/../lib/raddb.sh"
beginTest minimal "$@"

radbridge=$(realpath "$1")
# shellcheck disable=SC2034 # events.sh's startBackend runs it
backendBinary=$(realpath "$2")

# shellcheck disable=SC2034 # events.sh's startUnit reads it
raddb=$work/raddb

showLogs() { tailLogs 20 "$work"/{front,worker-1,replay-1}.log; }

makeRaddb "$work" "$radbridge" "" 1
makeScaleOut "$work" 1
# shellcheck disable=SC2119 # no options: the default users
startBackend
startUnit front radbridge-front.service
startUnit worker-1 radbridge-worker@.service 1
startUnit replay-1 radbridge-replay@.service 1

# ---- the modules each server has loaded ----
# modulesOf PID: the FreeRADIUS modules (rlm_*.so) mapped into PID, by name.
modulesOf() {
  sed -n 's|.*/rlm_\([a-z0-9_]*\)\.so$|\1|p' "/proc/$1/maps" | sort -u | paste -s -d ' '
}
# server | the modules its site calls (the spool writer, perl, is the
# front's alone)
for row in "worker-1|always attr_filter chap exec expr pap" "replay-1|always exec expr"; do
  IFS='|' read -r name want <<<"$row"
  have=$(modulesOf "${pids[$name]}")
  if [[ "$have" == "$want" ]]; then
    pass "$name loads the modules its site calls and no others: $have"
  else
    fail "$name loads the modules '$have', its site calls '$want'"
  fi
done

# ---- Acct-Status-Type, by every number Debian's dictionaries name ----
# One event per number, each its own user; the names are radclient's (-x
# prints what it sent with Debian's dictionary).
statusEvents() {
  local prefix=$1 number
  awk '$1 == "VALUE" && $2 == "Acct-Status-Type" { print $4 }' /usr/share/freeradius/dictionary.* | sort -u |
    while read -r number; do
      printf 'User-Name = "%s-%d", Acct-Status-Type = %d, Acct-Session-Id = "%s-%d", NAS-IP-Address = 10.1.2.3\n\n' \
        "$prefix" "$number" "$number" "$prefix" "$number"
    done
}
# sendStatuses PREFIX: sends them to the front; prints the forms the back
# end should receive, sorted.
sendStatuses() {
  local prefix=$1
  statusEvents "$prefix" >"$work/$prefix.events"
  radclient -x -p 8 -r 3 -t 10 -f "$work/$prefix.events" 127.0.0.1 acct testing123 >"$work/$prefix.out" 2>&1 || true
  awk -v prefix="$prefix" '
    /^\tUser-Name = / { user = $3; gsub(/"/, "", user) }
    /^\tAcct-Status-Type = / && user ~ "^" prefix "-" { print "User-Name=" user "&client_ua=&mode=acct&sip=10.1.2.3&status=" $3; user = "" }
  ' "$work/$prefix.out" | sort -u
}
# checkStatuses NAME PREFIX EXPECTED: until the back end has a form for
# every event of PREFIX (60 s at most), then compares them with EXPECTED.
checkStatuses() {
  local name=$1 prefix=$2 expected=$3 count i
  count=$(grep -c . <<<"$expected")
  for ((i = 0; i < 600; ++i)); do
    (($(receivedBodies | grep -c "^User-Name=$prefix-") >= count)) && break
    sleep 0.1
  done
  receivedBodies | grep "^User-Name=$prefix-" | sort >"$work/$prefix.received"
  if ((count < 30)); then
    fail "$name: radclient named only $count values of Acct-Status-Type (expected about 40)"
  elif diff <(echo "$expected") "$work/$prefix.received" >"$work/$prefix.diff"; then
    pass "$name: the back end got each of $count values of Acct-Status-Type once, named as Debian's dictionary names it"
  else
    fail "$name: the back end's statuses differ from Debian's names (< expected, > received): $(head -n 8 "$work/$prefix.diff" | paste -s -d ' ')"
  fi
}

expected=$(sendStatuses spooled)
checkStatuses "through the spool and a replayer" spooled "$expected"

# Straight through the worker: the front proxies accounting to it.
stop front
stop worker-1
directAccounting "$work"
startUnit front radbridge-front.service
startUnit worker-1 radbridge-worker@.service 1
expected=$(sendStatuses direct)
checkStatuses "straight through a worker" direct "$expected"

echo "freeradius minimal: $passes passed, $failures failed"
[[ "$failures" == 0 ]]

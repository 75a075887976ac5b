#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The scale-out layout through real FreeRADIUS servers: radclient (the NAS) ->
# the front (threaded, proxying only) -> two unthreaded workers running the
# shipped radbridge site -> radbridge -> the sample back end. Laid out from
# the shipped scale-out files as docs/scale-out.md says, each server started with
# its systemd unit's command line, all in a network namespace of this
# test's own.
#
#   scale-out.sh RADBRIDGE SAMPLE_BACKEND
# shellcheck source=../lib/raddb.sh
source "$(dirname "$0")/../lib/raddb.sh"
beginTest scale-out "$@"

radbridge=$(realpath "$1")
backendBinary=$(realpath "$2")

raddb=$work/raddb

showLogs() {
  tailLogs 30 "$work"/{front,worker-1,worker-2}.log
  tailLogs 20 "$work/backend.log"
}

front() {
  radmin -d "$raddb" -n radbridge-front -e "$1"
}
# sentTo PORT: how many requests the front has sent to that worker port.
sentTo() {
  front "stats home_server 127.0.0.1 $1" | awk '$1 == "requests" { print $2 }'
}

# load NAME FILE EXPECTED IN_FLIGHT: sends FILE (Packet-Type in each event)
# in the background; loadCheck then compares what came back and what
# reached the back end with EXPECTED, the bodies one a line.
load() {
  loadName=$1 loadExpected=$3
  loadBefore=$(receivedBodies | wc -l)
  sendLoad -p "$4" -t 10 -f "$2" 127.0.0.1 auto testing123 >"$work/$loadName.out" 2>&1 &
  loadPid=$!
}
loadCheck() {
  local events answered lost reached
  wait "$loadPid" || true
  sleep 0.2
  events=$(wc -l <"$loadExpected")
  answered=$(sed -n 's/^\s*Accepted\s*: *\([0-9]*\)/\1/p' "$work/$loadName.out")
  lost=$(sed -n 's/^\s*Lost\s*: *\([0-9]*\)/\1/p' "$work/$loadName.out")
  receivedBodies | tail -n +"$((loadBefore + 1))" | sort >"$work/$loadName.reached"
  reached=$(wc -l <"$work/$loadName.reached")
  if [[ "$answered" == "$events" && "$lost" == 0 ]] && sort "$loadExpected" | cmp -s - "$work/$loadName.reached"; then
    pass "$loadName: $events events, all answered, each at the back end once, as sent"
  else
    fail "$loadName: $events events, ${answered:-?} answered, ${lost:-?} lost; $reached reached the back end, $(sort "$work/$loadName.reached" | uniq -d | wc -l) of them more than once, $(sort "$loadExpected" | comm -23 - "$work/$loadName.reached" | wc -l) expected ones missing"
  fi
}

# writeLoad FILE EXPECTED COUNT TAG: COUNT events, logins and accounting in
# turn, each with a form of its own, and the bodies they should produce.
writeLoad() {
  local file=$1 expected=$2 count=$3 tag=$4 i
  for ((i = 1; i <= count; ++i)); do
    if ((i % 2)); then
      printf 'Packet-Type = Access-Request, User-Name = alice, User-Password = wonderland, NAS-IP-Address = 10.%d.%d.%d\n\n' \
        "$tag" $((i / 250)) $((i % 250 + 1)) >>"$file"
      printf 'User-Name=alice&client_ua=&mode=radreq&sip=10.%d.%d.%d&status=Access-Request\n' "$tag" $((i / 250)) $((i % 250 + 1)) >>"$expected"
    else
      printf 'Packet-Type = Accounting-Request, User-Name = load%d-%d, Acct-Status-Type = Start, Acct-Session-Id = "%d-%d"\n\n' \
        "$tag" "$i" "$tag" "$i" >>"$file"
      printf 'User-Name=load%d-%d&client_ua=&mode=acct&sip=127.0.0.1&status=Start\n' "$tag" "$i" >>"$expected"
    fi
  done
}

# ---- the layout, from the shipped files ----
makeRaddb "$work" "$radbridge"
addTestNases "$raddb"
makeScaleOut "$work" 2
# Accounting proxied to the workers, the direct way; buffered.sh covers the
# spools behind the front.
directAccounting "$work"
workerPort() { sed -n "s/^radbridge_worker_$2_port = //p" "$raddb/radbridge-worker-$1.conf"; }

# The units as systemd would load them; an instance for the template. The
# manual pages their Documentation= names are those of this source tree.
units=$work/units
mkdir -p "$units" "$work/man/man8"
cp "$(contribDir)/systemd/radbridge-front.service" "$units/"
cp "$(contribDir)/systemd/radbridge-worker@.service" "$units/radbridge-worker@1.service"
cp "$here"/../../man/*.8 "$work/man/man8/"
if verify=$(cd "$units" && MANPATH="$work/man:" systemd-analyze verify ./radbridge-front.service \
  ./radbridge-worker@1.service 2>&1) &&
  ! grep "$units" <<<"$verify"; then
  pass "systemd-analyze verify: the front's and the workers' units"
else
  fail "systemd-analyze verify: $verify"
fi

startBackend
startUnit front radbridge-front.service
startUnit worker-1 radbridge-worker@.service 1
startUnit worker-2 radbridge-worker@.service 2

# ---- the workers: the front's status checks, and no one else ----
secret=$(sed -n 's/^radbridge_worker_secret = "\(.*\)"$/\1/p' "$raddb/radbridge-secret.conf")
statusCheck() {
  echo 'Message-Authenticator = 0x00' | radclient -r 1 -t 2 "127.0.0.1:$1" status "$2" 2>&1 |
    sed -n 's/^Received \([A-Za-z-]*\) Id .*/\1/p' | grep . || echo none
}
for k in 1 2; do
  for kind in auth acct; do
    port=$(workerPort "$k" "$kind")
    want=Access-Accept
    [[ $kind == acct ]] && want=Accounting-Response
    checkSame "worker $k, Status-Server with the front's secret on its $kind port $port" "$(statusCheck "$port" "$secret")" "$want"
  done
done
got=$(statusCheck "$(workerPort 1 auth)" testing123)
if [[ "$got" == none ]]; then
  pass "worker 1 does not answer a NAS's secret"
else
  fail "worker 1 answered Status-Server with testing123: $got"
fi

# ---- a load shared by both workers ----
# The front counts what it sent a worker when it cleans the request up,
# cleanup_delay (5 s) later: the share is read after the next part.
mkdir -p "$work/load"
writeLoad "$work/load/mixed" "$work/load/mixed.expected" 400 1
before1=$(sentTo "$(workerPort 1 auth)") before2=$(sentTo "$(workerPort 2 auth)")
load "mixed load, 16 in flight" "$work/load/mixed" "$work/load/mixed.expected" 16
loadCheck

# ---- every event as one server handles it, through the front ----
expectRows "${events[@]}"
expectRows \
  "PAP from a NAS at 10.99.0.1 without NAS-IP-Address: its address goes as sip|auth|User-Name = alice, User-Password = wonderland|Access-Accept|User-Name=alice&client_ua=&mode=radreq&sip=10.99.0.1&status=Access-Request|10.99.0.1" \
  "Accounting from a NAS at 10.99.0.1 without NAS-IP-Address|acct|User-Name = alice, Acct-Status-Type = Start, Acct-Session-Id = \"n4\"|Accounting-Response|User-Name=alice&client_ua=&mode=acct&sip=10.99.0.1&status=Start|10.99.0.1" \
  "PAP from a NAS at 10.99.0.1 with NAS-IP-Address: the NAS's word goes|auth|User-Name = alice, User-Password = wonderland, NAS-IP-Address = 10.9.8.7|Access-Accept|User-Name=alice&client_ua=&mode=radreq&sip=10.9.8.7&status=Access-Request|10.99.0.1" \
  "PAP from a NAS at 2001:db8::1 without a NAS address: its address goes as sip|auth|User-Name = alice, User-Password = wonderland|Access-Accept|User-Name=alice&client_ua=&mode=radreq&sip=2001%3Adb8%3A%3A1&status=Access-Request|[2001:db8::1]" \
  "Accounting from a NAS at 2001:db8::1 without a NAS address|acct|User-Name = alice, Acct-Status-Type = Stop, Acct-Session-Id = \"n6\"|Accounting-Response|User-Name=alice&client_ua=&mode=acct&sip=2001%3Adb8%3A%3A1&status=Stop|[2001:db8::1]"

share1=$(($(sentTo "$(workerPort 1 auth)") - before1)) share2=$(($(sentTo "$(workerPort 2 auth)") - before2))
if ((share1 >= 50 && share2 >= 50)); then
  pass "the front spread the logins: $share1 to worker 1, $share2 to worker 2"
else
  fail "the front sent $share1 logins to worker 1 and $share2 to worker 2, of the load's 200 and a few more"
fi

# ---- worker 2 drained and stopped in the middle of a load ----
# A back end taking 20 ms keeps the load going for a few seconds; 8 in
# flight keeps one worker's queue well inside response_window.
stop backend
startBackend --delay-ms 20
writeLoad "$work/load/drain" "$work/load/drain.expected" 300 2
load "load while worker 2 is drained and stopped" "$work/load/drain" "$work/load/drain.expected" 8
for _ in $(seq 200); do
  (($(receivedBodies | wc -l) - loadBefore >= 60)) && break
  sleep 0.05
done
drained=$(bash "$(contribDir)/tools/radbridge-worker-drain" -d "$raddb" 2 2>&1) || true
stop worker-2
if kill -0 "$loadPid" 2>/dev/null && grep -q 'stop it now' <<<"$drained"; then
  pass "worker 2 drained ($drained) and stopped while the load ran"
else
  fail "worker 2 not drained in mid-load: $drained; load $(kill -0 "$loadPid" 2>/dev/null && echo running || echo over)"
fi
loadCheck

# ---- and back in the pool: with worker 1 drained, worker 2 takes it all ----
startUnit worker-2 radbridge-worker@.service 2
returned=$(bash "$(contribDir)/tools/radbridge-worker-drain" -d "$raddb" --return 2 2>&1) || true
drained=$(bash "$(contribDir)/tools/radbridge-worker-drain" -d "$raddb" 1 2>&1) || true
writeLoad "$work/load/return" "$work/load/return.expected" 40 3
load "worker 2 back ($returned), worker 1 drained ($drained)" "$work/load/return" "$work/load/return.expected" 8
loadCheck

echo "freeradius scale-out: $passes passed, $failures failed"
[[ "$failures" == 0 ]]

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Buffered accounting through real FreeRADIUS servers, laid out from the
# shipped files as docs/accounting.md says, each server started with its unit's
# command line, all in a network namespace of this test's own: radclient (the
# NAS) -> the NAS-facing server (the single unthreaded server, then the
# threaded front with two workers for the logins), which writes each
# accounting event to one of two spools and answers -> two radbridge-replay
# servers -> radbridge -> the sample back end.
#
# For each layout: every event of the shared table (forms exact through the
# spool, IPv4 and IPv6 NASes, with and without a NAS address); a back end
# refusing connections, then one accepting and never answering, with events
# before, during and after; a backlog replayed while logins are answered, the
# replayers and the NAS-facing server SIGKILLed in the middle of it and
# restarted; a full disk. Then a record the back end never takes, set aside
# and replayed. Each event must reach the back end exactly once (one copy
# more at most per replayer killed).
#
#   buffered.sh RADBRIDGE SAMPLE_BACKEND
# shellcheck source=../lib/raddb.sh
source "$(dirname "$0")/../lib/raddb.sh"
beginTest buffered "$@"

radbridge=$(realpath "$1")
backendBinary=$(realpath "$2")

raddb=$work/raddb
spools=2

# kill9 NAME: SIGKILL, as a crash or the OOM killer would end it.
kill9() {
  kill -9 "${pids[$1]}" 2>/dev/null || true
  wait "${pids[$1]}" 2>/dev/null || true
  unset "pids[$1]"
}

showLogs() {
  tailLogs 20 "$work"/{server,front,worker-1,replay-1,replay-2}.log
  tailLogs 10 "$work/backend.log"
}

startReplayers() {
  local k
  for ((k = 1; k <= spools; ++k)); do startUnit "replay-$k" radbridge-replay@.service "$k"; done
}

# The spool an Acct-Session-Id goes to: the first byte of its md5, modulo
# the spools, plus one.
shardOf() {
  local hash
  hash=$(printf '%s' "$1" | md5sum)
  echo $((16#${hash:0:2} % spools + 1))
}

# batch NAME COUNT: COUNT accounting events, each with a session and a user
# of its own, and the forms they should produce; sendBatch sends them (IN
# FLIGHT at once) and checks that every one is answered.
batch() {
  local name=$1 count=$2 i
  : >"$work/$name"
  : >"$work/$name.expected"
  for ((i = 1; i <= count; ++i)); do
    printf 'User-Name = "%s-%d", Acct-Status-Type = Start, Acct-Session-Id = "%s-%d", NAS-IP-Address = 10.7.%d.%d\n\n' \
      "$name" "$i" "$name" "$i" $((i / 250)) $((i % 250 + 1)) >>"$work/$name"
    printf 'User-Name=%s-%d&client_ua=&mode=acct&sip=10.7.%d.%d&status=Start\n' "$name" "$i" $((i / 250)) $((i % 250 + 1)) >>"$work/$name.expected"
  done
}
sendBatch() {
  local name=$1 inFlight=${2:-8} kind=${3:-acct} count answered lost
  count=$(grep -c . "$work/$name.expected")
  sendLoad -p "$inFlight" -t 5 -f "$work/$name" 127.0.0.1 "$kind" testing123 >"$work/$name.out" 2>&1 || true
  answered=$(summaryOf "$work/$name.out" Accepted)
  lost=$(summaryOf "$work/$name.out" Lost)
  if [[ "$answered" == "$count" && "$lost" == 0 ]]; then
    pass "$layout, $name: all $count answered"
  else
    fail "$layout, $name: ${answered:-?} of $count answered, ${lost:-?} lost"
  fi
}

# delivered NAME MARK SECONDS EXTRA FILE...: until every form in FILE... has
# reached the back end since body number MARK (SECONDS at most), then: each
# exactly once, nothing else, but for at most EXTRA second copies.
delivered() {
  local name=$1 mark=$2 seconds=$3 extra=$4 missing unexpected copies
  shift 4
  sort "$@" >"$work/want"
  waitForBodies "$mark" "$seconds" "$work/want" || true
  # A second copy sent by a retry would come within a moment.
  sleep 0.5
  receivedBodies | tail -n +"$((mark + 1))" | sort >"$work/got"
  missing=$(comm -23 "$work/want" <(sort -u "$work/got") | wc -l)
  unexpected=$(comm -13 <(sort -u "$work/want") <(sort -u "$work/got") | wc -l)
  copies=$(($(wc -l <"$work/got") - $(sort -u "$work/got" | wc -l)))
  if ((missing == 0 && unexpected == 0 && copies <= extra)); then
    pass "$layout, $name: $(wc -l <"$work/want") events at the back end, each once ($copies second copies, $extra allowed)"
  else
    fail "$layout, $name: $missing of $(wc -l <"$work/want") missing, $unexpected unexpected, $copies second copies ($extra allowed)"
  fi
}
# The replayers log each run the back end did not take, and retry it.
retries() { cat "$work"/replay-*.log | grep -c 'radbridge_acct: ERROR' || true; }

# ---- the layout, from the shipped files ----
makeRaddb "$work" "$radbridge" "" "$spools"
addTestNases "$raddb"
makeScaleOut "$work" 2
freeradius -Cx -l stdout -d "$raddb" >"$work/check.log" 2>&1 || {
  cat "$work/check.log"
  exit 1
}

# The manual pages its Documentation= names are those of this source tree.
units=$work/units
mkdir -p "$units" "$work/man/man8"
cp "$(contribDir)/systemd/radbridge-replay@.service" "$units/radbridge-replay@1.service"
cp "$here"/../../man/*.8 "$work/man/man8/"
if verify=$(cd "$units" && MANPATH="$work/man:" systemd-analyze verify ./radbridge-replay@1.service 2>&1) &&
  ! grep "$units" <<<"$verify"; then
  pass "systemd-analyze verify: the replayers' unit"
else
  fail "systemd-analyze verify: $verify"
fi

nasRows=(
  "Accounting from a NAS at 10.99.0.1 without NAS-IP-Address|acct|User-Name = alice, Acct-Status-Type = Start, Acct-Session-Id = \"n4\"|Accounting-Response|User-Name=alice&client_ua=&mode=acct&sip=10.99.0.1&status=Start|10.99.0.1"
  "Accounting from a NAS at 10.99.0.1 with NAS-IP-Address: the NAS's word goes|acct|User-Name = alice, Acct-Status-Type = Start, Acct-Session-Id = \"n5\", NAS-IP-Address = 10.9.8.7|Accounting-Response|User-Name=alice&client_ua=&mode=acct&sip=10.9.8.7&status=Start|10.99.0.1"
  "Accounting from a NAS at 2001:db8::1 without a NAS address|acct|User-Name = alice, Acct-Status-Type = Stop, Acct-Session-Id = \"n6\"|Accounting-Response|User-Name=alice&client_ua=&mode=acct&sip=2001%3Adb8%3A%3A1&status=Stop|[2001:db8::1]"
  "Accounting from a NAS at 2001:db8::1 with NAS-IPv6-Address|acct|User-Name = alice, Acct-Status-Type = Interim-Update, Acct-Session-Id = \"n7\", NAS-IPv6-Address = 2001:db8::9|Accounting-Response|User-Name=alice&client_ua=&mode=acct&sip=2001%3Adb8%3A%3A9&status=Interim-Update|[2001:db8::1]"
  $'Accounting, a user name with a line feed and a tab|acct|User-Name = "a\\nb\\tc", Acct-Status-Type = Start, Acct-Session-Id = "n8", NAS-IP-Address = 10.1.2.3|Accounting-Response|User-Name=a%0Ab%09c&client_ua=&mode=acct&sip=10.1.2.3&status=Start'
)

runLayout() {
  layout=$1
  local k

  startBackend
  startNasServer
  if [[ "$layout" == front ]]; then
    startUnit worker-1 radbridge-worker@.service 1
    startUnit worker-2 radbridge-worker@.service 2
  fi
  startReplayers

  # ---- every event as the direct path handles it, through the spools ----
  spooled=1
  expectRows "${events[@]}" "${nasRows[@]}"
  spooled=0

  # ---- the back end refusing connections for a while ----
  local m
  m=$(mark)
  batch refused-before 20
  sendBatch refused-before
  stop backend
  batch refused-during 30
  sendBatch refused-during
  # One session's events, sent in turn: they must arrive in turn.
  local order=$work/refused-order.expected status
  : >"$order"
  for status in Start Interim-Update Stop; do
    [[ "$(send acct "User-Name = order-$layout, Acct-Status-Type = $status, Acct-Session-Id = \"order-$layout\", NAS-IP-Address = 10.7.9.9")" == \
      Accounting-Response ]] || fail "$layout, one session's $status while the back end is down: not answered"
    echo "User-Name=order-$layout&client_ua=&mode=acct&sip=10.7.9.9&status=$status" >>"$order"
  done
  # Long enough for every replayer to have been refused and wait to retry.
  for ((k = 1; k <= spools; ++k)); do
    waitForLog "$work/replay-$k.log" 'radbridge_acct: ERROR' "${pids[replay-$k]}" 15 || fail "$layout: replayer $k never retried"
  done
  startBackend
  batch refused-after 20
  sendBatch refused-after
  delivered "back end refusing, then answering" "$m" 30 0 "$work"/refused-{before,during,after}.expected "$order"
  if [[ "$(receivedBodies | grep "^User-Name=order-$layout&")" == "$(cat "$order")" ]]; then
    pass "$layout: one session's Start, Interim-Update and Stop reached the back end in order"
  else
    fail "$layout: one session's events arrived as $(receivedBodies | grep "^User-Name=order-$layout&" | sed 's/.*status=//' | tr '\n' ' ')"
  fi

  # ---- a back end accepting connections and never answering ----
  m=$(mark)
  stop backend
  startHungBackend
  batch hung 20
  sendBatch hung
  # radbridge waits; the exec module's timeout (5 s) ends it, and the
  # replayer sends the record again.
  local before
  before=$(retries)
  for ((k = 0; k < 150; ++k)); do
    (($(retries) > before)) && break
    sleep 0.1
  done
  ((k < 150)) || fail "$layout: no retry while the back end hung"
  stop backend
  startBackend
  delivered "back end hung, then answering" "$m" 30 0 "$work/hung.expected"

  # ---- a backlog, replayed while logins go on; everything SIGKILLed ----
  m=$(mark)
  stop backend
  batch backlog 300
  sendBatch backlog 16
  startBackend --delay-ms 20
  # The logins once the replay is under way.
  for ((k = 0; k < 200; ++k)); do
    (($(mark) - m >= 10)) && break
    sleep 0.05
  done
  : >"$work/logins"
  : >"$work/logins.expected"
  for ((k = 1; k <= 20; ++k)); do
    printf 'User-Name = alice, User-Password = wonderland, NAS-IP-Address = 10.8.0.%d\n\n' "$k" >>"$work/logins"
    echo "User-Name=alice&client_ua=&mode=radreq&sip=10.8.0.$k&status=Access-Request" >>"$work/logins.expected"
  done
  sendBatch logins 4 auth
  if (($(mark) - m < 300 + 20)); then
    pass "$layout: the logins were answered while the backlog replayed ($(($(mark) - m - 20)) of 300 delivered)"
  else
    fail "$layout: the backlog was over before the logins were answered: the check proves nothing"
  fi
  for ((k = 0; k < 200; ++k)); do
    (($(mark) - m >= 100)) && break
    sleep 0.05
  done
  kill9 replay-1
  kill9 replay-2
  kill9 "$(nasServer)"
  local atKill=$(($(mark) - m))
  startNasServer
  startReplayers
  batch backlog-after 20
  sendBatch backlog-after
  if ((atKill < 320)); then
    pass "$layout: replayers and $(nasServer) SIGKILLed mid-backlog ($atKill of 320 forms in)"
  else
    fail "$layout: the backlog was over ($atKill forms in) before the kill"
  fi
  delivered "backlog, replayers and $(nasServer) SIGKILLed and restarted" "$m" 40 "$spools" \
    "$work"/backlog.expected "$work"/logins.expected "$work"/backlog-after.expected

  # ---- a full disk: no answer, so that the NAS keeps the event ----
  kill9 "$(nasServer)"
  local spoolRoot=$work/log/radacct
  local command
  if [[ "$layout" == single ]]; then
    command=(freeradius -f -t)
  else
    mapfile -t command < <(serverCommand radbridge-front.service)
  fi
  : >"$work/full.log"
  unshare -m bash -c "mount -t tmpfs -o size=64k,mode=0755 none '$spoolRoot' && chown freerad:freerad '$spoolRoot' &&
    dd if=/dev/zero of='$spoolRoot/fill' bs=4k count=16 2>/dev/null; exec \"\$@\" -d '$raddb' -l stdout" \
    full "${command[@]}" >>"$work/full.log" 2>&1 &
  pids[full]=$!
  waitForLog "$work/full.log" 'Ready to process requests' "$!" || exit 1
  local full=${pids[full]}
  local reply
  reply=$(send acct 'User-Name = full, Acct-Status-Type = Start, Acct-Session-Id = "full", NAS-IP-Address = 10.7.9.8' 127.0.0.1 3)
  nsenter -t "$full" -m rm "$spoolRoot/fill"
  local again
  again=$(send acct 'User-Name = full, Acct-Status-Type = Start, Acct-Session-Id = "full", NAS-IP-Address = 10.7.9.8' 127.0.0.1 3)
  if [[ "$reply:$again" == none:Accounting-Response ]] &&
    nsenter -t "$full" -m grep -rqx $'\tUser-Name = "full"' "$spoolRoot/radbridge"; then
    pass "$layout: disk full, the event is not answered; with room again, it is written and answered"
  else
    fail "$layout: disk full: $reply (expected none); with room again: $again, spooled: $(nsenter -t "$full" -m grep -rc full "$spoolRoot/radbridge" | tr '\n' ' ')"
  fi
  stop full

  for k in "${!pids[@]}"; do stop "$k"; done
}

for layout in ${LAYOUTS:-single front}; do runLayout "$layout"; done

# ---- a record the back end never takes ----
# It holds its spool only; set aside, the rest of its spool goes through,
# and it is replayed from the side file once the back end takes it.
layout=single
startBackend --drop-user poison
startNasServer
startReplayers
m=$(mark)
poisonSpool=$(shardOf poison-1)
otherSpool=$((poisonSpool % spools + 1))
[[ "$(send acct 'User-Name = poison, Acct-Status-Type = Start, Acct-Session-Id = "poison-1", NAS-IP-Address = 10.7.9.7')" == \
  Accounting-Response ]] || fail "the record the back end never takes: not answered"
batch behind 40
sendBatch behind
: >"$work/behind-same.expected"
: >"$work/behind-other.expected"
for ((i = 1; i <= 40; ++i)); do
  if (($(shardOf "behind-$i") == poisonSpool)); then
    sed -n "${i}p" "$work/behind.expected" >>"$work/behind-same.expected"
  else
    sed -n "${i}p" "$work/behind.expected" >>"$work/behind-other.expected"
  fi
done
delivered "a record the back end never takes: the other spool's events go through" "$m" 20 0 "$work/behind-other.expected"
waitForLog "$work/replay-$poisonSpool.log" 'radbridge_acct: ERROR' "${pids[replay-$poisonSpool]}" 15 || fail "no retry of the record never taken"
status=$(bash "$(contribDir)/tools/radbridge-spool" -d "$raddb" --status)
waiting=$(awk -v k="$poisonSpool" '$1 == k { print $2 }' <<<"$status")
if [[ "$waiting" == $((1 + $(wc -l <"$work/behind-same.expected"))) ]] &&
  [[ "$(awk -v k="$otherSpool" '$1 == k { print $2 }' <<<"$status")" == 0 ]]; then
  pass "radbridge-spool --status: spool $poisonSpool holds the record and the $(wc -l <"$work/behind-same.expected") behind it, spool $otherSpool none"
else
  fail "radbridge-spool --status, expected $((1 + $(wc -l <"$work/behind-same.expected"))) waiting in spool $poisonSpool: $status"
fi
stop "replay-$poisonSpool"
asideOut=$(bash "$(contribDir)/tools/radbridge-spool" -d "$raddb" --set-aside "$poisonSpool" 2>&1) || fail "--set-aside: $asideOut"
m2=$(mark)
startUnit "replay-$poisonSpool" radbridge-replay@.service "$poisonSpool"
delivered "the record set aside, the rest of its spool goes through" "$m2" 20 0 "$work/behind-same.expected"
side=$(spoolDir "$work" "$poisonSpool")/set-aside
if grep -qx $'\tUser-Name = "poison"' "$side" && [[ "$(grep -c $'^[^ \t]' "$side")" == 1 ]]; then
  pass "the record set aside is in $side, alone"
else
  fail "the side file $side: $(cat "$side" 2>&1)"
fi
# The back end takes it now; the side file is replayed as docs/accounting.md says
# ("A record the back end never takes").
stop backend
startBackend
m3=$(mark)
echo 'User-Name=poison&client_ua=&mode=acct&sip=10.7.9.7&status=Start' >"$work/poison.expected"
mv "$side" "$(spoolDir "$work" "$poisonSpool")/detail-set-aside"
delivered "the side file replayed" "$m3" 20 0 "$work/poison.expected"

echo "freeradius buffered accounting: $passes passed, $failures failed"
[[ "$failures" == 0 ]]

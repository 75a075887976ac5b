#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The accounting spool on a disk that fills, through real FreeRADIUS servers
# laid out from the shipped files as buffered.sh lays them out (one spool):
# radclient (the NAS) -> the NAS-facing server (the single unthreaded
# server, then the threaded front with two workers) -> the spool, on a
# tmpfs of its own -> a radbridge-replay server -> radbridge -> the sample
# back end. Then the hosts layout as docs/hosts.md lays it out: its front
# (its spool on a tmpfs of its own) -> a replayer proxying each record to
# the worker on a worker host (a network namespace of its own, joined to
# this test's by a bridge) -> radbridge there -> the sample back end on
# that host's loopback.
#
# For each layout, the disk fills at a chosen byte of one event's record:
# before its first byte, inside its header, in the middle of the User-Name
# value, one byte before its end (its blank line), and at its exact end (a
# record that ends where the block ends, which fits). Then there is room
# again, the NAS sends the event again and more events follow. Every event
# answered reaches the back end exactly once; an event whose record did not
# fit is not answered the first time, leaves nothing in the spool, and is
# delivered after the NAS's retry; nothing reaches the back end that no
# whole record holds (no cut value). A fragment a crashed writer left at
# the end of the spool is set aside by the next write. For the single
# server and the front, the server's file size limit then ends a write
# inside a record, and the server is killed inside one.
#
# Then the replayer's check: spools with records cut short as an older
# writer on a full disk, a crash in the middle of a write and a power cut
# leave them; started as its unit starts it, the replayer delivers every
# whole record once, and each fragment is in cut-short, named in the log.
#
#   spool-full.sh RADBRIDGE SAMPLE_BACKEND
# With SPOOL_CONTRIB=DIR, the layout is DIR's shipped files instead (an
# older tree's, to see the faults this finds there; the servers still run
# as this tree's units run them). LAYOUTS="single front hosts" by default.
# shellcheck source=../lib/raddb.sh
source "$(dirname "$0")/../lib/raddb.sh"
beginTest spool-full "$@"

radbridge=$(realpath "$1")
# shellcheck disable=SC2034 # events.sh's startBackend runs it
backendBinary=$(realpath "$2")
# useFront DIR: the NAS-facing server's configuration is DIR/raddb (for
# events.sh's startUnit), its one spool in DIR's spools' file system.
useFront() {
  # shellcheck disable=SC2034 # events.sh's startUnit reads it
  raddb=$1/raddb
  spoolRoot=$1/log/radacct
  spool=$spoolRoot/radbridge/spool-1
}
useFront "$work"

showLogs() {
  tailLogs 20 "$work"/{server,front,replay-1,host-1-worker}.log "$work"/replay-1-check.log
  tailLogs 10 "$work/backend.log"
  ls -la "$spool" 2>&1 || true
}

contrib=${SPOOL_CONTRIB:-}
# An older tree's files from before they moved to the folders of today
# (layouts/, tools/, one systemd/): links to them where they are now, so
# that the steps here find them. Each tool finds the dictionary from where
# its link points.
if [[ -n "$contrib" && ! -d "$contrib/layouts" ]]; then
  older=$contrib
  contrib=$work/older-contrib
  mkdir -p "$contrib/layouts/single" "$contrib/layouts/front" "$contrib/tools" "$contrib/systemd"
  ln -s "$older"/{mods-available,policy.d,sites-available,radbridge-replay.conf} "$contrib/layouts/single/"
  ln -s "$older"/scale-out/{policy.d,sites-available,proxy-radbridge.conf,radbridge-front.conf,radbridge-worker.conf} "$contrib/layouts/front/"
  ln -s "$older/scale-out/hosts" "$contrib/layouts/hosts"
  ln -s "$older/radbridge-spool" "$older/scale-out/radbridge-scale-out" "$contrib/tools/"
  ln -s "$older"/systemd/* "$older"/scale-out/systemd/* "$contrib/systemd/"
  ln -s "$older/radbridge-dictionary" "$contrib/"
fi

makeRaddb "$work" "$radbridge" "$contrib" 1
# The file the writers append to: incoming, which the replayer's takeover
# hands over; detail-spool, which the replayer reads, for an older tree.
writing=detail-spool
! grep -RqF '"$dir/incoming"' "$(contribDir "$contrib")" || writing=incoming
makeScaleOut "$work" 2 "$contrib"

# spoolDisk DIR: DIR's spools on a file system of their own, 64 pages of
# tmpfs, in this test's own mount namespace (beginTest's), which every
# server here shares.
spoolDisk() {
  mkdir -p "$1/log/radacct"
  mount -t tmpfs -o size=256k,mode=0755 spools "$1/log/radacct"
  chown freerad:freerad "$1/log/radacct"
}
spoolDisk "$work"

# ---- the hosts layout ----
# The front here, with one spool; its one worker host's one worker in a
# network namespace of its own at 198.18.0.11, where radbridge posts to the
# back end on that host's loopback (docs/hosts.md: the back end, or a
# forwarder to it, listens there). The front reaches the host from the
# bridge's address, 198.18.0.1, the one front the worker host lists.
layOutHosts() {
  local front=$work/hosts-front host=$work/host-1
  mkdir "$front" "$host"
  makeRaddb "$front" "$radbridge" "$contrib" 1
  makeHostsFront "$front" 1 1 198.18.0.11 "" "$contrib"
  makeRaddb "$host" "$radbridge" "$contrib" 1
  makeWorkerHost "$host" 1 198.18.0.11 198.18.0.1 "$front/raddb/radbridge-secret.conf" "$contrib"
  BRIDGE_ADDRESS=198.18.0.1 addHost host-1 198.18.0.11
  spoolDisk "$front"
}

# asFreerad COMMAND...: as the servers' user.
asFreerad() { setpriv --reuid=freerad --regid=freerad --clear-groups -- "$@"; }

# A fixed time for the records the test writes itself.
stamp=1797500000
header=$(LC_ALL=C TZ=UTC date -d "@$stamp" '+%a %b %e %H:%M:%S %Y')
# record USER SESSION: a whole record as the writer lays out an event from
# 10.7.9.8 (Acct-Status-Type Start, no NAS-IPv6-Address).
record() {
  printf '%s\n\tUser-Name = "%s"\n\tAcct-Status-Type = Start\n\tAcct-Session-Id = "%s"\n\tNAS-IP-Address = 10.7.9.8\n\t\n\tTimestamp = %s\n\n' \
    "$header" "$1" "$2" "$stamp"
}
# The form an event of USER makes.
form() { echo "User-Name=$1&client_ua=&mode=acct&sip=10.7.9.8&status=Start"; }
event() { echo "User-Name = \"$1\", Acct-Status-Type = Start, Acct-Session-Id = \"$2\", NAS-IP-Address = 10.7.9.8"; }
# padding BYTES: a record of BYTES bytes that the replayer has taken
# already, which it skips: its header, lines holding a tab and blanks (of
# under 1,000 bytes each: the reader reads lines of up to 2,047), its
# Donestamp and the blank line.
padding() {
  local left=$(($1 - ${#header} - 1 - 24 - 1)) line
  echo "$header"
  while ((left > 0)); do
    line=$((left > 1000 ? 900 : left))
    printf '\t%*s\n' $((line - 2)) ''
    left=$((left - line))
  done
  printf '\tDonestamp = %s\n\n' "$stamp"
}
# addRecord FILE USER SESSION: appends a whole record, as freerad.
addRecord() { record "$2" "$3" | asFreerad tee -a "$1" >/dev/null; }

# Fills the file system to its last page; makes room again.
fill() { dd if=/dev/zero of="$spoolRoot/fill" bs=4096 2>/dev/null || true; }
room() { rm -f "$spoolRoot/fill"; }

# delivered NAME MARK FILE: until every form in FILE has reached the back
# end since body number MARK (120 s at most); then each must be there once,
# and nothing else.
delivered() {
  local name=$1 mark=$2 missing unexpected copies
  sort "$3" >"$work/want"
  waitForBodies "$mark" 120 "$work/want" || true
  sleep 1
  receivedBodies | tail -n +"$((mark + 1))" | sort >"$work/got"
  missing=$(comm -23 "$work/want" <(sort -u "$work/got") | wc -l)
  unexpected=$(comm -13 <(sort -u "$work/want") <(sort -u "$work/got"))
  copies=$(($(wc -l <"$work/got") - $(sort -u "$work/got" | wc -l)))
  if ((missing == 0 && copies == 0)) && [[ -z "$unexpected" ]]; then
    pass "$name: $(wc -l <"$work/want") events at the back end, each once, nothing else"
  else
    fail "$name: $missing of $(wc -l <"$work/want") missing, $copies second copies, unexpected: ${unexpected:-none}"
  fi
}

# threeMore PREFIX EXPECTED: three more events, of users PREFIX-1 to
# PREFIX-3, each answered; their forms go to EXPECTED.
threeMore() {
  local prefix=$1 k
  for ((k = 1; k <= 3; ++k)); do
    [[ "$(send acct "$(event "$prefix-$k" "session-$prefix-$k")" 127.0.0.1 3)" == Accounting-Response ]] ||
      fail "$prefix-$k: not answered"
    form "$prefix-$k" >>"$2"
  done
}

# ---- the disk filling inside a record ----
# case NAME OFFSET: the disk runs out OFFSET bytes into the record of one
# event; every record before it whole, the replayer stopped so that the
# spool's size is known.
fillCase() {
  local name=$1 offset=$2 user session length size reply again left
  user="full-$layout-$offset-abcdefghijklmnopqrstuvwxyz"
  session="s-$layout-$offset"
  length=$(record "$user" "$session" | wc -c)
  case $offset in
    end) offset=$length ;;
    end-1) offset=$((length - 1)) ;;
  esac
  # A record of the test's own, one the replayer has already taken (its
  # Donestamp) and skips, padded with blank attribute lines so that the
  # spool's size is OFFSET bytes short of the end of its first page.
  padding "$((4096 - offset))" | asFreerad tee "$spool/$writing" >/dev/null
  (($(stat -c %s "$spool/$writing") + offset == 4096)) || fail "$layout, $name: the spool is not $offset bytes short of a page"
  size=$(stat -c %s "$spool/$writing")
  fill
  reply=$(send acct "$(event "$user" "$session")" 127.0.0.1 2)
  left=$(stat -c %s "$spool/$writing")
  room
  # The NAS sends again only what was not answered.
  again=-
  [[ "$reply" == Accounting-Response ]] || again=$(send acct "$(event "$user" "$session")" 127.0.0.1 3)
  form "$user" >>"$work/fill.expected"
  threeMore "after-$layout-$offset" "$work/fill.expected"
  if ((offset >= length)); then
    if [[ "$reply" == Accounting-Response ]]; then
      pass "$layout, $name ($offset of $length bytes fit): answered"
    else
      fail "$layout, $name ($offset of $length bytes fit): answered $reply"
    fi
  elif [[ "$reply:$again" == none:Accounting-Response && "$left" == "$size" ]]; then
    pass "$layout, $name ($offset of $length bytes fit): not answered, nothing of it left in the spool; answered once there was room"
  else
    fail "$layout, $name ($offset of $length bytes fit): answered $reply, the spool $left bytes (was $size); with room: $again"
  fi
  # The records that follow start where the whole ones end.
  asFreerad cat "$spool/$writing" >"$work/spool-$layout-$offset"
  # Kept for the replayer, which reads every detail-* file; the next case
  # starts a new one.
  mv "$spool/$writing" "$spool/detail-$layout-$offset"
}

# restartNasServer: the NAS's server started again after it was killed, as
# systemd restarts it.
restartNasServer() {
  wait "${pids[$(nasServer)]}" 2>/dev/null || true
  startNasServer
}

# ---- a file size limit inside a record: killed between two steps ----
# killCase NAME OFFSET: the NAS's server may write files of the spool's size
# plus OFFSET bytes (prlimit, as a unit's LimitFSIZE or a shell's ulimit -f
# set it), so its write of one event's record stops OFFSET bytes in, and the
# write of the rest gets SIGXFSZ, whose default action ends the process
# before it takes the fragment back. A replayer then takes the spool over
# before any other write: its server is started without the unit's check,
# as one already running renames the spool when it finds it.
killCase() {
  local name=$1 offset=$2 user session length size limit reply pid left alive k command
  user="killed-$layout-$offset-abcdefghijklmnopqrstuvwxyz"
  session="k-$layout-$offset"
  length=$(record "$user" "$session" | wc -c)
  stop replay-1
  # Records not yet taken stay for the replayer.
  [[ ! -e "$spool/$writing" ]] || mv "$spool/$writing" "$spool/detail-before-$layout-$offset"
  # The spool longer than the server's log, which the limit holds too.
  size=$((($(stat -c %s "$work/$(nasServer).log") / 4096 + 8) * 4096))
  ((size < 131072)) || fail "$layout, $name: the server's log is too long for the spool's file system"
  padding "$size" | asFreerad tee "$spool/$writing" >/dev/null
  pid=${pids[$(nasServer)]}
  limit=$((size + offset))
  # As freerad: root here may not change the limits of another user's process.
  asFreerad prlimit --pid "$pid" --fsize="$limit:"
  reply=$(send acct "$(event "$user" "$session")" 127.0.0.1 2)
  left=$(stat -c %s "$spool/$writing")
  alive=yes
  kill -0 "$pid" 2>/dev/null || alive=no
  mapfile -t command < <(serverCommand radbridge-replay@.service 1)
  startServer replay-1 "${command[@]}"
  for ((k = 0; k < 100; ++k)); do
    [[ -e "$spool/$writing" ]] || break
    sleep 0.1
  done
  if [[ "$alive" == yes ]]; then
    asFreerad prlimit --pid "$pid" --fsize=unlimited:
  else
    restartNasServer
  fi
  # The NAS sends the event again, and more after it.
  [[ "$(send acct "$(event "$user" "$session")" 127.0.0.1 3)" == Accounting-Response ]] ||
    fail "$layout, $name: the event not answered once the limit was gone"
  form "$user" >>"$work/kill.expected"
  threeMore "after-kill-$layout-$offset" "$work/kill.expected"
  if [[ "$reply:$alive:$left" == "none:yes:$size" ]] &&
    grep -q "record not written ($offset of $length bytes: File too large)" "$work/$(nasServer).log"; then
    pass "$layout, a file size limit $name: not answered, the server running, nothing of the record left in the spool"
  elif [[ "$reply" == none ]] && grep -q "$user" "$spool/cut-short" 2>/dev/null; then
    pass "$layout, a file size limit $name: not answered, the server ended, the fragment set aside in cut-short"
  else
    fail "$layout, a file size limit $name: answered $reply, the server running: $alive, the spool $left bytes (was $size), cut-short: $(grep -c "$user" "$spool/cut-short" 2>/dev/null || echo none)"
  fi
}

# ---- a writer killed inside a record, the replayer running ----
# inStep PID: PID has a file of the spool open.
inStep() {
  local fd
  for fd in "/proc/$1/fd/"*; do [[ "$(readlink "$fd")" != "$spool/"* ]] || return 0; done
  return 1
}

# crashCase: the NAS's server killed in the middle of its write of one
# event's record, while the replayer runs and polls: its file size limit
# ends the write 50 bytes in, and strace kills it (SIGKILL) as it goes to
# take the fragment back. The takeover runs once a second, so it is held
# (SIGSTOP) between two of its steps from before the two events ahead of
# the killed one until the kill: one file then holds their whole records
# and the fragment.
crashCase() {
  local user="crashed-$layout-abcdefghijklmnopqrstuvwxyz" takeover k pid size tracer reply alive
  # The takeover: the process of the replayer's own that names it.
  takeover=$(pgrep -P "${pids[replay-1]}" -f 'takeover of' || true)
  for ((k = 0; k < 50; ++k)); do
    [[ -n "$takeover" ]] || break
    kill -STOP "$takeover"
    # Not inside a step (the spool's files open, the writers' lock held).
    inStep "$takeover" || break
    kill -CONT "$takeover"
    sleep 0.05
  done
  threeMore "before-crash-$layout" "$work/crash.expected"
  pid=${pids[$(nasServer)]}
  size=$(stat -c %s "$spool/$writing" 2>/dev/null || echo 0)
  strace -f -q -o /dev/null -p "$pid" -e trace=ftruncate -e inject=ftruncate:signal=KILL &
  tracer=$!
  for ((k = 0; k < 100; ++k)); do
    [[ "$(awk '/^TracerPid:/ { print $2 }' "/proc/$pid/status")" == 0 ]] || break
    sleep 0.05
  done
  asFreerad prlimit --pid "$pid" --fsize="$((size + 50)):"
  reply=$(send acct "$(event "$user" "c-$layout")" 127.0.0.1 2)
  alive=yes
  kill -0 "$pid" 2>/dev/null || alive=no
  wait "$tracer" 2>/dev/null || true
  [[ -z "$takeover" ]] || kill -CONT "$takeover"
  for ((k = 0; k < 100; ++k)); do
    grep -q "$writing: a record cut short at byte $size (50 bytes" "$work/replay-1.log" && break
    sleep 0.1
  done
  restartNasServer
  # The NAS sends the event again, and more after it.
  [[ "$(send acct "$(event "$user" "c-$layout")" 127.0.0.1 3)" == Accounting-Response ]] ||
    fail "$layout, a writer killed inside a record: the event not answered once the server was back"
  form "$user" >>"$work/crash.expected"
  threeMore "after-crash-$layout" "$work/crash.expected"
  # 50 bytes: the header and the first letters of the user's name.
  if [[ "$reply:$alive" == none:no ]] && grep -q "^	User-Name = \"${user:0:11}\$" "$spool/cut-short" 2>/dev/null &&
    grep -q "$writing: a record cut short at byte $size (50 bytes, \".*\", User-Name = \"${user:0:11}) set aside in $spool/cut-short" "$work/replay-1.log"; then
    pass "$layout, a writer killed inside a record, the replayer running: not answered, the fragment set aside, named in the replayer's log"
  else
    fail "$layout, a writer killed inside a record, the replayer running: answered $reply, the server running: $alive, cut-short: $(grep -c "\"${user:0:11}\$" "$spool/cut-short" 2>/dev/null || echo none), the replayer's log: $(grep 'cut short' "$work/replay-1.log" || echo nothing)"
  fi
}

runLayout() {
  layout=$1
  if [[ "$layout" == hosts ]]; then
    layOutHosts
    useFront "$work/hosts-front"
    # shellcheck disable=SC2119 # no options: the default users
    backendNetns=${netns[host-1]} startBackend
    startHostServer host-1-worker host-1 radbridge-worker@.service 1
  else
    useFront "$work"
    # shellcheck disable=SC2119 # no options: the default users
    startBackend
  fi
  startNasServer
  if [[ "$layout" == front ]]; then
    startUnit worker-1 radbridge-worker@.service 1
    startUnit worker-2 radbridge-worker@.service 2
  fi
  # The spool's directory, as the server would make it.
  [[ -d "$spool" ]] || asFreerad mkdir -p "$spool"
  local m
  m=$(mark)
  : >"$work/fill.expected"
  fillCase "the disk full before the record" 0
  fillCase "the disk full inside the header line" 10
  fillCase "the disk full in the middle of the User-Name value" 50
  fillCase "the disk full one byte before the record's end" end-1
  fillCase "the record ending exactly where the disk's last block ends" end
  if grep -q 'record not written' "$work/$(nasServer).log"; then
    pass "$layout: each event not written is named in the server's log"
  else
    fail "$layout: no 'record not written' in the server's log"
  fi

  # A fragment at the spool's end, as a writer killed in the middle of a
  # write leaves it: the next event's write sets it aside first.
  addRecord "$spool/$writing" "before-crash-$layout" "bc-$layout"
  form "before-crash-$layout" >>"$work/fill.expected"
  record "crashed-$layout-cut" "cr-$layout" | head -c 60 | asFreerad tee -a "$spool/$writing" >/dev/null
  [[ "$(send acct "$(event "after-crash-$layout" "ac-$layout")")" == Accounting-Response ]] ||
    fail "$layout: the event after a crashed write not answered"
  form "after-crash-$layout" >>"$work/fill.expected"
  if grep -q "crashed-$layout-cut" "$spool/cut-short" 2>/dev/null &&
    grep -q "$writing: a record cut short at byte .*set aside in $spool/cut-short" "$work/$(nasServer).log"; then
    pass "$layout: a fragment at the spool's end set aside by the next write, named in the log"
  else
    fail "$layout: the fragment at the spool's end: $(cat "$spool/cut-short" 2>&1)"
  fi

  startUnit replay-1 radbridge-replay@.service 1
  delivered "$layout, the disk filling inside a record, then room again" "$m" "$work/fill.expected"

  # The hosts layout's front differs from the front layout's in its
  # replayer only (it proxies): the same site, writer and replayer's unit
  # with its takeover, which the front layout's cases below cover.
  if [[ "$layout" != hosts ]]; then
    m=$(mark)
    : >"$work/kill.expected"
    killCase "in the middle of the User-Name value" 50
    killCase "after the header line" 25
    delivered "$layout, a file size limit inside a record, the spool taken over before the next write" "$m" "$work/kill.expected"

    m=$(mark)
    : >"$work/crash.expected"
    crashCase
    delivered "$layout, a writer killed inside a record: every whole record before and after it" "$m" "$work/crash.expected"
  fi
  local k
  for k in "${!pids[@]}"; do stop "$k"; done
  rm -rf "${spool:?}"/*
}

for layout in ${LAYOUTS:-single front hosts}; do runLayout "$layout"; done

# ---- the replayer's check: fragments already in a spool ----
layout=check
useFront "$work"
# shellcheck disable=SC2119 # no options: the default users
startBackend
m=$(mark)
: >"$work/check.expected"
# whole FILE USER: a whole record, expected at the back end.
whole() {
  addRecord "$1" "$2" "session-$2"
  form "$2" >>"$work/check.expected"
}
# cut FILE USER BYTES: the first BYTES bytes of a record, as freerad.
cut() { record "$2" "session-$2" | head -c "$3" | asFreerad tee -a "$1" >/dev/null; }
asFreerad mkdir -p "$spool"
# An older writer on a full disk: fragments the next records were
# appended to, cut in a value, after a whole line and inside the header.
whole "$spool/detail-spool" check-a
cut "$spool/detail-spool" check-cut-in-a-value 45
whole "$spool/detail-spool" check-b
cut "$spool/detail-spool" check-cut-after-a-line 75
whole "$spool/detail-spool" check-c
cut "$spool/detail-spool" check-cut-in-the-header 9
whole "$spool/detail-spool" check-d
# A power cut: zeros where a record's bytes had not reached the disk.
head -c 300 /dev/zero | asFreerad tee -a "$spool/detail-spool" >/dev/null
whole "$spool/detail-spool" check-e
# A crash in the middle of a write, at the end of the file the replayer
# was working through.
whole "$spool/detail.work" check-work
cut "$spool/detail.work" check-cut-at-the-end 70
# shellcheck disable=SC2034 # startUnit's
startUnit replay-1 radbridge-replay@.service 1
delivered "a spool with fragments, through the replayer's check" "$m" "$work/check.expected"
pieces=$(grep -a -c '^$' "$spool/cut-short" 2>/dev/null || true)
named=$(grep -c "a record cut short at byte [0-9]* .* set aside in $spool/cut-short" "$work/replay-1-check.log" || true)
if [[ "$pieces:$named" == 5:5 ]] && grep -q 'detail-spool: .*User-Name = "check-cut' "$work/replay-1-check.log" &&
  grep -q 'detail-spool: .*"\\x00\\x00' "$work/replay-1-check.log" &&
  grep -q 'detail.work: .*User-Name = "check-cut-at-the-end' "$work/replay-1-check.log"; then
  pass "the five fragments (in a value, after a line, in a header, zeros, a crashed write) in cut-short, each named in the log"
else
  fail "cut-short holds $pieces pieces (5 expected), $named of 5 named: $(cat "$work/replay-1-check.log")"
fi
# ---- radbridge-spool --status: the fragments, and the spool's disk ----
fill
status=$(bash "$(contribDir "$contrib")/tools/radbridge-spool" -d "$raddb" --status)
room
if grep -q "spool 1: 5 record(s) cut short, in $spool/cut-short" <<<"$status" &&
  grep -q "spool 1: its file system is full" <<<"$status"; then
  pass "radbridge-spool --status: the records cut short, and the full disk"
else
  fail "radbridge-spool --status: $status"
fi
textfile=$work/status.prom
fill
bash "$(contribDir "$contrib")/tools/radbridge-spool" -d "$raddb" --status --textfile "$textfile"
room
if grep -qx 'radbridge_spool_cut_short_records{spool="1"} 5' "$textfile" &&
  grep -q '^radbridge_spool_filesystem_avail_bytes{spool="1"} [0-9]' "$textfile" &&
  [[ "$(sed -n 's/^radbridge_spool_filesystem_avail_bytes{spool="1"} //p' "$textfile")" -lt 8192 ]] &&
  [[ "$(sed -n 's/^radbridge_spool_filesystem_size_bytes{spool="1"} //p' "$textfile")" == 262144 ]]; then
  pass "radbridge-spool --status --textfile: the records cut short, the file system's free and whole size"
else
  fail "radbridge-spool --status --textfile: $(grep -v '^#' "$textfile")"
fi

# ---- the takeover killed between its steps ----
# With the replayer stopped, the writers' file holds two whole records and
# a fragment at its end. One takeover is killed (strace, SIGKILL) as it
# goes to cut the fragment off, once it has set it aside; the next as it
# goes to rename the file, once it has cut it. A writer then appends one
# more record, and the replayer starts with its own takeover: every whole
# record reaches the back end once, the fragment is in cut-short (set aside
# by both), nothing of it is delivered.
if [[ "$writing" == incoming ]]; then
  stop replay-1
  m=$(mark)
  : >"$work/check.expected"
  whole "$spool/incoming" takeover-a
  whole "$spool/incoming" takeover-b
  cut "$spool/incoming" takeover-cut 70
  size=$(stat -c %s "$spool/incoming")
  before=$(grep -a -c "takeover-cut" "$spool/cut-short" || true)
  # killedTakeover SYSCALL: one takeover, killed as it makes SYSCALL; its
  # exit status.
  killedTakeover() {
    local status=0
    asFreerad strace -f -q -o /dev/null -e trace="$1" -e inject="$1":signal=KILL \
      perl "$work/bin/radbridge-spool-file.pl" --take-over "$raddb/radbridge-replay-1.conf" 2>>"$work/takeover.log" || status=$?
    echo "$status"
  }
  status=$(killedTakeover ftruncate)
  if [[ "$status" == 137 && "$(grep -a -c takeover-cut "$spool/cut-short")" == $((before + 1)) &&
    "$(stat -c %s "$spool/incoming")" == "$size" && ! -e "$spool/detail-spool" ]]; then
    pass "a takeover killed between setting the fragment aside and cutting it off: the file as it was, the fragment in cut-short"
  else
    fail "a takeover killed before its cut (status $status): $(stat -c %s "$spool/incoming") bytes (was $size), $(ls "$spool")"
  fi
  status=$(killedTakeover renameat2)
  if [[ "$status" == 137 && "$(stat -c %s "$spool/incoming")" == $((size - 70)) && ! -e "$spool/detail-spool" ]]; then
    pass "a takeover killed between cutting the fragment off and renaming the file: whole records only, not yet renamed"
  else
    fail "a takeover killed before its rename (status $status): $(stat -c %s "$spool/incoming") bytes (was $size), $(ls "$spool")"
  fi
  whole "$spool/incoming" takeover-c
  status=$(bash "$(contribDir)/tools/radbridge-spool" -d "$raddb" --status)
  if [[ "$(awk '$1 == 1 { print $2 }' <<<"$status")" == 3 ]]; then
    pass "radbridge-spool --status: the records waiting in the writers' file counted"
  else
    fail "radbridge-spool --status, 3 records in the writers' file: $status"
  fi
  startUnit replay-1 radbridge-replay@.service 1
  delivered "the records of a takeover killed twice, through the replayer's" "$m" "$work/check.expected"
  if [[ "$(grep -a -c takeover-cut "$spool/cut-short")" == $((before + 2)) ]] &&
    grep -q "incoming: a record cut short at byte $((size - 70)) (70 bytes, .*User-Name = \"takeover-cut" "$work/takeover.log"; then
    pass "the fragment set aside by each takeover, named in its log, and by no one after"
  else
    fail "the fragment in cut-short $(grep -a -c takeover-cut "$spool/cut-short") times (was $before); the takeovers' log: $(cat "$work/takeover.log")"
  fi
fi

echo "freeradius spool on a full disk: $passes passed, $failures failed"
[[ "$failures" == 0 ]]

# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Shared by the FreeRADIUS tests: sending one event as the NAS, checking its
# reply and the form the back end received, and the table of events every
# configuration must handle alike (one server, or the front and its workers);
# and the copy of the source tree the package tests build from.
#
# raddb.sh sources it, and package-life.sh. The sourcing script sets $work (beginTest does; the
# back end logs its raw requests to $work/requests.log) and, for startServer
# and startUnit, $raddb; for nasServer and startNasServer, $layout; a failure
# shows its showLogs.

# This library's folder (raddb.sh sets it too), whatever the working directory.
testLibrary=${testLibrary:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}
failures=0
passes=0

pass() {
  passes=$((passes + 1))
  echo "ok: $1"
}
fail() {
  failures=$((failures + 1))
  echo "FAILED: $1"
  showLogs
}
# showLogs: what a failure shows; a script with logs to show defines its own,
# mostly with tailLogs.
showLogs() { :; }
# tailLogs LINES FILE...: the last LINES lines of each FILE that has any.
tailLogs() {
  local lines=$1 log
  shift
  for log in "$@"; do
    [[ -s "$log" ]] || continue
    echo "---- ${log#"$work"/} (last $lines lines) ----"
    tail -n "$lines" "$log"
  done
  echo "----"
}
# check NAME COMMAND...: passes when COMMAND succeeds.
check() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}
# checkSame NAME GOT WANT: passes when GOT is WANT; either way, names GOT.
checkSame() {
  if [[ "$2" == "$3" ]]; then pass "$1: $2"; else fail "$1: $2, expected $3"; fi
}

# copySource SRC DEST: the source tree SRC into DEST (made here) as committed
# or being worked on (git's view of it, when there is one), without build
# trees: a package build writes only into its copy.
copySource() {
  local src=$1 dest=$2
  mkdir "$dest"
  if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$src" ls-files -z --cached --others --exclude-standard |
      (cd "$src" && tar --null -T - -c) | tar -x -C "$dest"
  else
    tar -C "$src" --exclude='./build*' --exclude='./fuzz-build*' -c . | tar -x -C "$dest"
  fi
}

# The users the back end knows, as --user arguments.
# shellcheck disable=SC2034
backendUsers=(--user alice:wonderland --user $'q\'uo"te \\z:quoted')

# startBackend [OPTION...]: the sample back end ($backendBinary) with these
# users, its requests logged for receivedBodies, up and listening; its pid
# in pids[backend], the sourcing script's array of the processes it stops.
# With backendNetns=PID, in the network namespace of process PID (a host's,
# raddb.sh's netns[HOST]), on that host's loopback.
startBackend() {
  local enter=()
  # nsenter execs the back end: its pid is the back end's, for stop.
  [[ -z "${backendNetns:-}" ]] || enter=(nsenter -t "$backendNetns" -n)
  # shellcheck disable=SC2154 # set by the sourcing script
  "${enter[@]}" "$backendBinary" "${backendUsers[@]}" --log-requests "$work/requests.log" "$@" >"$work/backend.log" 2>&1 &
  # shellcheck disable=SC2034,SC2154 # the sourcing script's associative array
  pids[backend]=$!
  waitForLog "$work/backend.log" listening "$!" || exit 1
}

# startHungBackend: a back end that accepts every connection and never
# answers, a listener on both loopback addresses that never reads; in
# pids[backend] like startBackend's. Debian's python3 (setup installs it),
# not whichever a pyenv or virtualenv puts first on PATH.
startHungBackend() {
  /usr/bin/python3 -c '
import socket, sys, time
held = []
for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, 7080))
    s.listen(1024)
    held.append(s)
print("listening", flush=True)
while True:
    time.sleep(3600)
' >"$work/hung.log" 2>&1 &
  pids[backend]=$!
  waitForLog "$work/hung.log" listening "$!" || exit 1
}

# startServer NAME COMMAND...: a FreeRADIUS server with $raddb, logging to
# $work/NAME.log, up and ready; its pid in pids[NAME].
startServer() {
  local name=$1
  shift
  : >"$work/$name.log"
  # shellcheck disable=SC2154 # set by the sourcing script
  "$@" -d "$raddb" -l stdout >>"$work/$name.log" 2>&1 &
  # shellcheck disable=SC2004 # pids is the sourcing script's associative array
  pids[$name]=$!
  waitForLog "$work/$name.log" 'Ready to process requests' "$!" || exit 1
}

# startUnit NAME UNIT [INSTANCE]: the same, with a shipped unit's command
# line, after the spool check it runs first (as freerad, its output in
# $work/NAME-check.log).
startUnit() {
  local name=$1 command check
  mapfile -t check < <(unitCheck "$2" "${3:-}")
  if ((${#check[@]})); then
    setpriv --reuid=freerad --regid=freerad --clear-groups -- "${check[@]}" >>"$work/$name-check.log" 2>&1 || {
      echo "$2: its spool check failed" >&2
      cat "$work/$name-check.log" >&2
    }
  fi
  mapfile -t command < <(serverCommand "$2" "${3:-}")
  startServer "$name" "${command[@]}"
}

# The server that answers the NAS in the sourcing script's $layout: for
# "single", the one server as Debian's unit runs it unthreaded,
# FREERADIUS_OPTIONS="-t" (docs/freeradius.md, "Under load"); for any other,
# the front (its workers, if it has any, are the script's to start).
# shellcheck disable=SC2154 # set by the sourcing script
nasServer() { [[ "$layout" == single ]] && echo server || echo front; }
# startNasServer: that server, up and ready, in pids[$(nasServer)].
startNasServer() {
  if [[ "$(nasServer)" == server ]]; then
    startServer server freeradius -f -t
  else
    startUnit front radbridge-front.service
  fi
}

# stop NAME: ends pids[NAME] and forgets it.
stop() {
  stopProcess "${pids[$1]:-}"
  unset "pids[$1]"
}

# The form bodies the back end has received so far, one a line.
receivedBodies() {
  # shellcheck disable=SC2154 # set by the sourcing script
  formBodies "$work/requests.log"
}

# mark: how many the back end has received so far, to count from.
mark() { receivedBodies | wc -l; }

# waitForBodies MARK SECONDS FILE: until every form in FILE (sorted) has
# reached the back end since body number MARK, SECONDS at most; returns 1
# when some have not by then.
waitForBodies() {
  local mark=$1 seconds=$2 want=$3 i
  for ((i = 0; i < seconds * 5; ++i)); do
    [[ -n "$(comm -23 "$want" <(receivedBodies | tail -n +"$((mark + 1))" | sort -u))" ]] || return 0
    sleep 0.2
  done
  return 1
}

# summaryOf FILE NAME: the count radclient's summary (-s) gives for NAME
# (Accepted, Rejected, Lost, ...) in FILE.
summaryOf() { sed -n "s/^\s*$2\s*: *\([0-9]*\)/\1/p" "$1"; }

# sendLoad -p IN_FLIGHT -t TIMEOUT -f FILE SERVER auth|acct|auto SECRET: a
# radclient file sent as a load, each request once, with radclient's summary
# (-s). radclient 3.2.7's -p ends the run early, the rest of the file never
# sent and not counted lost: load-nas.py keeps IN_FLIGHT going to the end.
sendLoad() { python3 "$testLibrary/load-nas.py" "$@"; }

# send auth|acct ATTRIBUTES [SERVER] [TIMEOUT] [TRIES]: prints the reply's
# packet type, or "none". The timeout is generous: a busy CI machine, and
# Access-Reject comes after the server's one-second reject delay. With
# TRIES above 1 the request is sent again, unchanged, as a NAS does.
send() {
  local kind=$1 attributes=$2 server=${3:-127.0.0.1} timeout=${4:-8} tries=${5:-1} out
  out=$(echo "$attributes" | radclient -x -r "$tries" -t "$timeout" "$server" "$kind" testing123 2>&1 || true)
  sed -n 's/^Received \([A-Za-z-]*\) Id .*/\1/p' <<<"$out" | head -n 1 | grep . || echo none
}

# expect NAME KIND ATTRIBUTES REPLY BODY [SERVER]: one event, its reply, and
# what reached the back end ("-" for nothing at all). Sent as a NAS sends
# it, again after 5 s without an answer (three times in all), so that one
# slow answer on a loaded machine is not taken for a lost one; the server
# answers a retransmission from its cache, and the back end must still
# have received the event once. With spooled=1 an
# accounting event reaches the back end after its answer, when a replaying
# server takes it from the spool (it polls every second): its body is
# waited for.
expect() {
  local name=$1 kind=$2 attributes=$3 wantReply=$4 wantBody=$5 server=${6:-}
  local before reply bodies i
  before=$(receivedBodies | wc -l)
  reply=$(send "$kind" "$attributes" "$server" 5 3)
  sleep 0.1
  if [[ "${spooled:-0}" == 1 && "$kind" == acct && "$wantBody" != - ]]; then
    for ((i = 0; i < 100; ++i)); do
      (($(receivedBodies | wc -l) > before)) && break
      sleep 0.1
    done
    sleep 0.1
  fi
  bodies=$(receivedBodies | tail -n +"$((before + 1))")
  if [[ "$reply" != "$wantReply" ]]; then
    fail "$name: reply $reply, expected $wantReply"
  elif [[ "$wantBody" == - && -n "$bodies" ]]; then
    fail "$name: the back end received $bodies, expected nothing"
  elif [[ "$wantBody" != - && "$bodies" != "$wantBody" ]]; then
    fail "$name: the back end received '${bodies:-nothing}', expected '$wantBody'"
  else
    pass "$name"
  fi
}

# expectRows ROW...: expect for each "name|kind|attributes|reply|body|server" row.
expectRows() {
  local row name kind attributes reply body server
  for row in "$@"; do
    IFS='|' read -r name kind attributes reply body server <<<"$row"
    expect "$name" "$kind" "$attributes" "$reply" "$body" "$server"
  done
}

auth='User-Name=alice&client_ua=&mode=radreq&sip=127.0.0.1&status=Access-Request'
challenge='CHAP-Challenge = 0x0f0e0d0c0b0a09080706050403020100'
acctAt='Acct-Session-Id = "s1", NAS-IP-Address = 10.1.2.3'
# name | kind | attributes | reply | body the back end receives | server (127.0.0.1)
# shellcheck disable=SC2034
events=(
  "PAP, the back end's password|auth|User-Name = alice, User-Password = wonderland|Access-Accept|$auth"
  "PAP, another password|auth|User-Name = alice, User-Password = wonderlant|Access-Reject|$auth"
  "CHAP without CHAP-Challenge, the back end's password|auth|User-Name = alice, CHAP-Password = wonderland|Access-Accept|$auth"
  "CHAP without CHAP-Challenge, another password|auth|User-Name = alice, CHAP-Password = wonderlant|Access-Reject|$auth"
  "CHAP with CHAP-Challenge, the back end's password|auth|User-Name = alice, CHAP-Password = wonderland, $challenge|Access-Accept|$auth"
  "CHAP with CHAP-Challenge, another password|auth|User-Name = alice, CHAP-Password = wonderlant, $challenge|Access-Reject|$auth"
  "CHAP without CHAP-Challenge, empty password|auth|User-Name = alice, CHAP-Password = \"\"|Access-Reject|-"
  "CHAP with CHAP-Challenge, empty password|auth|User-Name = alice, CHAP-Password = \"\", $challenge|Access-Reject|-"
  "PAP, a user the back end does not know|auth|User-Name = mallory, User-Password = wonderland|Access-Reject|User-Name=mallory&client_ua=&mode=radreq&sip=127.0.0.1&status=Access-Request"
  "PAP, NAS-IP-Address goes as sip|auth|User-Name = alice, User-Password = wonderland, NAS-IP-Address = 10.9.8.7|Access-Accept|User-Name=alice&client_ua=&mode=radreq&sip=10.9.8.7&status=Access-Request"
  "PAP over IPv6 without a NAS address: the source address goes as sip|auth|User-Name = alice, User-Password = wonderland|Access-Accept|User-Name=alice&client_ua=&mode=radreq&sip=%3A%3A1&status=Access-Request|[::1]"
  "PAP, NAS-IPv6-Address goes as sip|auth|User-Name = alice, User-Password = wonderland, NAS-IPv6-Address = 2001:db8::7|Access-Accept|User-Name=alice&client_ua=&mode=radreq&sip=2001%3Adb8%3A%3A7&status=Access-Request"
  "PAP, NAS-IP-Address before NAS-IPv6-Address|auth|User-Name = alice, User-Password = wonderland, NAS-IPv6-Address = 2001:db8::7, NAS-IP-Address = 10.9.8.7|Access-Accept|User-Name=alice&client_ua=&mode=radreq&sip=10.9.8.7&status=Access-Request|[::1]"
  "Accounting Start|acct|User-Name = alice, Acct-Status-Type = Start, $acctAt|Accounting-Response|User-Name=alice&client_ua=&mode=acct&sip=10.1.2.3&status=Start"
  "Accounting Stop|acct|User-Name = alice, Acct-Status-Type = Stop, $acctAt, Acct-Session-Time = 60|Accounting-Response|User-Name=alice&client_ua=&mode=acct&sip=10.1.2.3&status=Stop"
  "Accounting over IPv6 without a NAS address|acct|User-Name = alice, Acct-Status-Type = Start, Acct-Session-Id = \"s6\"|Accounting-Response|User-Name=alice&client_ua=&mode=acct&sip=%3A%3A1&status=Start|[::1]"
  # User names reach the back end byte for byte.
  "Accounting Interim-Update, a user name with a blank and a slash|acct|User-Name = \"a b/c\", Acct-Status-Type = Interim-Update, $acctAt|Accounting-Response|User-Name=a+b%2Fc&client_ua=&mode=acct&sip=10.1.2.3&status=Interim-Update"
  $'PAP, a user name with quotes and a backslash, known to the back end|auth|User-Name = "q\'uo\\"te \\\\z", User-Password = quoted|Access-Accept|User-Name=q%27uo%22te+%5Cz&client_ua=&mode=radreq&sip=127.0.0.1&status=Access-Request'
  $'Accounting, a user name with quotes and a backslash|acct|User-Name = "q\'uo\\"te \\\\z", Acct-Status-Type = Start, '"$acctAt"'|Accounting-Response|User-Name=q%27uo%22te+%5Cz&client_ua=&mode=acct&sip=10.1.2.3&status=Start'
  "Accounting, a user name with \$(...) and backquotes|acct|User-Name = \"\$(id) \`id\`\", Acct-Status-Type = Start, $acctAt|Accounting-Response|User-Name=%24%28id%29+%60id%60&client_ua=&mode=acct&sip=10.1.2.3&status=Start"
  "Accounting, a user name with leading, double and trailing blanks|acct|User-Name = \"  a  b \", Acct-Status-Type = Start, $acctAt|Accounting-Response|User-Name=++a++b+&client_ua=&mode=acct&sip=10.1.2.3&status=Start"
  "Accounting, a UTF-8 user name|acct|User-Name = \"Zoë 名前\", Acct-Status-Type = Start, $acctAt|Accounting-Response|User-Name=Zo%C3%AB+%E5%90%8D%E5%89%8D&client_ua=&mode=acct&sip=10.1.2.3&status=Start"
  "Accounting without a User-Name: an empty argument|acct|Acct-Status-Type = Stop, $acctAt|Accounting-Response|User-Name=&client_ua=&mode=acct&sip=10.1.2.3&status=Stop"
)

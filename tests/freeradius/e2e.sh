#!/usr/bin/env bash
# End to end through a real FreeRADIUS: radclient (the NAS) -> freeradius
# with the shipped contrib configuration -> radbridge -> the sample back end,
# all inside a network namespace of this test's own.
#
#   e2e.sh RADBRIDGE SAMPLE_BACKEND
set -euo pipefail

if [[ "${RADBRIDGE_E2E_INSIDE:-}" != 1 ]]; then
  exec env RADBRIDGE_E2E_INSIDE=1 unshare -n "$0" "$@"
fi
ip link set lo up

radbridge=$(realpath "$1")
backendBinary=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=raddb.sh
source "$here/raddb.sh"

work=$(mktemp -d /tmp/radbridge-e2e.XXXXXX)
# The server checks its files as the user it would run as.
chmod 755 "$work"
serverPid=
backendPid=
failures=0
passes=0

stopServer() {
  if [[ -n "$serverPid" ]]; then
    kill "$serverPid" 2>/dev/null || true
    wait "$serverPid" 2>/dev/null || true
    serverPid=
  fi
}
stopBackend() {
  if [[ -n "$backendPid" ]]; then
    kill "$backendPid" 2>/dev/null || true
    wait "$backendPid" 2>/dev/null || true
    backendPid=
  fi
}
cleanup() {
  stopServer
  stopBackend
  rm -rf "$work"
}
trap cleanup EXIT

showLogs() {
  echo "---- server log (last 80 lines) ----"
  tail -n 80 "$work/server.log" 2>/dev/null || true
  echo "---- back end log (last 40 lines) ----"
  tail -n 40 "$work/backend.log" 2>/dev/null || true
  echo "----"
}

pass() {
  passes=$((passes + 1))
  echo "ok: $1"
}
fail() {
  failures=$((failures + 1))
  echo "FAILED: $1"
  showLogs
}

startBackend() {
  "$backendBinary" --user alice:wonderland "$@" >"$work/backend.log" 2>&1 &
  backendPid=$!
  for _ in $(seq 200); do
    grep -q listening "$work/backend.log" && return 0
    sleep 0.05
  done
  echo "back end did not start"
  cat "$work/backend.log"
  exit 1
}

# startServer FLAG...: the server in the foreground, logging to a file.
startServer() {
  : >"$work/server.log"
  freeradius -f -l stdout -d "$work/raddb" "$@" >>"$work/server.log" 2>&1 &
  serverPid=$!
  for _ in $(seq 600); do
    grep -q 'Ready to process requests' "$work/server.log" && return 0
    if ! kill -0 "$serverPid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  echo "freeradius did not start"
  cat "$work/server.log"
  exit 1
}

# The form bodies the back end has received so far, one a line.
receivedBodies() {
  sed -n 's/^back end received POST \/velmarion\/api\/admin: //p' "$work/backend.log"
}

# send auth|acct ATTRIBUTES [TIMEOUT]: prints the reply's packet type, or "none".
# The timeout is generous: a busy CI machine, and Access-Reject comes after
# the server's one-second reject delay.
send() {
  local kind=$1 attributes=$2 timeout=${3:-8} out
  out=$(echo "$attributes" | radclient -x -r 1 -t "$timeout" 127.0.0.1 "$kind" testing123 2>&1 || true)
  sed -n 's/^Received \([A-Za-z-]*\) Id .*/\1/p' <<<"$out" | head -n 1 | grep . || echo none
}

# expect NAME KIND ATTRIBUTES REPLY BODY: one event, its reply, and what
# reached the back end ("-" for nothing at all).
expect() {
  local name=$1 kind=$2 attributes=$3 wantReply=$4 wantBody=$5
  local before reply bodies
  before=$(receivedBodies | wc -l)
  reply=$(send "$kind" "$attributes")
  sleep 0.1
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

makeRaddb "$work" "$radbridge"
freeradius -Cx -l stdout -d "$work/raddb" >"$work/check.log" 2>&1 || {
  cat "$work/check.log"
  exit 1
}

# ---- logins and accounting, with the server's debug log ----
startBackend
startServer -X

auth='User-Name=alice&client_ua=&mode=radreq&sip=127.0.0.1&status=Access-Request'
challenge='CHAP-Challenge = 0x0f0e0d0c0b0a09080706050403020100'
cases=(
  # name | kind | attributes | reply | body the back end receives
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
  "Accounting Start|acct|User-Name = alice, Acct-Status-Type = Start, Acct-Session-Id = \"s1\", NAS-IP-Address = 10.1.2.3|Accounting-Response|User-Name=alice&client_ua=&mode=acct&sip=10.1.2.3&status=Start"
  "Accounting Stop|acct|User-Name = alice, Acct-Status-Type = Stop, Acct-Session-Id = \"s1\", NAS-IP-Address = 10.1.2.3, Acct-Session-Time = 60|Accounting-Response|User-Name=alice&client_ua=&mode=acct&sip=10.1.2.3&status=Stop"
  "Accounting Interim-Update, a user name with a blank|acct|User-Name = \"a b/c\", Acct-Status-Type = Interim-Update, Acct-Session-Id = \"s2\", NAS-IP-Address = 10.1.2.3|Accounting-Response|User-Name=a+b%2Fc&client_ua=&mode=acct&sip=10.1.2.3&status=Interim-Update"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name kind attributes reply body <<<"$row"
  expect "$name" "$kind" "$attributes" "$reply" "$body"
done

# ---- the back end down: refused, never accepted; accounting not acknowledged ----
stopBackend
expect "back end down, PAP with the right password" auth "User-Name = alice, User-Password = wonderland" Access-Reject -
expect "back end down, CHAP with the right password" auth "User-Name = alice, CHAP-Password = wonderland" Access-Reject -
expect "back end down, accounting" acct "User-Name = alice, Acct-Status-Type = Start, Acct-Session-Id = \"s3\"" none -

# ---- a back end that accepts and does not answer: the exec timeout ends it ----
startBackend --delay-ms 8000
reply=$(send auth "User-Name = alice, User-Password = wonderland" 15)
if [[ "$reply" == Access-Reject ]] && grep -q 'Child PID .* is taking too much time' "$work/server.log"; then
  pass "back end that never answers: the server's timeout refuses the login"
else
  fail "back end that never answers: reply $reply, expected Access-Reject after the exec timeout"
fi
stopServer
stopBackend

# ---- under load, with the recommended server settings ----
startBackend
startServer -t
events=300
load=$work/load
mkdir -p "$load"
for i in $(seq "$events"); do
  printf 'User-Name = alice, User-Password = wonderland, NAS-IP-Address = 10.0.0.%d\n\n' $((i % 250 + 1))
done >"$load/auth"
for i in $(seq "$events"); do
  printf 'User-Name = user%d, Acct-Status-Type = Start, Acct-Session-Id = "load%d", NAS-IP-Address = 10.0.1.1\n\n' "$i" "$i"
done >"$load/acct"
before=$(receivedBodies | wc -l)
radclient -s -p 16 -r 1 -t 20 -f "$load/auth" 127.0.0.1 auth testing123 >"$load/auth.out" 2>&1 || true
radclient -s -p 16 -r 1 -t 20 -f "$load/acct" 127.0.0.1 acct testing123 >"$load/acct.out" 2>&1 || true
sleep 0.2
reached=$(($(receivedBodies | wc -l) - before))
summary() { sed -n "s/^\s*$2\s*: *\([0-9]*\)/\1/p" "$load/$1.out"; }
if [[ "$(summary auth Accepted)" == "$events" && "$(summary acct Accepted)" == "$events" &&
  "$(summary auth Lost)" == 0 && "$(summary acct Lost)" == 0 && "$reached" == $((2 * events)) ]] &&
  ! grep -q 'Timeout waiting for child' "$work/server.log"; then
  pass "load: $((2 * events)) events 16 in flight, all answered, all reached the back end"
else
  fail "load: auth accepted $(summary auth Accepted) lost $(summary auth Lost), acct answered $(summary acct Accepted) lost $(summary acct Lost), $reached of $((2 * events)) reached the back end, $(grep -c 'Timeout waiting for child' "$work/server.log") child timeouts"
fi
stopServer
stopBackend

echo "freeradius e2e: $passes passed, $failures failed"
[[ "$failures" == 0 ]]

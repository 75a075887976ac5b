#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# End to end through a real FreeRADIUS: radclient (the NAS) -> freeradius
# with the shipped contrib configuration -> radbridge -> the sample back end,
# all inside a network namespace of this test's own; then radbridge-trace in
# radreq's program line, whose account must reach the server's -X output.
#
#   e2e.sh RADBRIDGE SAMPLE_BACKEND RADBRIDGE_TRACE
# shellcheck source=../lib/raddb.sh
source "$(dirname "$0")/../lib/raddb.sh"
beginTest e2e "$@"

radbridge=$(realpath "$1")
backendBinary=$(realpath "$2")
traceBinary=$(realpath "$3")

raddb=$work/raddb

showLogs() {
  tailLogs 80 "$work/server.log"
  tailLogs 40 "$work/backend.log"
}

makeRaddb "$work" "$radbridge"
# Accounting as the direct way runs it (the NAS waits for the back end);
# buffered.sh covers the spools.
directAccounting "$work"
freeradius -Cx -l stdout -d "$work/raddb" >"$work/check.log" 2>&1 || {
  cat "$work/check.log"
  exit 1
}

# ---- logins and accounting, with the server's debug log ----
startBackend
startServer server freeradius -f -X

expectRows "${events[@]}"

# ---- the back end down: refused, never accepted; accounting not acknowledged ----
stop backend
expect "back end down, PAP with the right password" auth "User-Name = alice, User-Password = wonderland" Access-Reject -
expect "back end down, CHAP with the right password" auth "User-Name = alice, CHAP-Password = wonderland" Access-Reject -
expect "back end down, accounting" acct "User-Name = alice, Acct-Status-Type = Start, Acct-Session-Id = \"s3\"" none -

# ---- a back end that accepts and does not answer: the exec timeout ends it ----
startBackend --delay-ms 8000
reply=$(send auth "User-Name = alice, User-Password = wonderland" 127.0.0.1 15)
if [[ "$reply" == Access-Reject ]] && grep -q 'Child PID .* is taking too much time' "$work/server.log"; then
  pass "back end that never answers: the server's timeout refuses the login"
else
  fail "back end that never answers: reply $reply, expected Access-Reject after the exec timeout"
fi
stop server
stop backend

# ---- under load, with the recommended server settings ----
startBackend
startServer server freeradius -f -t
loadEvents=300
load=$work/load
mkdir -p "$load"
for i in $(seq "$loadEvents"); do
  printf 'User-Name = alice, User-Password = wonderland, NAS-IP-Address = 10.0.0.%d\n\n' $((i % 250 + 1))
done >"$load/auth"
for i in $(seq "$loadEvents"); do
  printf 'User-Name = user%d, Acct-Status-Type = Start, Acct-Session-Id = "load%d", NAS-IP-Address = 10.0.1.1\n\n' "$i" "$i"
done >"$load/acct"
before=$(receivedBodies | wc -l)
sendLoad -p 16 -t 20 -f "$load/auth" 127.0.0.1 auth testing123 >"$load/auth.out" 2>&1 || true
sendLoad -p 16 -t 20 -f "$load/acct" 127.0.0.1 acct testing123 >"$load/acct.out" 2>&1 || true
sleep 0.2
reached=$(($(receivedBodies | wc -l) - before))
summary() { summaryOf "$load/$1.out" "$2"; }
if [[ "$(summary auth Accepted)" == "$loadEvents" && "$(summary acct Accepted)" == "$loadEvents" &&
  "$(summary auth Lost)" == 0 && "$(summary acct Lost)" == 0 && "$reached" == $((2 * loadEvents)) ]] &&
  ! grep -q 'Timeout waiting for child' "$work/server.log"; then
  pass "load: $((2 * loadEvents)) events 16 in flight, all answered, all reached the back end"
else
  fail "load: auth accepted $(summary auth Accepted) lost $(summary auth Lost), acct answered $(summary acct Accepted) lost $(summary acct Lost), $reached of $((2 * loadEvents)) reached the back end, $(grep -c 'Timeout waiting for child' "$work/server.log") child timeouts"
fi
stop server
stop backend

# ---- a reply that assigns more than the password: refused, PAP and CHAP ----
# A back end whose replies carry more than Tmp-String-0, as a careless or
# compromised one would send them; radbridge passes them on unchanged, and
# the shipped policy must let none of them accept a password but "x".
startRawBackend() {
  python3 -c '
import http.server, socketserver, threading, urllib.parse, sys
replies = {
    "plain": "Tmp-String-0 = \"x\"",
    "comma": "Tmp-String-0 = \"x\", Auth-Type := Accept",
    "lf": "Tmp-String-0 = \"x\"\nAuth-Type := Accept",
    "crlf": "Tmp-String-0 = \"x\"\r\nAuth-Type := Accept",
    "header": "Tmp-String-0 = \"x\", Password-With-Header := \"{clear}wrong\"",
    "crypt": "Tmp-String-0 = \"x\", Crypt-Password := \"abMTYwD2z53TY\"",
}
# Long replies: "padded-N", the plain reply padded with blanks to N bytes,
# which the server parses as the plain one; "unparsable-N", a value without
# its closing quote, which it cannot parse.
for size in (1023, 1024, 1025, 1100, 2000):
    replies["padded-%d" % size] = replies["plain"].ljust(size)
    replies["unparsable-%d" % size] = "Tmp-String-0 = \"".ljust(size, "y")
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        form = urllib.parse.parse_qs(self.rfile.read(int(self.headers["Content-Length"])).decode())
        body = replies.get(form.get("User-Name", [""])[0], "unknown user").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
class V6(socketserver.ThreadingTCPServer):
    import socket
    address_family = socket.AF_INET6
    allow_reuse_address = True
class V4(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
for server in (V4(("127.0.0.1", 7080), Handler), V6(("::1", 7080), Handler)):
    threading.Thread(target=server.serve_forever, daemon=True).start()
print("listening", flush=True)
threading.Event().wait()
' >"$work/raw.log" 2>&1 &
  pids[backend]=$!
  waitForLog "$work/raw.log" listening "$!" || exit 1
}
startRawBackend
startServer server freeradius -f
# "wrong" is also Crypt-Password's password (salt ab) and Password-With-Header's.
for user in comma lf crlf header crypt; do
  for password in wrong x; do
    expect "reply \"$user\" assigning more than Tmp-String-0: PAP with \"$password\" refused" auth \
      "User-Name = $user, User-Password = $password" Access-Reject -
    expect "reply \"$user\" assigning more than Tmp-String-0: CHAP with \"$password\" refused" auth \
      "User-Name = $user, CHAP-Password = $password" Access-Reject -
  done
done
expect "a reply of Tmp-String-0 alone, PAP with its password" auth "User-Name = plain, User-Password = x" Access-Accept -
expect "a reply of Tmp-String-0 alone, CHAP with its password" auth "User-Name = plain, CHAP-Password = x" Access-Accept -
expect "a reply of Tmp-String-0 alone, PAP with another" auth "User-Name = plain, User-Password = wrong" Access-Reject -

# ---- a reply longer than the server's exec module takes safely ----
# FreeRADIUS copies a reply it cannot parse into a 1,024-byte buffer on its
# stack, as long as the reply is: radbridge passes on 1,024 bytes at most
# (the line feed aside), so that no reply overruns it. Up to the bound a
# reply the server parses is a login, and one it cannot is refused by the
# server; over it radbridge refuses the reply, and the server runs on.
for size in 1023 1024; do
  expect "a reply of $size bytes the server parses: PAP with its password" auth \
    "User-Name = padded-$size, User-Password = x" Access-Accept -
done
for size in 1023 1024 1025 1100 2000; do
  if ((size > 1024)); then
    expect "a reply of $size bytes the server would parse: refused" auth \
      "User-Name = padded-$size, User-Password = x" Access-Reject -
  fi
  expect "a reply of $size bytes the server cannot parse: refused" auth \
    "User-Name = unparsable-$size, User-Password = x" Access-Reject -
  if kill -0 "${pids[server]}" 2>/dev/null; then
    expect "after the $size-byte reply the server runs on: the next login accepted" auth \
      "User-Name = plain, User-Password = x" Access-Accept -
  else
    wait "${pids[server]}" && status=0 || status=$?
    fail "after the $size-byte reply the server is gone (exit status $status; 134: aborted, the stack smashed)"
    startServer server freeradius -f
  fi
done
stop server
stop backend

# ---- passwords holding " and \ through the sample back end ----
# Its reply escapes them as the server's parser expects: such a user logs in
# with exactly that password, and one whose password is an injection is
# accepted with nothing else; the server logs no unparsable reply (which
# holds the password).
injection='x", Auth-Type := Accept, Tmp-String-1 = "'
# radclient unescapes a User-Password twice (four backslashes send one) and
# a CHAP-Password not at all: the latter in hex.
backslashes='"back\\\\slash"'
startBackend --user 'dq:pa"ss' --user 'bs:back\slash' --user "inj:$injection"
startServer server freeradius -f
expectRows \
  $'PAP, a password with a double quote|auth|User-Name = dq, User-Password = "pa\\"ss"|Access-Accept|'"${auth/alice/dq}" \
  $'CHAP, a password with a double quote|auth|User-Name = dq, CHAP-Password = "pa\\"ss"|Access-Accept|'"${auth/alice/dq}" \
  "PAP, a password with a backslash|auth|User-Name = bs, User-Password = $backslashes|Access-Accept|${auth/alice/bs}" \
  "CHAP, a password with a backslash|auth|User-Name = bs, CHAP-Password = 0x$(printf %s 'back\slash' | od -An -tx1 | tr -d ' \n')|Access-Accept|${auth/alice/bs}" \
  "PAP, that password without its backslash|auth|User-Name = bs, User-Password = backslash|Access-Reject|${auth/alice/bs}" \
  "PAP, a password that is an injection: another password refused|auth|User-Name = inj, User-Password = wrong|Access-Reject|${auth/alice/inj}" \
  "CHAP, a password that is an injection: another password refused|auth|User-Name = inj, CHAP-Password = wrong|Access-Reject|${auth/alice/inj}" \
  $'PAP, a password that is an injection: exactly it accepted|auth|User-Name = inj, User-Password = "x\\", Auth-Type := Accept, Tmp-String-1 = \\""|Access-Accept|'"${auth/alice/inj}"
if grep -q -e 'pa"ss' -e 'slash' -e 'Auth-Type := Accept' "$work/server.log"; then
  fail "the server's log holds a password: $(grep -c -e 'pa"ss' -e slash -e 'Auth-Type := Accept' "$work/server.log") lines"
else
  pass "the server's log holds none of the passwords"
fi
stop server
stop backend

# ---- radbridge-trace in radreq's program line: its account in the -X output ----
install -m 755 "$traceBinary" "$work/bin/radbridge-trace"
module=$work/raddb/mods-available/radbridge
sed -i "s|program = \"$work/bin/radbridge radreq |program = \"$work/bin/radbridge-trace radreq |" "$module"
grep -q "program = \"$work/bin/radbridge-trace radreq " "$module" || {
  echo "no radreq program line to change in $module" >&2
  exit 1
}
startBackend
startServer server freeradius -f -X
expect "radbridge-trace in the module, PAP, the back end's password" auth \
  "User-Name = alice, User-Password = wonderland" Access-Accept "$auth"
expect "radbridge-trace in the module, a user the back end does not know" auth \
  "User-Name = mallory, User-Password = wonderland" Access-Reject "${auth/alice/mallory}"
traceLines=$(grep '^radbridge-trace: ' "$work/server.log" || true)
if grep -qx 'radbridge-trace: exit status 0' <<<"$traceLines" &&
  grep -qx 'radbridge-trace: exit status 1: reply refused: it does not begin with "Tmp-String-"' <<<"$traceLines" &&
  ! grep -q wonderland <<<"$traceLines"; then
  pass "radbridge-trace's account, outcome and reason in the server's -X output, the password not in it"
else
  fail "radbridge-trace's account in the -X output: $(wc -l <<<"$traceLines") lines, outcomes: $(grep 'exit status' <<<"$traceLines" | tr '\n' ';')"
fi
stop server
stop backend

echo "freeradius e2e: $passes passed, $failures failed"
[[ "$failures" == 0 ]]

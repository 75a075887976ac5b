#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# radbridge-setup freeradius on this machine's FreeRADIUS, as an
# administrator runs it, in a private mount namespace (a copy of /etc, its
# own /run and /var/log/freeradius) and a network namespace of the test's
# own: it refuses a configuration it did not lay out, lays out the single
# machine (front, one worker, two spools), and the servers started with
# their units' command lines accept a login and deliver an accounting event
# with the secret it made, signed, and drop an unsigned login; testing123
# from localhost gets no answer; a second run changes nothing; a name
# freerad swapped for a link is replaced, not written through; --remove
# puts the configuration back as it was.
#
#   setup-freeradius.sh SETUP SAMPLE_BACKEND [RADBRIDGE]
#
# SETUP is the radbridge-setup to run (the package's, /usr/sbin/...). With
# RADBRIDGE, that binary is put at /usr/bin/radbridge inside the namespace
# (an overlay), to run the test from a source tree without the package.
# shellcheck source=../lib/raddb.sh
source "$(dirname "$0")/../lib/raddb.sh"
beginTest setup-test "$@"

setup=$(realpath "$1")
# The package's tool stays where it is; one from a source tree runs from a copy.
[[ $setup == /usr/* ]] || setup=$(contribCopy "$(dirname "$(dirname "$setup")")")/tools/radbridge-setup
backendBinary=$(realpath "$2")
radbridge=${3:+$(realpath "$3")}

: >"$work/requests.log"
showLogs() { tailLogs 10 "$work"/*.log /var/log/freeradius/*.log; }

# ---- this test's own /etc, /run and /var/log/freeradius ----
ownEtc "$radbridge"
# Run from where an administrator is: root's home, closed to freerad.
mkdir -m 700 "$work/home"
cd "$work/home"
raddb=/etc/freeradius/3.0

# Every name under the configuration: mode, owner, group, inode, size,
# modification time and content, for "nothing changed".
snapshot() {
  local dirs=("$raddb")
  [[ -e /etc/radbridge ]] && dirs+=(/etc/radbridge)
  find "${dirs[@]}" -printf '%p %y %m %u %g %i %s %T@ %l\n' | sort
  find "${dirs[@]}" -type f -exec sha256sum {} + | sort
}
# The same without inodes and times: the content and its rights.
contents() {
  local dirs=("$raddb")
  [[ -e /etc/radbridge ]] && dirs+=(/etc/radbridge)
  find "${dirs[@]}" -printf '%p %y %m %u %g %s %l\n' | sort
  find "${dirs[@]}" -type f -exec sha256sum {} + | sort
}

# startServer NAME UNIT [INSTANCE]: as the unit starts it, its runtime
# directory made as systemd makes it, the log on standard output.
startServer() {
  local name=$1 command
  mapfile -t command < <(serverCommand "$2" "${3:-}")
  install -d -o freerad -g freerad -m 775 "/run/$name"
  "${command[@]}" -l stdout >"$work/$name.log" 2>&1 &
  pids[$name]=$!
  waitForLog "$work/$name.log" 'Ready to process requests' "$!" || exit 1
}
# reply auth|acct ATTRIBUTES SECRET_FILE: the reply's packet type, or none.
reply() {
  local kind=$1 attributes=$2 secretFile=$3 out
  [[ -s "$secretFile" ]] || { echo "no secret in $secretFile"; return; }
  out=$(echo "$attributes" | radclient -x -r 1 -t 4 -S "$secretFile" 127.0.0.1 "$kind" 2>&1 || true)
  sed -n 's/^Received \([A-Za-z-]*\) Id .*/\1/p' <<<"$out" | head -n 1 | grep . || echo none
}
# delivered USER MARK: how many of USER's accounting forms reached the back
# end since body number MARK.
delivered() { receivedBodies | tail -n +"$(($2 + 1))" | grep -c "^User-Name=$1&client_ua=&mode=acct&sip=127.0.0.1&status=" || true; }
expectThat() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}

# radbridge's own file there, which setup must leave alone.
install -d -m 755 /etc/radbridge
echo root >/etc/radbridge/backend-user
original=$(contents)

# ---- a configuration it did not lay out ----
runuser -u freerad -- sh -c "echo '# laid out by hand' >$raddb/sites-available/radbridge"
before=$(snapshot)
if "$setup" freeradius --spools 2 >"$work/refused.out" 2>&1; then
  fail "setup ran over a sites-available/radbridge it did not lay out: $(cat "$work/refused.out")"
elif grep -q 'did not lay it out' "$work/refused.out" && [[ "$(snapshot)" == "$before" ]]; then
  pass "setup refuses a sites-available/radbridge it did not lay out, and changes nothing"
else
  fail "setup's refusal: $(cat "$work/refused.out"); changed: $(diff <(echo "$before") <(snapshot) | head -n 5)"
fi
rm "$raddb/sites-available/radbridge"
# A directory freerad swapped for a link to one of root's.
mv "$raddb/policy.d" "$work/policy.d.real"
runuser -u freerad -- ln -s /root "$raddb/policy.d"
if "$setup" freeradius --spools 2 >"$work/refused.out" 2>&1; then
  fail "setup ran with policy.d a symlink: $(cat "$work/refused.out")"
else
  expectThat "setup refuses a policy.d that is a link ($(tail -n 1 "$work/refused.out"))" grep -q 'not laid out as Debian lays it out' "$work/refused.out"
fi
rm "$raddb/policy.d"
mv "$work/policy.d.real" "$raddb/policy.d"

# ---- a dry run changes nothing ----
before=$(snapshot)
"$setup" freeradius --spools 2 --dry-run >"$work/dry.out" 2>&1 || fail "setup --dry-run failed: $(cat "$work/dry.out")"
expectThat "setup --dry-run lists its steps and changes nothing" \
  bash -c '[[ "$1" == "$2" ]] && grep -q "from /" "$3"' _ "$before" "$(snapshot)" "$work/dry.out"

# ---- the layout ----
if "$setup" freeradius --spools 2 >"$work/setup.out" 2>&1; then
  pass "setup laid out the single machine: $(grep -c '^radbridge-setup:' "$work/setup.out") steps printed"
else
  fail "setup failed: $(cat "$work/setup.out")"
  exit 1
fi
expectThat "the localhost secret is root's alone, 32 letters and digits" \
  bash -c '[[ "$(stat -c "%U %a" /etc/radbridge/localhost.secret)" == "root 600" && "$(stat -c "%U %a" /etc/radbridge)" == "root 755" ]] && grep -qxE "[A-Za-z0-9]{32}" /etc/radbridge/localhost.secret'
expectThat "clients.conf has no testing123 secret left, and is freerad's to read" \
  bash -c '! grep -qP "^\s*secret\s*=\s*testing123\s*$" '"$raddb"'/clients.conf && runuser -u freerad -- test -r '"$raddb"'/clients.conf'

startBackend
startServer radbridge-replay-1 radbridge-replay@.service 1
startServer radbridge-replay-2 radbridge-replay@.service 2
startServer radbridge-worker-1 radbridge-worker@.service 1
startServer radbridge-front radbridge-front.service
secret=/etc/radbridge/localhost.secret
printf testing123 >"$work/testing123"
m=$(mark)
signed='Message-Authenticator = 0x00'
expectThat "a login through the front with setup's secret: accepted" \
  [ "$(reply auth "User-Name = alice, User-Password = wonderland, $signed" "$secret")" == Access-Accept ]
expectThat "the wrong password: refused" \
  [ "$(reply auth "User-Name = alice, User-Password = wonderlant, $signed" "$secret")" == Access-Reject ]
# Setup's localhost clients require Message-Authenticator (Blast-RADIUS); the
# unsigned login from probe-nas.py, as radclient 3.2.7 signs every one.
m=$(mark)
unsigned=$(python3 "$testLibrary/probe-nas.py" 127.0.0.1 127.0.0.1 1812 "$(cat "$secret")" alice wonderland unsigned "" 4)
expectThat "a login with setup's secret, unsigned: not answered, not at the back end" \
  [ "$unsigned $(($(mark) - m))" == "none 0" ]
expectThat "an accounting event: answered" \
  [ "$(reply acct 'User-Name = setup1, Acct-Status-Type = Start, Acct-Session-Id = "setup1"' "$secret")" == Accounting-Response ]
for ((i = 0; i < 100; ++i)); do
  receivedBodies | grep -q '^User-Name=setup1&' && break
  sleep 0.1
done
expectThat "the accounting event delivered from its spool, once" [ "$(delivered setup1 "$m")" == 1 ]
# The third of docs/freeradius.md's three commands: a login and an accounting
# event at once.
m=$(mark)
both=$(printf 'Packet-Type = Access-Request, User-Name = alice, User-Password = wonderland, Message-Authenticator = 0x00\n\nPacket-Type = Accounting-Request, User-Name = alice, Acct-Status-Type = Start, Acct-Session-Id = "first"\n' |
  radclient -S /etc/radbridge/localhost.secret 127.0.0.1 auto 2>&1 || true)
for ((i = 0; i < 100; ++i)); do
  (($(delivered alice "$m"))) && break
  sleep 0.1
done
expectThat "docs/freeradius.md's radclient line: Access-Accept, Accounting-Response, the event delivered" \
  [ "$(grep -o '^Received [A-Za-z-]*' <<<"$both" | sort | tr '\n' ' ')$(delivered alice "$m")" == "Received Access-Accept Received Accounting-Response 1" ]
# Debian's secret, shipped in every copy of clients.conf, opens nothing.
m=$(mark)
expectThat "a login with testing123 from localhost: not answered" \
  [ "$(reply auth "User-Name = alice, User-Password = wonderland, $signed" "$work/testing123")" == none ]
forged=$(reply acct 'User-Name = forged, Acct-Status-Type = Stop, Acct-Session-Id = "forged"' "$work/testing123")
# The replayers poll their spools every second: a record would be there by now.
sleep 2
expectThat "an Accounting Stop with testing123 from localhost: not answered, not at the back end" \
  [ "$forged $(delivered forged "$m")" == "none 0" ]
for name in "${!pids[@]}"; do [[ "$name" == backend ]] || stop "$name"; done

# ---- a second run changes nothing ----
before=$(snapshot)
"$setup" freeradius >"$work/again.out" 2>&1 || fail "the second run failed: $(cat "$work/again.out")"
if [[ "$(snapshot)" == "$before" ]] && ! grep -v -e unchanged -e 'left alone' -e '^  ' -e 'done\.' "$work/again.out" | grep -q '^radbridge-setup:'; then
  pass "a second run changes nothing (every step: unchanged)"
else
  fail "the second run: $(cat "$work/again.out"); changed: $(diff <(echo "$before") <(snapshot) | head -n 5)"
fi

# ---- the back end's port for root and freerad: asked for once, kept ----
"$setup" freeradius --restrict-backend-port >"$work/port.out" 2>&1 || fail "setup --restrict-backend-port failed: $(cat "$work/port.out")"
"$setup" freeradius >"$work/port-again.out" 2>&1 || fail "the run after --restrict-backend-port failed: $(cat "$work/port-again.out")"
expectThat "--restrict-backend-port: its unit among those to start, and still on the next run without it" \
  bash -c 'p="^  systemctl enable --now radbridge-backend-port radbridge-replay@1 "
    grep -q "$p" "$1" && grep -q "$p" "$2" && ! grep -q radbridge-backend-port "$3"' _ "$work/port.out" "$work/port-again.out" "$work/again.out"

# ---- a file changed by hand is not replaced without --force ----
echo '# a local change' >>"$raddb/policy.d/radbridge"
before=$(snapshot)
if ! "$setup" freeradius >"$work/changed.out" 2>&1 && grep -q 'changed since' "$work/changed.out" && [[ "$(snapshot)" == "$before" ]]; then
  pass "a policy changed since setup: refused, nothing changed"
else
  fail "a policy changed since setup: $(cat "$work/changed.out")"
fi

# ---- a name freerad swapped for a link: replaced, never written through ----
echo 'root only' >/etc/radbridge-victim
chmod 600 /etc/radbridge-victim
runuser -u freerad -- ln -sfn /etc/radbridge-victim "$raddb/policy.d/radbridge"
"$setup" freeradius --force >"$work/force.out" 2>&1 || fail "setup --force failed: $(cat "$work/force.out")"
if [[ "$(cat /etc/radbridge-victim)" == 'root only' && "$(stat -c '%U %G %a' /etc/radbridge-victim)" == "root root 600" &&
  ! -L "$raddb/policy.d/radbridge" ]] && cmp -s "$raddb/policy.d/radbridge" "$(dirname "$(dirname "$(readlink -f "$setup")")")/layouts/single/policy.d/radbridge"; then
  pass "policy.d/radbridge a link to a file of root's: the link replaced, the file untouched"
else
  fail "the planted link: victim $(stat -c '%U %G %a' /etc/radbridge-victim) '$(cat /etc/radbridge-victim)', policy.d/radbridge $(stat -c %F "$raddb/policy.d/radbridge")"
fi
rm -f /etc/radbridge-victim

# ---- --remove puts everything back ----
"$setup" freeradius --remove >"$work/remove.out" 2>&1 || fail "setup --remove failed: $(cat "$work/remove.out")"
if [[ "$(contents)" == "$original" ]]; then
  pass "--remove: the configuration as it was before setup, /etc/radbridge as it was (backend-user kept)"
else
  fail "--remove left: $(diff <(echo "$original") <(contents) | head -n 10)"
fi

echo "radbridge-setup freeradius: $passes passed, $failures failed"
[[ "$failures" == 0 ]]

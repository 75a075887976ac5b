#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Another local user on port 7080 while the back end is down, through a real
# FreeRADIUS with the shipped configuration and its accounting spools: user
# nobody listens on both loopback addresses and answers every request with a
# password of its own choosing. Logins must be refused (its password never
# accepted), accounting answered to the NAS and kept in the spools, nobody's
# listeners sent no byte; once the real back end is back, every record
# reaches it exactly once and its password logs in.
#
#   impostor.sh RADBRIDGE SAMPLE_BACKEND FOREIGN_LISTENER
# shellcheck source=../lib/raddb.sh
source "$(dirname "$0")/../lib/raddb.sh"
beginTest impostor "$@"

radbridge=$(realpath "$1")
backendBinary=$(realpath "$2")
foreignListener=$(realpath "$3")

raddb=$work/raddb
showLogs() { tailLogs 15 "$work"/{server,replay-1,replay-2,impostor-4,impostor-6,backend}.log; }

# startImpostor 4|6: nobody's listener on that loopback address.
startImpostor() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$foreignListener" "$1" 7080 --until-killed \
    </dev/null >"$work/impostor-$1.log" 2>&1 &
  pids[impostor-$1]=$!
  waitForLog "$work/impostor-$1.log" listening "$!" || exit 1
}

makeRaddb "$work" "$radbridge"
: >"$work/requests.log"
startImpostor 4
startImpostor 6
startServer server freeradius -f
startUnit replay-1 radbridge-replay@.service 1
startUnit replay-2 radbridge-replay@.service 2

spooled=0
expect "impostor up: its own password refused (PAP)" auth "User-Name = alice, User-Password = owned" Access-Reject -
expect "impostor up: its own password refused (CHAP)" auth "User-Name = alice, CHAP-Password = owned" Access-Reject -
expect "impostor up: the real password refused too" auth "User-Name = alice, User-Password = wonderland" Access-Reject -
for i in 1 2 3; do
  expect "impostor up: accounting $i answered from the spool" acct \
    "User-Name = acct-$i, Acct-Status-Type = Start, Acct-Session-Id = \"imp-$i\", NAS-IP-Address = 10.3.0.$i" \
    Accounting-Response -
done
# Let the replayers try each record against the impostor a few times.
sleep 6
stop impostor-4
stop impostor-6
if grep -qv '^received 0$\|^listening$' "$work/impostor-4.log" "$work/impostor-6.log"; then
  fail "nobody's listeners were sent bytes: $(cat "$work/impostor-4.log" "$work/impostor-6.log" | tr '\n' ' ')"
elif ! grep -q '^received 0$' "$work/impostor-4.log" "$work/impostor-6.log"; then
  fail "radbridge never reached nobody's listeners: the test shows nothing"
else
  pass "nobody's listeners were connected to and sent no byte"
fi

startBackend
expected=$(for i in 1 2 3; do echo "User-Name=acct-$i&client_ua=&mode=acct&sip=10.3.0.$i&status=Start"; done)
for ((i = 0; i < 150; ++i)); do
  (($(receivedBodies | grep -c 'mode=acct') >= 3)) && break
  sleep 0.1
done
sleep 1
got=$(receivedBodies | grep 'mode=acct' | sort)
if [[ "$got" == "$expected" ]]; then
  pass "the back end back: every spooled record delivered once"
else
  fail "the back end back: received '$got', expected '$expected'"
fi
expect "the back end back: its password accepted" auth "User-Name = alice, User-Password = wonderland" Access-Accept "$auth"
expect "the back end back: the impostor's password refused" auth "User-Name = alice, User-Password = owned" Access-Reject "$auth"

echo "$passes passed, $failures failed"
((failures == 0))

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Blast-RADIUS (CVE-2024-3596) on the NAS-facing hop, through real FreeRADIUS
# servers laid out from the shipped files: the front and one worker, as
# docs/freeradius.md lays out one machine, and three NASes, each at an
# address of its own on lo: one declared as docs/freeradius.md declares a
# NAS (require_message_authenticator = yes), an old one that cannot sign,
# declared as the docs say (= no), and Debian's localhost client as the
# release ships it. probe-nas.py plays each NAS, signing its login or not,
# with a Proxy-State or not (what the attacker adds to a request on its way
# to turn the answer into a forgery), and sees the answer as the NAS does:
# the forgery's precondition (an answer echoing the Proxy-State of a request
# without Message-Authenticator) is never met, every answer carries a right
# Message-Authenticator first, and a request the front drops reaches no back
# end. Then a forger in the worker's place (forge-reply.py) answers with
# Access-Accepts whose Response Authenticator is right and whose
# Message-Authenticator is right, missing or wrong: the front's own
# Access-Reject after refusing one is signed as well.
#
#   message-authenticator.sh RADBRIDGE SAMPLE_BACKEND
# shellcheck source=../lib/raddb.sh
source "$(dirname "$0")/../lib/raddb.sh"
beginTest message-authenticator "$@"

radbridge=$(realpath "$1")
backendBinary=$(realpath "$2")

raddb=$work/raddb
showLogs() { tailLogs 30 "$work"/{front,worker-1,forger,backend}.log; }

declared=10.99.0.3 old=10.99.0.4
ip addr add "$declared/32" dev lo
ip addr add "$old/32" dev lo
makeRaddb "$work" "$radbridge" "" 1
cat >>"$raddb/clients.conf" <<EOF
client declared-nas {
	ipaddr = $declared
	secret = testing123
	require_message_authenticator = yes
}
client old-nas {
	ipaddr = $old
	secret = testing123
	require_message_authenticator = no
}
EOF
makeScaleOut "$work" 1
startBackend
startUnit front radbridge-front.service
startUnit worker-1 radbridge-worker@.service 1

# probe NAS SIGNED PROXY_STATE PASSWORD: the front's answer as NAS sees it.
probe() {
  python3 "$testLibrary/probe-nas.py" "$1" 127.0.0.1 1812 testing123 alice "$4" "$2" "$3" 4
}
# The table: name | NAS | signed or unsigned | Proxy-State (none if empty) |
# password | answer ("CODE ATTRIBUTES MESSAGE-AUTHENTICATOR", or none) | the
# back end asked (yes or no).
forgery='Proxy-State = attacker-chosen'
rows=(
  "declared NAS, signed|$declared|signed||wonderland|Access-Accept 80 right|yes"
  "declared NAS, signed, another password|$declared|signed||wonderlant|Access-Reject 80 right|yes"
  "declared NAS, signed, with a Proxy-State: echoed after Message-Authenticator|$declared|signed|from-a-proxy|wonderland|Access-Accept 80,33 right|yes"
  "declared NAS, unsigned: dropped|$declared|unsigned||wonderland|none|no"
  "declared NAS, unsigned, $forgery: dropped|$declared|unsigned|attacker-chosen|wonderlant|none|no"
  "old NAS, unsigned: answered, signed|$old|unsigned||wonderland|Access-Accept 80 right|yes"
  "old NAS, unsigned, another password: answered, signed|$old|unsigned||wonderlant|Access-Reject 80 right|yes"
  "old NAS, unsigned, $forgery: dropped|$old|unsigned|attacker-chosen|wonderlant|none|no"
  "old NAS, unsigned, $forgery, the right password: dropped|$old|unsigned|attacker-chosen|wonderland|none|no"
  "old NAS, signed, with a Proxy-State: answered|$old|signed|from-a-proxy|wonderland|Access-Accept 80,33 right|yes"
  "Debian's localhost client, unsigned, $forgery: dropped|127.0.0.1|unsigned|attacker-chosen|wonderlant|none|no"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name nas signed proxyState password want asked <<<"$row"
  before=$(mark)
  got=$(probe "$nas" "$signed" "$proxyState" "$password")
  sleep 0.1
  reached=no
  (($(mark) > before)) && reached=yes
  if [[ "$got" == "$want" && "$reached" == "$asked" ]]; then
    pass "$name: $got"
  else
    fail "$name: $got, the back end asked: $reached; expected $want, $asked"
  fi
done

# ---- a forger in the worker's place ----
# The front's pool has the one worker: the forger takes its port, with the
# front-to-worker secret (what an attacker on that path has, in effect, once
# it can make the Response Authenticator).
stop worker-1
secret=$(sed -n 's/^radbridge_worker_secret = "\(.*\)"$/\1/p' "$raddb/radbridge-secret.conf")
port=$(sed -n 's/^radbridge_worker_auth_port = //p' "$raddb/radbridge-worker-1.conf")
: >"$work/forger.log"
python3 "$testLibrary/forge-reply.py" 127.0.0.1 "$port" "$secret" signed missing wrong >>"$work/forger.log" 2>&1 &
pids[forger]=$!
waitForLog "$work/forger.log" listening "$!" || exit 1
# A right Message-Authenticator: the forger's answers are well made, and
# heard. Missing: the front refuses the answer (its post-proxy policy, or
# FreeRADIUS itself where it requires one) and sends its own Access-Reject;
# wrong: FreeRADIUS drops the answer, and the front's Access-Reject follows
# when no answer came.
for row in "signed|Access-Accept 80 right" "missing|Access-Reject 80 right" "wrong|Access-Reject 80 right"; do
  IFS='|' read -r mode want <<<"$row"
  got=$(probe "$declared" signed "" anything)
  if ! grep -q "^$mode Id " "$work/forger.log"; then
    fail "a forged Access-Accept, $mode Message-Authenticator: the front never asked the forger"
  elif [[ "$got" == "$want" ]]; then
    pass "a forged Access-Accept, $mode Message-Authenticator: the NAS got $got"
  else
    fail "a forged Access-Accept, $mode Message-Authenticator: the NAS got $got, expected $want"
  fi
done

echo "freeradius message-authenticator: $passes passed, $failures failed"
((failures == 0))

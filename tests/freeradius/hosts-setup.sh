#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# radbridge-hosts-setup, one role a host, as docs/hosts.md has an
# administrator run it: each host a network namespace and a mount
# namespace of its own (an overlay of this machine's /etc, its own /run
# and /var/log/freeradius, the build's radbridge as /usr/bin/radbridge),
# joined by veth pairs to a bridge in this test's namespace:
#
#   nas      198.18.0.100  radclient
#   front-1  198.18.0.1    front: radbridge-hosts-setup front (and
#                          radbridge-hosts-tls: the layout's CA is made here)
#   front-2  198.18.0.2    front, with front 1's secret (laid out only)
#   host-1   198.18.0.11   worker-host: two workers, the forwarder
#   backend  198.18.0.10   backend-host: the TLS listener, the sample back end
#
# The steps in the documented order, with no error from haproxy or
# FreeRADIUS at any of them: the worker host refused while its TLS files are
# not there (haproxy's configuration left as it was), then laid out; every
# server started as its unit (or Debian's haproxy) starts it; a second run
# of every role changes no file and checks port 7080 on the worker host
# (nobody refused); a login and an accounting event from the NAS reach the
# back end across the hosts.
#
#   hosts-setup.sh RADBRIDGE SAMPLE_BACKEND
# shellcheck source=../lib/raddb.sh
source "$(dirname "$0")/../lib/raddb.sh"
beginTest hosts-setup "$@"

radbridge=$(realpath "$1")
backendBinary=$(realpath "$2")
contrib=$(contribCopy "$(contribDir)")
setup=$contrib/tools/radbridge-hosts-setup
showLogs() { tailLogs 15 "$work"/*.log "$work"/*.out; }

declare -A address=([nas]=198.18.0.100 [front-1]=198.18.0.1 [front-2]=198.18.0.2 [host-1]=198.18.0.11 [backend]=198.18.0.10)
BRIDGE_ADDRESS=198.18.0.250
# addHostWithEtc NAME ADDRESS: addHost's host with a mount namespace of its
# own too, /etc an overlay of this machine's (its upper layer in
# $work/NAME/etc), /run a tmpfs, /var/log/freeradius and /usr/bin as a
# machine with the package installed has them.
addHostWithEtc() {
  local name=$1 dir=$work/$1
  mkdir -p "$dir/etc" "$dir/etc-work" "$dir/bin" "$dir/bin-work" "$dir/log"
  chown freerad:adm "$dir/log"
  addHost "$name" "$2" -m --propagation private
  onHostEtc "$name" sh -ec "
    mount -t overlay overlay -o lowerdir=/etc,upperdir=$dir/etc,workdir=$dir/etc-work /etc
    mount -t tmpfs -o mode=755 tmpfs /run
    mount --bind $dir/log /var/log/freeradius
    mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=$dir/bin,workdir=$dir/bin-work /usr/bin
    install -m 755 $radbridge /usr/bin/radbridge"
}
onHostEtc() {
  local name=$1
  shift
  nsenter -t "${netns[$name]}" -n -m "$@"
}
addHost nas "${address[nas]}"
for name in front-1 front-2 host-1 backend; do addHostWithEtc "$name" "${address[$name]}"; done
radclient() { onHost nas radclient "$@"; }

# ---- the steps, in docs/hosts.md's order ----
# run NAME HOST COMMAND...: COMMAND on HOST, its output in $work/OUT.out
# (OUT: NAME up to its colon, in letters and digits); passes when it
# succeeds with no haproxy alert or FreeRADIUS error in it.
run() {
  local name=$1 host=$2 out
  shift 2
  out=$work/$(printf %s "${name%%:*}" | tr -c 'A-Za-z0-9' -).out
  if ! onHostEtc "$host" "$@" >"$out" 2>&1; then
    fail "$name: failed ($(tail -n 3 "$out" | tr '\n' ' '))"
    return 1
  elif grep -qiE '\[ALERT\]|error' "$out"; then
    fail "$name: $(grep -iE '\[ALERT\]|error' "$out" | head -n 3 | tr '\n' ' ')"
  else
    pass "$name: $(grep -c '^radbridge-hosts-setup:' "$out") steps, no error"
  fi
}
# The layout's CA on the front, its files copied out (as over scp) for the
# other hosts.
run "radbridge-hosts-tls on front 1" front-1 bash "$contrib/tools/radbridge-hosts-tls" "${address[host-1]}"
mkdir -m 700 "$work/to-host-1" "$work/to-backend"
tlsMade=$work/front-1/etc/radbridge/hosts-tls
cp -p "$tlsMade/ca.pem" "$tlsMade/worker-host-${address[host-1]}.pem" "$work/to-host-1/"
cp -p "$tlsMade/ca.pem" "$tlsMade/backend.pem" "$work/to-backend/"

front=(front --hosts "${address[host-1]}" --workers 2 --spools 2)
run "front 1: radbridge-hosts-setup ${front[*]}" front-1 bash "$setup" "${front[@]}"
# Debian's clients.conf, as installed: its localhost clients' testing123.
if grep -q "clients.conf: WARNING: a client with Debian's secret testing123" "$work/front-1.out"; then
  pass "front 1: warned of Debian's localhost secret testing123"
else
  fail "front 1: no warning of Debian's localhost secret testing123"
fi
onHostEtc front-1 cat /etc/freeradius/3.0/radbridge-secret.conf >"$work/to-host-1/radbridge-secret.conf"
# The second front, with the first one's secret (laid out, not started).
front2=("${front[@]}" --secret "$work/to-host-1/radbridge-secret.conf")
run "front 2: radbridge-hosts-setup ${front2[*]}" front-2 bash "$setup" "${front2[@]}"
if onHostEtc front-2 cmp -s /etc/freeradius/3.0/radbridge-secret.conf "$work/to-host-1/radbridge-secret.conf" &&
  [[ "$(onHostEtc front-2 stat -c '%U:%G %a' /etc/freeradius/3.0/radbridge-secret.conf)" == "root:freerad 640" ]]; then
  pass "front 2: the first front's secret, root:freerad 0640"
else
  fail "front 2: its secret is not the first front's, or not root:freerad 0640"
fi
onHostEtc front-1 runuser -u freerad -- sh -c 'cat >>/etc/freeradius/3.0/clients.conf' <<EOF
client test-nas {
	ipaddr = ${address[nas]}
	secret = testing123
}
EOF

worker=(worker-host --address "${address[host-1]}" --fronts "${address[front-1]}" --workers 2 --backend "${address[backend]}"
  --secret "$work/to-host-1/radbridge-secret.conf")
# Before its TLS files are there: refused, and haproxy's configuration as
# it was (haproxy would refuse a section naming files that are missing).
haproxyBefore=$(onHostEtc host-1 sha256sum /etc/haproxy/haproxy.cfg)
if onHostEtc host-1 bash "$setup" "${worker[@]}" >"$work/worker-early.out" 2>&1; then
  fail "worker host 1 before its TLS files: laid out ($(tail -n 1 "$work/worker-early.out"))"
elif grep -q 'ca.pem is missing' "$work/worker-early.out" && [[ "$(onHostEtc host-1 sha256sum /etc/haproxy/haproxy.cfg)" == "$haproxyBefore" ]]; then
  pass "worker host 1 before its TLS files: refused, haproxy.cfg unchanged ($(tail -n 1 "$work/worker-early.out"))"
else
  fail "worker host 1 before its TLS files: $(tail -n 2 "$work/worker-early.out" | tr '\n' ' ')"
fi
worker+=(--tls "$work/to-host-1")
run "worker host 1: radbridge-hosts-setup ${worker[*]}" host-1 bash "$setup" "${worker[@]}"
backend=(backend-host --address "${address[backend]}" --tls "$work/to-backend")
run "the back end's host: radbridge-hosts-setup ${backend[*]}" backend bash "$setup" "${backend[@]}"

# ---- the servers, as their units start them ----
# startOn HOST NAME UNIT [INSTANCE]: a FreeRADIUS server on HOST, its
# runtime directory made as systemd makes it.
startOn() {
  local host=$1 name=$2 command
  mapfile -t command < <(serverCommand "$3" "${4:-}")
  onHostEtc "$host" install -d -o freerad -g freerad -m 775 "/run/$name"
  : >"$work/$host-$name.log"
  nsenter -t "${netns[$host]}" -n -m "${command[@]}" -l stdout >>"$work/$host-$name.log" 2>&1 &
  pids[$host-$name]=$!
  waitForLog "$work/$host-$name.log" 'Ready to process requests' "$!" || exit 1
}
# Debian's haproxy, its configuration as laid out, in the foreground.
startHaproxy() {
  onHostEtc "$1" install -d -m 755 /run/haproxy
  nsenter -t "${netns[$1]}" -n -m haproxy -db -f /etc/haproxy/haproxy.cfg >"$work/$1-haproxy.log" 2>&1 &
  pids[$1-haproxy]=$!
}
nsenter -t "${netns[backend]}" -n "$backendBinary" "${backendUsers[@]}" --log-requests "$work/requests.log" >"$work/backend.log" 2>&1 &
pids[backend]=$!
waitForLog "$work/backend.log" listening "$!" || exit 1
startHaproxy backend
startHaproxy host-1
waitForListener host-1 7080 "${pids[host-1-haproxy]}" || exit 1
for k in 1 2; do startOn host-1 "radbridge-worker-$k" radbridge-worker@.service "$k"; done
for k in 1 2; do startOn front-1 "radbridge-replay-$k" radbridge-replay@.service "$k"; done
startOn front-1 radbridge-front radbridge-front.service
sleep 1
# Debian's global section logs to /dev/log, which a machine without
# journald (a build container) lacks: that alert is the machine's.
alerts() { grep -h '\[ALERT\]' "$work/backend-haproxy.log" "$work/host-1-haproxy.log" | grep -v 'failed in logger' || true; }
if [[ -n "$(alerts)" ]]; then
  fail "haproxy started with alerts: $(alerts | head -n 3 | tr '\n' ' ')"
else
  pass "haproxy on worker host 1 and the back end's host: started with the laid-out configuration, no alert"
fi

# ---- again: nothing changed ----
# Port 7080's table, as radbridge-backend-port.service loads it (no
# systemd here): the second run checks it.
mapfile -t load < <(serverCommand radbridge-backend-port.service)
onHost host-1 "${load[@]}"
snapshot() {
  onHostEtc "$1" sh -c 'find /etc/freeradius/3.0 /etc/haproxy /etc/radbridge -path "*/.radbridge-hosts-setup.*" -prune -o -printf "%p %y %m %u %g %s %l\n" | sort
    find /etc/freeradius/3.0 /etc/haproxy /etc/radbridge -path "*/.radbridge-hosts-setup.*" -prune -o -type f -exec sha256sum {} + | sort'
}
declare -A before=()
for name in front-1 front-2 host-1 backend; do before[$name]=$(snapshot "$name"); done
run "front 1, again" front-1 bash "$setup" "${front[@]}"
run "front 2, again" front-2 bash "$setup" "${front2[@]}"
run "worker host 1, again" host-1 bash "$setup" "${worker[@]}"
run "the back end's host, again" backend bash "$setup" "${backend[@]}"
for name in front-1 front-2 host-1 backend; do
  if [[ "$(snapshot "$name")" == "${before[$name]}" ]]; then
    pass "$name, the second run: no file changed"
  else
    fail "$name, the second run changed: $(diff <(echo "${before[$name]}") <(snapshot "$name") | head -n 6 | tr '\n' ' ')"
  fi
done
if grep -q 'nobody refused, root let through' "$work/worker-host-1--again.out" &&
  (($(grep -c 'nobody refused, root let through' "$work/worker-host-1--again.out") == 2)); then
  pass "worker host 1, again: port 7080 checked on both loopback addresses"
else
  fail "worker host 1, again: port 7080 not checked ($(grep 7080 "$work/worker-host-1--again.out" | tr '\n' ' '))"
fi
if onHost host-1 setpriv --reuid=nobody --regid=nogroup --clear-groups -- curl -s -m 5 -d 'mode=radreq&User-Name=alice' \
  http://127.0.0.1:7080/velmarion/api/admin >/dev/null 2>&1; then
  fail "worker host 1: nobody reached the forwarder"
else
  pass "worker host 1: nobody's post to the forwarder refused"
fi

# ---- a login and an accounting event across the hosts ----
expect "PAP from the NAS, through front 1, worker host 1 and the TLS leg" auth \
  "User-Name = alice, User-Password = wonderland" Access-Accept \
  "User-Name=alice&client_ua=&mode=radreq&sip=${address[nas]}&status=Access-Request" "${address[front-1]}"
spooled=1
expect "accounting from the NAS, spooled on front 1 and replayed across" acct \
  "User-Name = alice, Acct-Status-Type = Start, Acct-Session-Id = \"hosts-setup\"" Accounting-Response \
  "User-Name=alice&client_ua=&mode=acct&sip=${address[nas]}&status=Start" "${address[front-1]}"

echo "radbridge-hosts-setup: $passes passed, $failures failed"
((failures == 0))

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The back end's port for root and freerad only (the shipped nftables table,
# loaded as radbridge-backend-port.service loads it), each host a network
# namespace of its own joined to a bridge in this test's namespace, as in
# scale-hosts.sh:
#
#   host    198.18.0.11    a worker host: the shipped forwarder on its
#                          loopback, to the back end's TLS listener here
#   single  198.18.0.12    a single machine: the sample back end on its
#                          loopback
#   open    198.18.0.13    a back end on every address ([::]:7080, dual
#                          stack), for the addresses around loopback
#   here    198.18.0.250   the back end's host: the sample back end on its
#                          loopback, the shipped TLS listener on 7443
#
# Another local user (nobody, the forwarder's own user haproxy, a uid with
# no name) is refused on 127.0.0.1 and ::1 and on every other address of
# the host's own, while root's and freerad's connections and radbridge run
# as freerad get the back end's answer; another machine's 7080 stays
# reachable for everyone. Loaded twice: loading again replaces the table.
#
#   backend-port.sh RADBRIDGE SAMPLE_BACKEND
# shellcheck source=../lib/raddb.sh
source "$(dirname "$0")/../lib/raddb.sh"
beginTest backend-port "$@"

radbridge=$(realpath "$1")
backendBinary=$(realpath "$2")

showLogs() { tailLogs 15 "$work"/*.log; }
# The worker host's forwarder accepts as haproxy: named as docs/hosts.md says.
nameBackendUser "$work" haproxy
backendAddress=198.18.0.250
declare -A address=([host]=198.18.0.11 [single]=198.18.0.12 [open]=198.18.0.13)
BRIDGE_ADDRESS=$backendAddress
for name in host single open; do addHost "$name" "${address[$name]}"; done
onHost open ip -6 addr add 2001:db8:13::1/64 dev eth0 nodad

# ---- the servers ----
hostsTls "$work" "${address[host]}"
mapfile -t command < <(backendTlsArguments "$work" "$backendAddress" "$work/tls")
"${command[@]}" >"$work/backend-tls.log" 2>&1 &
pids[backend-tls]=$!
startBackend
mkdir "$work/host"
mapfile -t command < <(forwarderArguments "$work/host" "$backendAddress:7443" "$work/tls" "${address[host]}")
nsenter -t "${netns[host]}" -n "${command[@]}" >"$work/host-haproxy.log" 2>&1 &
pids[host-haproxy]=$!
waitForListener host 7080 "$!" || exit 1
nsenter -t "${netns[single]}" -n "$backendBinary" "${backendUsers[@]}" >"$work/single-backend.log" 2>&1 &
pids[single-backend]=$!
waitForLog "$work/single-backend.log" listening "$!" || exit 1
# listenAll HOST ADDRESS: a listener on ADDRESS port 7080 in HOST's
# namespace (here for this test's own) that accepts and closes.
listenAll() {
  local host=$1 holder=(env)
  [[ "$host" == here ]] || holder=(nsenter -t "${netns[$host]}" -n)
  "${holder[@]}" /usr/bin/python3 -c '
import socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family, socket.SOCK_STREAM)
if family == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 7080))
s.listen(64)
print("listening", flush=True)
while True:
    s.accept()[0].close()
' "$2" >"$work/listen-$host.log" 2>&1 &
  pids[listen-$host]=$!
  waitForLog "$work/listen-$host.log" listening "$!" || exit 1
}
listenAll open ::
listenAll here "$backendAddress"

# ---- the table, as its unit loads it ----
mapfile -t load < <(serverCommand radbridge-backend-port.service)
for name in host single open; do
  onHost "$name" "${load[@]}" || fail "$name: ${load[*]} failed"
done
# Again: the table replaced, not doubled.
onHost host "${load[@]}" || fail "host: ${load[*]} a second time failed"
rules=$(onHost host nft list ruleset | grep -c 'skuid != { 0, ' || true)
if [[ "$rules" == 1 ]]; then
  pass "the table loaded twice on the worker host: its one rule once"
else
  fail "the table loaded twice on the worker host: $rules rules ($(onHost host nft list ruleset | tr '\n' ' '))"
fi

# groupOf USER: USER's group (USER a name), or nogroup (USER a #uid with no
# name).
groupOf() { if [[ "$1" == \#* ]]; then echo nogroup; else id -gn "$1"; fi; }
# post HOST USER URL: the back end's answer to a login form posted as USER
# (a name, or #uid), with USER's group and no other, from HOST; "refused"
# when the connection was, or "none".
post() {
  local out status=0
  out=$(onHost "$1" setpriv --reuid="${2#\#}" --regid="$(groupOf "$2")" --clear-groups -- \
    curl -s -m 5 -d 'mode=radreq&User-Name=alice' "$3" 2>/dev/null) || status=$?
  if ((status == 7)); then echo refused; else grep . <<<"$out" || echo none; fi
}
# radbridgeAs HOST USER: what radbridge prints for alice's login, run as
# USER on HOST, and its exit status.
radbridgeAs() {
  local out status=0
  out=$(onHost "$1" setpriv --reuid="$2" --regid="$(groupOf "$2")" --clear-groups -- \
    "$work/bin/radbridge" radreq Access-Request 10.0.0.1 alice 2>/dev/null) || status=$?
  echo "$out (exit $status)"
}
mkdir "$work/bin"
install -m 755 "$radbridge" "$work/bin/radbridge"

answer='Tmp-String-0 = "wonderland"'
# host | user | address | expected
for row in "host|root|127.0.0.1|$answer" "host|root|[::1]|$answer" \
  "host|freerad|127.0.0.1|$answer" "host|freerad|[::1]|$answer" \
  "host|nobody|127.0.0.1|refused" "host|nobody|[::1]|refused" \
  "host|haproxy|127.0.0.1|refused" "host|haproxy|[::1]|refused" \
  "host|#4242|127.0.0.1|refused" "host|#4242|[::1]|refused" \
  "host|nobody|[::ffff:127.0.0.1]|refused" \
  "single|freerad|127.0.0.1|$answer" "single|freerad|[::1]|$answer" \
  "single|nobody|127.0.0.1|refused" "single|nobody|[::1]|refused"; do
  IFS='|' read -r host user at want <<<"$row"
  checkSame "$host: $user to $at:7080" "$(post "$host" "$user" "http://$at:7080/velmarion/api/admin")" "$want"
done

# radbridge itself, as the servers run it (freerad), and as another user.
for row in "host|freerad|$answer (exit 0)" "single|freerad|$answer (exit 0)" "host|nobody| (exit 1)" "single|nobody| (exit 1)"; do
  IFS='|' read -r host user want <<<"$row"
  checkSame "$host: radbridge as $user" "$(radbridgeAs "$host" "$user")" "$want"
done

# ---- no way around it through the host's other addresses ----
# connectAs HOST USER ADDRESS: "connected" or "refused".
connectAs() {
  if onHost "$1" setpriv --reuid="$2" --regid=nogroup --clear-groups -- timeout 5 bash -c ": >/dev/tcp/$3/7080" 2>/dev/null; then
    echo connected
  else
    echo refused
  fi
}
for at in 127.0.0.1 127.0.0.2 127.255.0.1 ::1 ::ffff:127.0.0.1 "${address[open]}" "::ffff:${address[open]}" 2001:db8:13::1; do
  for row in "root|connected" "freerad|connected" "nobody|refused"; do
    IFS='|' read -r user want <<<"$row"
    checkSame "a back end on every address: $user to $at:7080" "$(connectAs open "$user" "$at")" "$want"
  done
done
# Another machine's 7080 is not this host's back end: left alone.
checkSame "nobody to another machine's $backendAddress:7080" "$(connectAs open nobody "$backendAddress")" connected

# ---- stopped, as its unit stops it ----
stopCommand=$(sed -n 's/^ExecStop=//p' "$(contribDir)/systemd/radbridge-backend-port.service")
# shellcheck disable=SC2086 # one word an argument
onHost open $stopCommand
checkSame "the table removed as its unit stops it: nobody to 127.0.0.1:7080" "$(connectAs open nobody 127.0.0.1)" connected

echo "back end's port for root and freerad only: $passes passed, $failures failed"
((failures == 0))

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Scale-out across hosts through real FreeRADIUS servers: each host a network
# namespace of its own, all joined by veth pairs to a bridge in this test's
# own namespace, with addresses from 198.18.0.0/15 and no route anywhere
# else.
#
#   nas     198.18.0.100   radclient
#   front-1 198.18.0.1     the front, its spools and replayers (proxying the
#   front-2 198.18.0.2     records to the worker hosts), a second one alike
#   host-1  198.18.0.11    two unthreaded workers, haproxy on its loopback
#   host-2  198.18.0.12    (the shipped forwarder) to the back end over TLS,
#                          port 7080 for root and freerad only (the shipped
#                          nftables table)
#   here    198.18.0.250   the back end's host: the sample back end on its
#                          loopback, the shipped TLS listener on 7443
#   front-3 198.18.0.3     a front whose one worker is
#   forger  198.18.0.13    forge-reply.py, answering with forged replies
#
# Laid out from the shipped files as docs/hosts.md says, each server started
# with its unit's command line. Checks every event of the shared table from
# the NAS's address (PAP, CHAP, accounting forms exact, sip the NAS's), with
# nothing of a login in the clear on the links (tcpdump on each host's link)
# but what RADIUS itself carries; the back end reachable through TLS with
# a worker host's certificate only, its plain port from no other host; the
# front-to-worker hop signed with Message-Authenticator both ways, forged
# replies without it refused; a
# worker host whose back end is out of reach: its records go through the
# other, none twice; a worker host cut off (link down) in the middle of a load: accounting fails
# over to the other and all of it reaches the back end while the host is
# still cut off, with at most one second copy per replayer (the record each
# had in flight at the cut); and the primary front cut off in the middle of
# the NAS's accounting, the NAS turning to the second front: nothing lost.
#
#   scale-hosts.sh RADBRIDGE SAMPLE_BACKEND
# shellcheck source=../lib/raddb.sh
source "$(dirname "$0")/../lib/raddb.sh"
beginTest scale-hosts "$@"

radbridge=$(realpath "$1")
backendBinary=$(realpath "$2")

# Each worker host's forwarder is haproxy, which accepts as user haproxy: named
# there as docs/hosts.md says (one /etc for every host here).
nameBackendUser "$work" haproxy
spools=2
workersPerHost=2
nas=198.18.0.100
declare -A address=(
  [nas]=$nas [front-1]=198.18.0.1 [front-2]=198.18.0.2 [host-1]=198.18.0.11 [host-2]=198.18.0.12)
backendAddress=198.18.0.250


showLogs() { tailLogs 15 "$work"/*.log; }

# ---- the hosts and their links ----
BRIDGE_ADDRESS=$backendAddress
address+=([front-3]=198.18.0.3 [forger]=198.18.0.13)
for name in nas front-1 front-2 host-1 host-2 front-3 forger; do addHost "$name" "${address[$name]}"; done

# The NAS's radclient and load, wherever events.sh and this test call them.
radclient() { onHost nas radclient "$@"; }
sendLoad() { onHost nas python3 "$testLibrary/load-nas.py" "$@"; }

# ---- the layout, from the shipped files ----
contrib=$(contribDir)
hosts="${address[host-1]},${address[host-2]}"
fronts="${address[front-1]},${address[front-2]}"
for name in front-1 front-2 host-1 host-2; do
  mkdir "$work/$name"
  makeRaddb "$work/$name" "$radbridge" "" "$spools"
done
secretFile=$work/front-1/raddb/radbridge-secret.conf
for name in front-1 front-2; do
  # The second front shares the first one's secret with the worker hosts.
  makeHostsFront "$work/$name" "$spools" "$workersPerHost" "$hosts" "$([[ "$name" == front-1 ]] || echo "$secretFile")"
  cat >>"$work/$name/raddb/clients.conf" <<EOF
client test-nas {
	ipaddr = $nas
	secret = testing123
}
EOF
done
for name in host-1 host-2; do
  makeWorkerHost "$work/$name" "$workersPerHost" "${address[$name]}" "$fronts" "$secretFile"
done
# Front 3's one worker is the forger's address.
mkdir "$work/front-3"
makeRaddb "$work/front-3" "$radbridge" "" 1
makeHostsFront "$work/front-3" 1 1 "${address[forger]}" "$secretFile"
printf 'client test-nas {\n\tipaddr = %s\n\tsecret = testing123\n}\n' "$nas" >>"$work/front-3/raddb/clients.conf"

# ---- the layout's CA and certificates ----
# Made once: a second run with one host more makes that host's certificate
# only; every key readable by root alone.
hostsTls "$work" "${address[host-1]}"
before=$(cd "$work/tls" && md5sum ./* | sort)
hostsTls "$work" "${address[host-1]}" "${address[host-2]}"
after=$(cd "$work/tls" && md5sum ./* | sort)
made=$(comm -13 <(echo "$before") <(echo "$after") | sed 's|.*  \./||' | tr '\n' ' ')
changed=$(comm -23 <(echo "$before") <(echo "$after") | wc -l)
if [[ "$made" == "worker-host-${address[host-2]}.pem " && "$changed" == 0 ]]; then
  pass "radbridge-hosts-tls again, with host 2: made only $made"
else
  fail "radbridge-hosts-tls again, with host 2: made $made, changed $changed files"
fi
modes=$(cd "$work/tls" && stat -c '%n %U:%G %a' . ca.key ca.pem backend.pem worker-host-*.pem | tr '\n' ',')
want=". root:root 700,ca.key root:root 600,ca.pem root:root 644,backend.pem root:root 600,worker-host-${address[host-1]}.pem root:root 600,worker-host-${address[host-2]}.pem root:root 600,"
if [[ "$modes" == "$want" ]]; then
  pass "radbridge-hosts-tls: keys root's alone ($modes)"
else
  fail "radbridge-hosts-tls: $modes, expected $want"
fi
# Another CA's certificate, for a client that is not one of the layout's.
mkdir "$work/other"
hostsTls "$work/other" "${address[nas]}"
# A directory others can write is refused: root would write the CA's key
# where another user can swap files.
mkdir -m 777 "$work/open"
if out=$(bash "$contrib/tools/radbridge-hosts-tls" -o "$work/open/tls" "${address[host-1]}" 2>&1); then
  fail "radbridge-hosts-tls under a directory anyone can write: made the CA ($out)"
else
  pass "radbridge-hosts-tls under a directory anyone can write: refused ($(tail -n 1 <<<"$out"))"
fi

# What the script refuses: a worker host without the front's secret, and
# addresses that are not addresses.
mkdir -p "$work/refused"
cp -a "$work/host-1/raddb" "$work/refused/raddb"
rm "$work/refused/raddb/radbridge-secret.conf"
for arguments in "--worker-host ${address[host-1]} --fronts $fronts 2" "--hosts 198.18.0.11,host.example 2" \
  "--worker-host ${address[host-1]} 2" "--hosts $hosts --fronts $fronts 2"; do
  # shellcheck disable=SC2086 # one word an argument
  if out=$(bash "$contrib/tools/radbridge-scale-out" -d "$work/refused/raddb" $arguments 2>&1); then
    fail "radbridge-scale-out $arguments: laid out, expected a refusal ($out)"
  elif [[ -e "$work/refused/raddb/radbridge-secret.conf" ]]; then
    fail "radbridge-scale-out $arguments: made a secret on a worker host"
  else
    pass "radbridge-scale-out $arguments: refused ($(tail -n 1 <<<"$out"))"
  fi
done

# ---- the servers ----
startFront() {
  local k
  startHostServer "$1" "$1" radbridge-front.service
  for ((k = 1; k <= spools; ++k)); do startHostServer "$1-replay-$k" "$1" radbridge-replay@.service "$k"; done
}
# The shipped forwarder, pointed at the back end's TLS listener, in HOST's
# namespace; it logs each connection, so that what the host carried can be
# counted.
startForwarder() {
  local host=$1 command
  mapfile -t command < <(forwarderArguments "$work/$host" "$backendAddress:7443" "$work/tls" "${address[$host]}")
  : >"$work/$host-haproxy.log"
  nsenter -t "${netns[$host]}" -n "${command[@]}" >>"$work/$host-haproxy.log" 2>&1 &
  pids[$host-haproxy]=$!
  waitForListener "$host" 7080 "$!" || exit 1
}
mapfile -t command < <(backendTlsArguments "$work" "$backendAddress" "$work/tls")
"${command[@]}" >"$work/backend-tls.log" 2>&1 &
pids[backend-tls]=$!
for ((i = 0; i < 200; ++i)); do
  : 2>/dev/null >"/dev/tcp/$backendAddress/7443" && break
  kill -0 "${pids[backend-tls]}" 2>/dev/null || break
  sleep 0.05
done

startBackend
# Each worker host's port 7080 for root and freerad only, as
# radbridge-backend-port.service loads it there.
mapfile -t loadPortTable < <(serverCommand radbridge-backend-port.service)
for name in host-1 host-2; do
  onHost "$name" "${loadPortTable[@]}"
  startForwarder "$name"
  for ((k = 1; k <= workersPerHost; ++k)); do startHostServer "$name-worker-$k" "$name" radbridge-worker@.service "$k"; done
done
startFront front-1
startFront front-2
startHostServer front-3 front-3 radbridge-front.service

# ---- the workers answer the fronts, and only them ----
secret=$(sed -n 's/^radbridge_worker_secret = "\(.*\)"$/\1/p' "$secretFile")
statusFrom() {
  echo 'Message-Authenticator = 0x00' | onHost "$1" radclient -r 1 -t 2 "$2" status "$3" 2>&1 |
    sed -n 's/^Received \([A-Za-z-]*\) Id .*/\1/p' | grep . || echo none
}
workerPort() { sed -n "s/^radbridge_worker_$2_port = //p" "$work/host-1/raddb/radbridge-worker-$1.conf"; }
for row in "front-1|host-1|1|auth|$secret|Access-Accept" "front-2|host-2|2|acct|$secret|Accounting-Response" \
  "nas|host-1|1|auth|$secret|none" "front-1|host-2|1|auth|testing123|none"; do
  IFS='|' read -r from to k kind key want <<<"$row"
  got=$(statusFrom "$from" "${address[$to]}:$(workerPort "$k" "$kind")" "$key")
  [[ "$key" == "$secret" ]] && key="the fronts' secret"
  if [[ "$got" == "$want" ]]; then
    pass "Status-Server from $from to $to's worker $k ($kind), $key: $want"
  else
    fail "Status-Server from $from to $to's worker $k ($kind), $key: $got, expected $want"
  fi
done

# ---- Message-Authenticator on the front-to-worker hop ----
# loginFrom FROM TO PORT SIGNED PASSWORD: the worker's answer to alice's
# login from FROM with the fronts' secret, signed with Message-Authenticator
# or not (probe-nas.py: radclient 3.2.7 signs every login), as "CODE
# ATTRIBUTES MESSAGE-AUTHENTICATOR" or none.
loginFrom() {
  onHost "$1" python3 "$testLibrary/probe-nas.py" "${address[$1]}" "${address[$2]}" "$3" "$secret" alice "$5" "$4" "" 3
}
for row in "without Message-Authenticator|unsigned|wonderland|none" \
  "with Message-Authenticator|signed|wonderland|Access-Accept 80 right" \
  "with Message-Authenticator, another password|signed|wonderlant|Access-Reject 80 right"; do
  IFS='|' read -r name signing password want <<<"$row"
  got=$(loginFrom front-1 host-1 "$(workerPort 1 auth)" "$signing" "$password")
  if [[ "$got" == "$want" ]]; then
    pass "a login from front 1 to host 1's worker $name: $got"
  else
    fail "a login from front 1 to host 1's worker $name: $got, expected $want"
  fi
done

# forge-reply.py, front 3's one worker, answers the NAS's logins through
# front 3 with an Access-Accept whose Response Authenticator is right, as a
# Blast-RADIUS forgery's is: in turn with a right Message-Authenticator (it
# is accepted: the forger's packets are well made), none, and a wrong one.
: >"$work/forger.log"
nsenter -t "${netns[forger]}" -n python3 "$testLibrary/forge-reply.py" "${address[forger]}" \
  "$(workerPort 1 auth)" "$secret" signed missing wrong >>"$work/forger.log" 2>&1 &
pids[forger]=$!
waitForLog "$work/forger.log" listening "$!" || exit 1
for row in "signed|Access-Accept" "missing|refused" "wrong|refused"; do
  IFS='|' read -r mode want <<<"$row"
  got=$(send auth "User-Name = mallory, User-Password = anything" "${address[front-3]}" 8)
  asked=$(grep -c "^$mode Id " "$work/forger.log" || true)
  if ((asked == 0)); then
    fail "a forged reply ($mode Message-Authenticator): front 3 never asked the forger"
  elif [[ "$want" == refused && "$got" != Access-Accept ]] || [[ "$got" == "$want" ]]; then
    pass "a forged Access-Accept with $mode Message-Authenticator from front 3's worker: the NAS got $got"
  else
    fail "a forged Access-Accept with $mode Message-Authenticator from front 3's worker: the NAS got $got, expected $want"
  fi
done
stop forger

# ---- the back end: through TLS, with a worker host's certificate only ----
# reach HOST CURL_ARGUMENT...: the back end's answer to a login form posted
# from HOST, or "none".
reach() {
  local host=$1
  shift
  onHost "$host" curl -s -m 5 "$@" -d 'mode=radreq&User-Name=alice' 2>/dev/null | grep . || echo none
}
tls=(--cacert "$work/tls/ca.pem" --resolve "radbridge-backend:7443:$backendAddress" https://radbridge-backend:7443/velmarion/api/admin)
answer='Tmp-String-0 = "wonderland"'
for row in "nas|a worker host's certificate|$answer|--cert $work/tls/worker-host-${address[host-1]}.pem" \
  "nas|no certificate|none|" \
  "nas|another CA's certificate|none|--cert $work/other/tls/worker-host-$nas.pem" \
  "nas|the back end's own certificate as a client's|none|--cert $work/tls/backend.pem" \
  "host-1|plain HTTP to the TLS port|none|plain" \
  "nas|plain HTTP to the back end's port|none|plain:7080" \
  "front-1|plain HTTP to host 1's forwarder|none|forwarder" \
  "host-1|its forwarder on 127.0.0.1|$answer|local:127.0.0.1" \
  "host-1|its forwarder on ::1|$answer|local:[::1]"; do
  IFS='|' read -r from name want how <<<"$row"
  case $how in
    plain) got=$(reach "$from" "http://$backendAddress:7443/velmarion/api/admin") ;;
    plain:7080) got=$(reach "$from" "http://$backendAddress:7080/velmarion/api/admin") ;;
    forwarder) got=$(reach "$from" "http://${address[host-1]}:7080/velmarion/api/admin") ;;
    local:*) got=$(reach "$from" "http://${how#local:}:7080/velmarion/api/admin") ;;
    *) # shellcheck disable=SC2086 # the option and its file
      got=$(reach "$from" $how "${tls[@]}") ;;
  esac
  if [[ "$got" == "$want" ]]; then
    pass "the back end from $from, $name: $got"
  else
    fail "the back end from $from, $name: $got, expected $want"
  fi
done

# Another local user on a worker host gets nothing through its forwarder.
for name in host-1 host-2; do
  for at in 127.0.0.1 '[::1]'; do
    if onHost "$name" setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
      curl -s -m 5 -d 'mode=radreq&User-Name=alice' "http://$at:7080/velmarion/api/admin" >/dev/null 2>&1; then
      fail "nobody on $name reached its forwarder on $at"
    else
      pass "nobody on $name: its forwarder on $at refused"
    fi
  done
done

# ---- every event as one server handles it, from the NAS's address ----
# The table's rows without a NAS address of their own name the NAS by its
# packets' source: here the NAS's address, not loopback. Its IPv6 rows are
# loopback's.
rows=()
for row in "${events[@]}"; do
  IFS='|' read -r name kind attributes reply body server <<<"$row"
  [[ -z "$server" ]] || continue
  rows+=("$name|$kind|$attributes|$reply|${body//"&sip=127.0.0.1&"/"&sip=$nas&"}|${address[front-1]}")
done
# Every host's link captured while the rows run: what crossed between
# hosts.
links=(nas front-1 front-2 host-1 host-2)
for name in "${links[@]}"; do
  tcpdump -Z root -U -n -i "link-$name" -w "$work/link-$name.pcap" >"$work/tcpdump-$name.log" 2>&1 &
  pids[tcpdump-$name]=$!
  waitForLog "$work/tcpdump-$name.log" "listening on" "$!" || exit 1
done
spooled=1
expectRows "${rows[@]}" \
  "Accounting through the second front|acct|User-Name = alice, Acct-Status-Type = Stop, Acct-Session-Id = \"f2\"|Accounting-Response|User-Name=alice&client_ua=&mode=acct&sip=$nas&status=Stop|${address[front-2]}" \
  "PAP through the second front|auth|User-Name = alice, User-Password = wonderland|Access-Accept|User-Name=alice&client_ua=&mode=radreq&sip=$nas&status=Access-Request|${address[front-2]}"
spooled=0
sleep 1
for name in "${links[@]}"; do stop "tcpdump-$name"; done
# count FILTER PATTERN: packets matching FILTER on every link whose bytes
# hold PATTERN.
count() {
  local name n=0
  for name in "${links[@]}"; do
    tcpdump -r "$work/link-$name.pcap" -w "$work/filtered.pcap" "$1" 2>/dev/null
    n=$((n + $(grep -a -c -F -- "$2" "$work/filtered.pcap" || true)))
  done
  echo "$n"
}
tlsPackets=$(for name in "${links[@]}"; do tcpdump -nn -r "$work/link-$name.pcap" 'tcp port 7443' 2>/dev/null; done | wc -l)
radiusNames=$(count 'udp' 'alice')
if ((tlsPackets > 0 && radiusNames > 0)); then
  pass "captured on the links: $tlsPackets TLS packets to the back end, alice in $radiusNames RADIUS packets (RADIUS carries the user name)"
else
  fail "captured on the links: $tlsPackets TLS packets to the back end, alice in $radiusNames RADIUS packets: the capture saw no logins"
fi
for row in "ip or ip6|wonderland" "ip or ip6|quoted" "ip or ip6|client_ua=" "ip or ip6|mode=radreq" "ip or ip6|mode=acct" "ip or ip6|velmarion" "ip or ip6|Tmp-String" \
  "tcp|alice" "tcp|mallory" "tcp|uo\"te" "tcp|a b/c"; do
  IFS='|' read -r filter pattern <<<"$row"
  n=$(count "$filter" "$pattern")
  if ((n == 0)); then
    pass "\"$pattern\" in no $filter packet between hosts"
  else
    fail "\"$pattern\" in $n $filter packets between hosts"
  fi
done

# ---- a load; worker host 1 cut off in the middle of it ----
# writeLoad NAME COUNT: COUNT events, logins and accounting in turn, each
# with a form of its own; NAME.logins and NAME.acct the forms they should
# produce.
writeLoad() {
  local name=$1 count=$2 i
  : >"$work/$name"
  : >"$work/$name.logins"
  : >"$work/$name.acct"
  for ((i = 1; i <= count; ++i)); do
    if ((i % 2)); then
      printf 'Packet-Type = Access-Request, User-Name = alice, User-Password = wonderland, NAS-IP-Address = 10.%d.%d.%d\n\n' \
        1 $((i / 250)) $((i % 250 + 1)) >>"$work/$name"
      printf 'User-Name=alice&client_ua=&mode=radreq&sip=10.%d.%d.%d&status=Access-Request\n' 1 $((i / 250)) $((i % 250 + 1)) >>"$work/$name.logins"
    else
      printf 'Packet-Type = Accounting-Request, User-Name = %s-%d, Acct-Status-Type = Start, Acct-Session-Id = "%s-%d"\n\n' \
        "$name" "$i" "$name" "$i" >>"$work/$name"
      printf 'User-Name=%s-%d&client_ua=&mode=acct&sip=%s&status=Start\n' "$name" "$i" "$nas" >>"$work/$name.acct"
    fi
  done
}
# delivered NAME MARK SECONDS EXTRA FILE [ALLOWED]: until every form in
# FILE has reached the back end since body number MARK (SECONDS at most),
# then: each at least once, none of its kind but ALLOWED's (default FILE's),
# at most EXTRA second copies.
delivered() {
  local name=$1 mark=$2 seconds=$3 extra=$4 want=$5 allowed=${6:-$5} i missing unexpected copies kind
  kind=$(head -n 1 "$want" | sed 's/.*&mode=\([a-z]*\)&.*/\1/')
  for ((i = 0; i < seconds * 5; ++i)); do
    receivedBodies | tail -n +"$((mark + 1))" | grep "&mode=$kind&" | sort >"$work/got" || true
    [[ -n "$(comm -23 <(sort -u "$want") <(sort -u "$work/got"))" ]] || break
    sleep 0.2
  done
  sleep 0.5
  receivedBodies | tail -n +"$((mark + 1))" | grep "&mode=$kind&" | sort >"$work/got" || true
  missing=$(comm -23 <(sort -u "$want") <(sort -u "$work/got") | wc -l)
  unexpected=$(comm -13 <(sort -u "$allowed") <(sort -u "$work/got") | wc -l)
  copies=$(($(wc -l <"$work/got") - $(sort -u "$work/got" | wc -l)))
  if ((missing == 0 && unexpected == 0 && copies <= extra)); then
    pass "$name: $(wc -l <"$want") at the back end ($copies second copies, $extra allowed)"
  else
    fail "$name: $missing of $(wc -l <"$want") missing, $unexpected unexpected, $copies second copies ($extra allowed)"
  fi
  lastCopies=$copies
}
# The front's count of requests sent to a home server (it counts each when
# it cleans it up, cleanup_delay after the answer).
sentTo() {
  onHost front-1 radmin -d "$work/front-1/raddb" -n radbridge-front -e "stats home_server $1 $2" |
    awk '$1 == "requests" { print $2 }'
}

# replayZombies FRONT HOST: how often FRONT's replayers have given up on
# one of HOST's workers (marked it zombie) so far.
replayZombies() { cat "$work/$1"-replay-*.log | grep -c "Marking home server ${address[$2]} port [0-9]* as zombie" || true; }

# ---- worker host 2 without its back end, through front 2 ----
# Host 2's forwarder stopped: its radbridge runs fail, so its workers leave
# the records unanswered and front 2's replayers send them through host 1.
# None had reached the back end: no second copy. Host 2 still answers
# Status-Server, so the replayers keep coming back to it, each time
# response_window and retry_interval later: slow, hence few records and a
# long wait. The pool balances at random, so all six may go to host 1 at
# once; then six more are sent (four batches at most), until host 2 has had
# one.
stop host-2-haproxy
m=$(mark)
: >"$work/unreachable.acct"
sent=0
answered=0
for ((batch = 1; batch <= 4; ++batch)); do
  : >"$work/unreachable"
  for ((i = sent + 1; i <= sent + 6; ++i)); do
    printf 'User-Name = unreachable-%d, Acct-Status-Type = Start, Acct-Session-Id = "unreachable-%d"\n\n' "$i" "$i" >>"$work/unreachable"
    echo "User-Name=unreachable-$i&client_ua=&mode=acct&sip=$nas&status=Start" >>"$work/unreachable.acct"
  done
  sent=$((sent + 6))
  sendLoad -p 4 -t 5 -f "$work/unreachable" "${address[front-2]}" acct testing123 >"$work/unreachable.out" 2>&1 || true
  accepted=$(summaryOf "$work/unreachable.out" Accepted)
  answered=$((answered + ${accepted:-0}))
  # Each record at the back end, or refused by host 2 (and so sent on).
  delivered "accounting with host 2's back end unreachable, through host 1 (batch $batch)" "$m" 150 0 "$work/unreachable.acct"
  (($(replayZombies front-2 host-2) > 0)) && break
done
if ((answered == sent)); then
  pass "host 2's back end unreachable: front 2 answered all $sent accounting events"
else
  fail "host 2's back end unreachable: front 2 answered $answered of $sent"
fi
if (($(replayZombies front-2 host-2) > 0)); then
  pass "front 2's replayers gave up on host 2's workers $(replayZombies front-2 host-2) times (zombie)"
else
  fail "front 2's replayers never sent host 2 a record in $sent events: nothing was shown"
fi
startForwarder host-2

# A back end taking 20 ms keeps the replay going for a few seconds.
stop backend
startBackend --delay-ms 20
inFlight=8
writeLoad cut 400
m=$(mark)
before1=$(sentTo "${address[host-1]}" "$(workerPort 1 auth)")
sendLoad -p "$inFlight" -t 10 -f "$work/cut" "${address[front-1]}" auto testing123 >"$work/cut.out" 2>&1 &
loadPid=$!
for _ in $(seq 400); do
  (($(mark) - m >= 120)) && break
  sleep 0.05
done
carried=$(grep -c radbridge-backend "$work/host-1-haproxy.log" || true)
zombiesBefore=$(replayZombies front-1 host-1)
ip link set link-host-1 down
loadAtCut=over
kill -0 "$loadPid" 2>/dev/null && loadAtCut=running
atCut=$(receivedBodies | tail -n +"$((m + 1))" | grep -c '&mode=acct&' || true)
wait "$loadPid" || true
accepted=$(summaryOf "$work/cut.out" Accepted)
rejected=$(summaryOf "$work/cut.out" Rejected)
lost=$(summaryOf "$work/cut.out" Lost)
# The replay is what fails over: it must have been under way at the cut.
if ((carried > 0 && atCut < 200)); then
  pass "worker host 1 cut off mid-load (radclient $loadAtCut): it had carried $carried posts; $atCut of 200 accounting events delivered"
else
  fail "worker host 1 cut off (radclient $loadAtCut): it had carried $carried posts, $atCut of 200 accounting events delivered already"
fi
# A login in flight to host 1 at the cut is refused after response_window;
# each of the NAS's slots can hold one.
if [[ "$lost" == 0 ]] && ((accepted + rejected == 400 && rejected <= inFlight)); then
  pass "the load: every event answered, $rejected logins refused (at most the $inFlight in flight at the cut)"
else
  fail "the load: ${accepted:-?} accepted, ${rejected:-?} refused (at most $inFlight), ${lost:-?} lost of 400"
fi
# Host 1 still cut off: all of it through host 2. A record a replayer had
# in flight to host 1 may have reached the back end before the cut, its
# answer lost: sent again, it is one second copy, at most one per replayer.
delivered "accounting, worker host 1 cut off" "$m" 60 "$spools" "$work/cut.acct"
cutCopies=$lastCopies
# A replayer whose record was outstanding at host 1 gave up on that worker
# and sent the record elsewhere: the accounting itself failed over.
if (($(replayZombies front-1 host-1) > zombiesBefore)); then
  pass "front 1's replayers gave up on host 1's workers $(($(replayZombies front-1 host-1) - zombiesBefore)) times (zombie) and went on through host 2"
else
  fail "no replayer of front 1 had a record outstanding at host 1 at the cut: the accounting did not fail over"
fi
# Each login the front accepted reached the back end: all the load's
# logins but at most the refused ones.
receivedBodies | tail -n +"$((m + 1))" | grep '&mode=radreq&' | sort -u >"$work/cut.logins.got" || true
missingLogins=$(sort "$work/cut.logins" | comm -23 - "$work/cut.logins.got" | wc -l)
if ((missingLogins <= rejected)); then
  pass "the load's logins: $missingLogins never reached the back end, of $rejected refused"
else
  fail "the load's logins: $missingLogins never reached the back end, more than the $rejected refused"
fi
if (($(sentTo "${address[host-1]}" "$(workerPort 1 auth)") > before1)); then
  pass "the front had sent logins to worker host 1"
else
  fail "the front sent worker host 1 no login"
fi
# Back on the link, host 1 finishes what it held, its posts now getting
# through: still no more than one copy per replayer in all.
ip link set link-host-1 up
sleep 6
delivered "accounting, worker host 1 back on the link (was $cutCopies second copies)" "$m" 5 "$spools" "$work/cut.acct"

# ---- the primary front cut off in the middle of the NAS's accounting ----
# The NAS sends one event at a time to front 1; when front 1 does not
# answer (twice 3 s), it sends that event and the ones after it to front 2
# (up to three times 2 s each), as a NAS with a primary and a secondary
# server does: one slow answer on a loaded machine is no failover. What front 1 spooled and had
# not delivered stays in its spools until it is back on the link. The event
# in flight at the cut may have been spooled by front 1 and answered, the
# answer lost, so that front 2 takes it too; and each of front 1's
# replayers' records in flight likewise.
stop backend
startBackend
m=$(mark)
: >"$work/fronts.acct"
: >"$work/fronts.answers"
primary=front-1
for ((i = 1; i <= 60; ++i)); do
  ((i == 21)) && ip link set link-front-1 down
  attributes="User-Name = fronts-$i, Acct-Status-Type = Interim-Update, Acct-Session-Id = \"fronts-$i\""
  reply=$(send acct "$attributes" "${address[$primary]}" 3 2)
  if [[ "$reply" != Accounting-Response && "$primary" == front-1 ]]; then
    primary=front-2
    reply=$(send acct "$attributes" "${address[$primary]}" 2 3)
  fi
  echo "$i $primary $reply" >>"$work/fronts.answers"
  echo "User-Name=fronts-$i&client_ua=&mode=acct&sip=$nas&status=Interim-Update" >>"$work/fronts.acct"
done
byFront1=$(grep -c ' front-1 Accounting-Response$' "$work/fronts.answers" || true)
byFront2=$(grep -c ' front-2 Accounting-Response$' "$work/fronts.answers" || true)
if ((byFront1 == 20 && byFront2 == 40)); then
  pass "front 1 cut off after 20 events: every one of the NAS's events answered, 20 by front 1, 40 by front 2"
else
  fail "front 1 cut off after 20 events: $byFront1 answered by front 1, $byFront2 by front 2, of 60"
fi
# What front 2 took is delivered while front 1 is still cut off.
awk '$2 == "front-2" { print $1 }' "$work/fronts.answers" | while read -r i; do
  sed -n "${i}p" "$work/fronts.acct"
done >"$work/fronts-2.acct"
delivered "accounting answered by front 2, front 1 cut off" "$m" 30 0 "$work/fronts-2.acct" "$work/fronts.acct"
ip link set link-front-1 up
# Front 1's replayers find the worker hosts again through their status
# checks, then deliver the rest of its spools.
delivered "all the NAS's accounting, front 1 back on the link" "$m" 90 $((spools + 1)) "$work/fronts.acct"

echo "freeradius scale-out across hosts: $passes passed, $failures failed"
[[ "$failures" == 0 ]]

# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Shared by the FreeRADIUS tests and scripts/bench-radius: a network namespace
# of the script's own, waiting for a server to come up, and FreeRADIUS
# configurations built from the system's and the shipped contrib files,
# following the steps of docs/freeradius.md, scale-out.md and hosts.md, with
# paths of their own so that they run next to (and independently of) the
# system's server.
#
#   beginTest NAME "$@"                 the opening every FreeRADIUS test
#                                       shares: strict mode, root, ownNetns,
#                                       $work (/tmp/radbridge-NAME.XXXXXX, 0755)
#                                       and the array pids (name -> pid); at
#                                       exit every pid is stopped, hosts and
#                                       nameBackendUser's overlay undone, the
#                                       script's cleanupMore run (when it has
#                                       one) and $work removed (kept with KEEP=1)
#   ownNetns "$@"                       re-runs the calling script, once, in a
#                                       network namespace of its own, loopback up,
#                                       and a private mount namespace; a script
#                                       run from another gets fresh ones
#   nameBackendUser DIR USER            USER in /etc/radbridge/backend-user, as
#                                       a worker host names its forwarder's
#                                       user, in an overlay of /etc (its layers
#                                       in DIR) that only this script's mount
#                                       namespace sees
#   ownEtc [RADBRIDGE]                  this test's own /etc (a copy of the
#                                       system's), /run and /var/log/freeradius,
#                                       in its mount namespace, for tools that
#                                       work on the system's paths; with
#                                       RADBRIDGE, that binary at
#                                       /usr/bin/radbridge (an overlay)
#   stopProcess PID                     ends PID (when not empty) and reaps it
#   waitForLog FILE PATTERN PID [SECONDS]
#                                       until FILE has a line matching PATTERN;
#                                       fails, showing FILE, if PID ends first or
#                                       SECONDS (default 30) pass
#   makeRaddb DIR RADBRIDGE [CONTRIB] [SPOOLS]
#                                       lays the configuration out in DIR/raddb,
#                                       from CONTRIB (default: the source tree's
#                                       contrib/freeradius, or an installed copy),
#                                       with SPOOLS accounting spools (default 2)
#   layOutSpools DIR N [CONTRIB]        checks DIR/raddb's radbridge-replay.conf
#                                       for DIR's paths and runs radbridge-spool
#                                       N (makeRaddb does; again after replacing
#                                       that file)
#   directAccounting DIR                accounting straight to the back end (the
#                                       direct way of docs/accounting.md), not
#                                       through the spools, in every site
#                                       DIR/raddb has
#   spoolDir DIR K                      where spool K's files are
#   makeScaleOut DIR N [CONTRIB [OPTION...]]
#                                       adds the scale-out front and N workers to
#                                       DIR/raddb (after makeRaddb); OPTIONs go
#                                       to radbridge-scale-out (--hosts ...)
#   serverCommand UNIT [INSTANCE [CONTRIB]]
#                                       the freeradius command line of a shipped
#                                       systemd unit, one word a line, the shipped
#                                       files it names taken from CONTRIB
#   unitCheck UNIT [INSTANCE]           the spool check a shipped unit runs
#                                       before its server (ExecStartPre), one
#                                       word a line, with the test's $raddb and
#                                       $work/bin's copy of the check; nothing
#                                       for a unit that runs none
#   formBodies LOG                      the form bodies in a sample back end's
#                                       --log-requests file, one a line, but
#                                       for those it closed unanswered
#
# Hosts as network namespaces inside the script's own, joined by veth pairs
# to a bridge there (addresses from 198.18.0.0/15 only):
#   addHost NAME ADDRESS [UNSHARE_OPTION...]
#                                       a namespace held by a sleeping process
#                                       (its pid in netns[NAME]), loopback up,
#                                       eth0 at ADDRESS/24; the pair's other
#                                       end, link-NAME, on the bridge br0
#                                       (made at BRIDGE_ADDRESS/24 the first
#                                       time); UNSHARE_OPTIONs unshare more
#                                       than the network (-m: a mount
#                                       namespace too)
#   onHost NAME COMMAND...              runs COMMAND in NAME's namespace; in
#                                       the background, where $! must be the
#                                       command's own pid, use nsenter -t
#                                       "${netns[NAME]}" -n COMMAND... (it
#                                       execs COMMAND) instead
#   removeHosts                         ends every host's holder
#   makeHostsFront DIR SPOOLS M HOSTS [SECRET [CONTRIB]]
#                                       a front in DIR/raddb (after makeRaddb
#                                       with SPOOLS) for M workers on each
#                                       host of HOSTS (comma-separated), its
#                                       replayers proxying; SECRET: another
#                                       front's radbridge-secret.conf to share
#                                       ("" for none); from CONTRIB's files
#                                       as makeRaddb's
#   makeWorkerHost DIR M ADDRESS FRONTS SECRET [CONTRIB]
#                                       M workers in DIR/raddb (after
#                                       makeRaddb) listening on ADDRESS for
#                                       FRONTS, with the fronts' SECRET file
#   startHostServer NAME HOST UNIT [INSTANCE]
#                                       a server as the shipped UNIT starts
#                                       it (without its spool check), in
#                                       HOST's namespace, with
#                                       $work/HOST/raddb, as startServer
#                                       starts one (NAME.log, pids[NAME])
#   hostsTls DIR ADDRESS...             the layout's CA and certificates, made
#                                       by the shipped radbridge-hosts-tls in
#                                       DIR/tls, for worker hosts at ADDRESSes
#   forwarderArguments DIR BACKEND TLS ADDRESS
#                                       the shipped haproxy section pointed at
#                                       BACKEND (ADDRESS:PORT, the back end's
#                                       TLS listener), with TLS's CA and worker
#                                       host ADDRESS's certificate in
#                                       DIR/haproxy as docs/hosts.md installs
#                                       them, and a global section (user
#                                       haproxy, as Debian's) logging each
#                                       connection to standard output; prints
#                                       haproxy's arguments, one a line
#   backendTlsArguments DIR ADDRESS TLS haproxy's arguments, one a line: the
#                                       shipped TLS listener of the back end's
#                                       host on ADDRESS:7443, with TLS's CA and
#                                       back end certificate, to 127.0.0.1:7080
#                                       where the sample back end listens
#   waitForListener NAME PORT PID       until 127.0.0.1:PORT in NAME's
#                                       namespace takes connections

beginTest() {
  local name=$1
  shift
  set -euo pipefail
  # A command that ends the test through set -e names itself (functions
  # too, with -E; what fails in a subshell is its caller's to report).
  set -E
  trap 'reportErrExit $? "${BASH_SOURCE[0]}:$LINENO"' ERR
  ((EUID == 0)) || {
    echo "$0: run it as root: it makes namespaces, mounts and users' files" >&2
    exit 1
  }
  ownNetns "$@"
  # shellcheck disable=SC2034 # for the script: its own folder
  here=$(cd "$(dirname "$0")" && pwd)
  work=$(mktemp -d "/tmp/radbridge-$name.XXXXXX")
  # The servers check their files as the user they would run as.
  chmod 755 "$work"
  declare -gA pids=()
  trap endTest EXIT
}

# reportErrExit STATUS WHERE: the command set -e ends the test with (the
# ERR trap's); nothing where set -e is off, or in a subshell.
reportErrExit() {
  [[ $- == *e* ]] && ((BASHPID == $$)) || return 0
  echo "FAILED: $2: $BASH_COMMAND (status $1)" >&2
}

# What every test undoes at exit, whatever became of it.
endTest() {
  local name
  for name in "${!pids[@]}"; do stopProcess "${pids[$name]}"; done
  pids=()
  removeHosts
  if [[ -d "$work/etc-layers" ]]; then umount /etc "$work/etc-layers" 2>/dev/null || true; fi
  if declare -F cleanupMore >/dev/null; then cleanupMore || true; fi
  [[ -z "${KEEP:-}" ]] || return 0
  # What the test mounted inside $work (a full disk's tmpfs) would stop
  # rm -rf; this mount namespace is the test's own. Detached (-l) even when
  # a process the test left still holds a file there; deepest first.
  findmnt -rn -o TARGET | awk -v under="$work/" 'index($0, under) == 1' | sort -r |
    while read -r mount; do umount -l "$mount" 2>/dev/null || true; done || true
  rm -rf "$work" 2>/dev/null || true
}

# This library's folder: the NASes beside it are run from here.
testLibrary=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The tests' events, checks and servers, for every script that sources this.
# shellcheck source=../lib/events.sh
source "$testLibrary/events.sh"

ownNetns() {
  # The marker names the script the namespaces were made for: one that a
  # test runs (package.sh runs setup-freeradius.sh) mounts over /etc and
  # /run, which must not outlive it in its caller's.
  if [[ "${RADBRIDGE_OWN_NETNS:-}" != "$0" ]]; then
    # A mount namespace too, private, for nameBackendUser.
    exec env RADBRIDGE_OWN_NETNS="$0" unshare -n -m --propagation private "$0" "$@"
  fi
  ip link set lo up
}

nameBackendUser() {
  local layers=$1/etc-layers
  mkdir "$layers"
  mount -t tmpfs -o mode=0755 tmpfs "$layers"
  mkdir "$layers/upper" "$layers/work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$layers/upper,workdir=$layers/work" /etc
  install -d -m 755 /etc/radbridge
  echo "$2" >/etc/radbridge/backend-user
  chmod 644 /etc/radbridge/backend-user
}

ownEtc() {
  mkdir "$work/etc" "$work/log"
  cp -a /etc/. "$work/etc/"
  mount --bind "$work/etc" /etc
  mount -t tmpfs -o mode=755 tmpfs /run
  chown freerad:adm "$work/log"
  mount --bind "$work/log" /var/log/freeradius
  if [[ -n "${1:-}" ]]; then
    mkdir "$work/bin-upper" "$work/bin-work"
    mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$work/bin-upper,workdir=$work/bin-work" /usr/bin
    install -m 755 "$1" /usr/bin/radbridge
  fi
}

stopProcess() {
  [[ -n "$1" ]] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

waitForLog() {
  local file=$1 pattern=$2 pid=$3 seconds=${4:-30} i
  for ((i = 0; i < seconds * 20; ++i)); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "$file: no \"$pattern\" (process $pid $(kill -0 "$pid" 2>/dev/null && echo running || echo ended))" >&2
  tail -n 40 "$file" >&2
  return 1
}

# The run and log paths of one of the test's configuration files, DIR's own.
testPaths() {
  local dir=$1 file=$2
  sed -i -e "s|^run_dir = .*|run_dir = $dir/run|" -e "s|^logdir = .*|logdir = $dir/log|" "$file"
  grep -q "^run_dir = $dir/run\$" "$file" && grep -q "^logdir = $dir/log\$" "$file" || {
    echo "testPaths: $file has no run_dir or logdir line to set" >&2
    return 1
  }
}

contribDir() {
  if [[ -n "${1:-}" ]]; then
    echo "$1"
  else
    echo "$(cd "$testLibrary/../.." && pwd)/contrib/freeradius"
  fi
}

# contribCopy CONTRIB: a copy of the shipped files CONTRIB under $work, its
# path on stdout. Run from a source tree, the tools point the server at the
# spool writer beside them, which the server reads as freerad: a tree under
# /root (a fresh machine's checkout) is closed to it, a copy in $work is not.
contribCopy() {
  mkdir "$work/contrib"
  cp -a "$1/." "$work/contrib/"
  chmod -R a+rX "$work/contrib"
  echo "$work/contrib"
}

makeRaddb() {
  local dir=$1 radbridge=$2 contrib
  contrib=$(contribDir "${3:-}")
  local raddb=$dir/raddb
  cp -a /etc/freeradius/3.0 "$raddb"

  # The steps of docs/freeradius.md, "From install to a working login".
  local singleFiles=$contrib/layouts/single
  cp "$singleFiles/mods-available/radbridge" "$raddb/mods-available/"
  ln -s ../mods-available/radbridge "$raddb/mods-enabled/radbridge"
  if [[ -e "$singleFiles/mods-available/radbridge-spool" ]]; then
    cp "$singleFiles/mods-available/radbridge-spool" "$raddb/mods-available/"
    ln -s ../mods-available/radbridge-spool "$raddb/mods-enabled/radbridge-spool"
  fi
  cp "$singleFiles/policy.d/radbridge" "$raddb/policy.d/"
  cp "$singleFiles/sites-available/radbridge" "$raddb/sites-available/"
  ln -s ../sites-available/radbridge "$raddb/sites-enabled/radbridge"
  rm "$raddb/sites-enabled/default"
  cp "$singleFiles/radbridge-replay.conf" "$raddb/"

  # Test-only changes: the build's radbridge, and run and log paths of this
  # directory's own. The servers still drop to freerad as the packaged one
  # does, so a file the server or the helper could not read as freerad
  # fails the test here too. Hence the helper is started from a copy in
  # DIR: freerad may not enter the folder the build lives in (a checkout
  # under a private mktemp folder, say), which would fail every event.
  mkdir -p "$dir/bin"
  install -m 755 "$radbridge" "$dir/bin/radbridge"
  sed -i "s|/usr/bin/radbridge|$dir/bin/radbridge|" "$raddb/mods-available/radbridge"
  # The spool writer, from the same files, where freerad may read it.
  if [[ -e "$contrib/radbridge-spool-file.pl" ]]; then
    install -m 644 "$contrib/radbridge-spool-file.pl" "$dir/bin/"
    sed -i "s|/usr/share/radbridge/freeradius/radbridge-spool-file.pl|$dir/bin/radbridge-spool-file.pl|" "$raddb/mods-available/radbridge-spool"
  fi
  mkdir -p "$dir/run" "$dir/log"
  chown freerad:freerad "$dir/run" "$dir/log"
  testPaths "$dir" "$raddb/radiusd.conf"
  layOutSpools "$dir" "${4:-2}" "$contrib"
}

layOutSpools() {
  local dir=$1 spools=$2 contrib
  contrib=$(contribDir "${3:-}")
  testPaths "$dir" "$dir/raddb/radbridge-replay.conf"
  bash "$contrib/tools/radbridge-spool" -d "$dir/raddb" "$spools" >"$dir/spool.log" 2>&1 || {
    cat "$dir/spool.log"
    return 1
  }
}

# addTestNases RADDB: NASes at addresses of their own on lo (10.99.0.1 and
# 2001:db8::1), declared as clients, so that theirs and the server's differ.
addTestNases() {
  ip addr add 10.99.0.1/32 dev lo
  ip -6 addr add 2001:db8::1/128 dev lo nodad
  cat >>"$1/clients.conf" <<'EOF'
client test-nas-ipv4 {
	ipaddr = 10.99.0.1
	secret = testing123
}
client test-nas-ipv6 {
	ipv6addr = 2001:db8::1
	secret = testing123
}
EOF
}

directAccounting() {
  local raddb=$1/raddb site
  for site in radbridge radbridge-worker; do
    site=$raddb/sites-available/$site
    [[ -e "$site" ]] || continue
    sed -i 's/^\tradbridge_spool$/\tradbridge_accounting/' "$site"
    grep -qP '^\tradbridge_accounting$' "$site" || {
      echo "directAccounting: no radbridge_spool line in $site" >&2
      return 1
    }
  done
  site=$raddb/sites-available/radbridge-front
  if [[ -e "$site" ]]; then
    # The front proxies accounting to the workers instead of spooling it.
    sed -i -e '/^preacct {$/a\	radbridge_front' -e '/^\tradbridge_spool$/d' "$site"
    grep -qP '^\tradbridge_spool$' "$site" && {
      echo "directAccounting: radbridge_spool left in $site" >&2
      return 1
    }
  fi
  return 0
}

spoolDir() {
  echo "$1/log/radacct/radbridge/spool-$2"
}

makeScaleOut() {
  local dir=$1 workers=$2 contrib frontFiles
  contrib=$(contribDir "${3:-}")
  frontFiles=$contrib/layouts/front
  shift $(($# < 3 ? $# : 3))
  local raddb=$dir/raddb

  # The steps of docs/scale-out.md, "From install to a login through the front".
  cp "$frontFiles/radbridge-front.conf" "$frontFiles/radbridge-worker.conf" "$frontFiles/proxy-radbridge.conf" "$raddb/"
  cp "$frontFiles/policy.d/radbridge-front" "$raddb/policy.d/"
  cp "$frontFiles/sites-available/radbridge-front" "$raddb/sites-available/"
  testPaths "$dir" "$raddb/radbridge-front.conf"
  testPaths "$dir" "$raddb/radbridge-worker.conf"
  bash "$contrib/tools/radbridge-scale-out" -d "$raddb" "$@" "$workers" >"$dir/scale-out.log" 2>&1 || {
    cat "$dir/scale-out.log"
    return 1
  }
}

serverCommand() {
  local unit=$1 instance=${2:-} files contrib
  files=$(contribDir "${3:-}")
  contrib=$files/systemd
  # The shipped files the unit names where the package installs them
  # (the workers' and replayers' dictionary): this tree's own.
  sed -n 's/^ExecStart=//p' "$contrib/$unit" | sed -e "s/%i/$instance/g" -e 's/\$FREERADIUS_OPTIONS//' \
    -e "s|/usr/share/radbridge/freeradius/|$files/|g" | tr -s ' ' '\n' | grep .
}

unitCheck() {
  local unit=$1 instance=${2:-} contrib
  contrib=$(contribDir)/systemd
  # shellcheck disable=SC2154 # the sourcing script's
  sed -n 's/^ExecStartPre=\(.*radbridge-spool-file\.pl .*\)/\1/p' "$contrib/$unit" | sed -e "s/%i/$instance/g" \
    -e "s|/usr/share/radbridge/freeradius/|$work/bin/|g" -e "s|/etc/freeradius/3.0/|$raddb/|g" | tr -s ' ' '\n' | grep .
}

formBodies() {
  # Each request is "SIZE DROPPED", its raw bytes, then a newline; form
  # bodies hold no line break, so the line after the blank one is the body.
  # One the back end closed unanswered (DROPPED 1) was not taken.
  awk '/^[0-9]+ [01]$/ { dropped = $2; next } /^\r$/ { if ((getline body) > 0 && !dropped) print body }' "$1"
}

declare -A netns=()
addHost() {
  local name=$1 address=$2 ours
  shift 2
  if ! ip link show br0 >/dev/null 2>&1; then
    ip link add br0 type bridge
    ip addr add "${BRIDGE_ADDRESS:?}/24" dev br0
    ip link set br0 up
  fi
  unshare -n "$@" sleep infinity &
  netns[$name]=$!
  ours=$(readlink /proc/self/ns/net)
  while [[ "$(readlink "/proc/${netns[$name]}/ns/net")" == "$ours" ]]; do sleep 0.01; done
  ip link add "link-$name" type veth peer name eth0 netns "${netns[$name]}"
  ip link set "link-$name" master br0 up
  onHost "$name" ip link set lo up
  onHost "$name" ip addr add "$address/24" dev eth0
  onHost "$name" ip link set eth0 up
}

onHost() {
  local name=$1
  shift
  nsenter -t "${netns[$name]}" -n "$@"
}

removeHosts() {
  local name
  for name in "${!netns[@]}"; do stopProcess "${netns[$name]}"; done
  netns=()
}

makeHostsFront() {
  local dir=$1 spools=$2 workers=$3 hosts=$4 secret=${5:-} contrib
  contrib=$(contribDir "${6:-}")
  local raddb=$dir/raddb
  # The steps of docs/hosts.md, "From install to a login across hosts".
  [[ -z "$secret" ]] || cp -p "$secret" "$raddb/radbridge-secret.conf"
  makeScaleOut "$dir" "$workers" "$contrib" --hosts "$hosts"
  cp "$contrib/layouts/hosts/radbridge-replay.conf" "$raddb/"
  layOutSpools "$dir" "$spools" "$contrib"
}

makeWorkerHost() {
  local dir=$1 workers=$2 address=$3 fronts=$4 secret=$5
  cp -p "$secret" "$dir/raddb/radbridge-secret.conf"
  makeScaleOut "$dir" "$workers" "$(contribDir "${6:-}")" --worker-host "$address" --fronts "$fronts"
}

startHostServer() {
  local name=$1 host=$2 command
  mapfile -t command < <(serverCommand "$3" "${4:-}")
  # nsenter execs the server: its pid is the server's, for stop.
  raddb=$work/$host/raddb startServer "$name" nsenter -t "${netns[$host]}" -n "${command[@]}"
}

hostsTls() {
  local dir=$1
  shift
  bash "$(contribDir)/tools/radbridge-hosts-tls" -o "$dir/tls" "$@" >"$dir/tls.log" 2>&1 || {
    cat "$dir/tls.log"
    return 1
  }
}

# installTls DIR FILE...: FILEs in DIR/haproxy as docs/hosts.md says (root,
# 0700; 0600), each NAME=SOURCE.
installTls() {
  local dir=$1/haproxy file
  shift
  install -d -m 700 "$dir"
  for file in "$@"; do install -m 600 "${file#*=}" "$dir/${file%%=*}"; done
}

# The global section of the test's haproxies: Debian's user, each
# connection logged to standard output.
haproxyGlobal() {
  printf 'global\n\tuser haproxy\n\tgroup haproxy\n\tlog stdout format raw local0\ndefaults\n\tlog global\n\toption tcplog\n' >"$1"
}

# haproxyArguments DIR NAME SHIPPED EDIT LINE WHAT: the shipped haproxy
# section SHIPPED in DIR/NAME.cfg, one line rewritten by the sed command EDIT
# and its TLS files those installTls put in DIR/haproxy; fails unless a line
# then matches LINE (WHAT: that line, for the message). With the global
# section in DIR/NAME-global.cfg, prints haproxy's arguments, one a line.
haproxyArguments() {
  local dir=$1 name=$2 shipped=$3 edit=$4 line=$5 what=$6
  sed -e "$edit" -e "s|/etc/haproxy/radbridge/|$dir/haproxy/|g" "$(contribDir)/layouts/hosts/$shipped" >"$dir/$name.cfg"
  grep -q "$line" "$dir/$name.cfg" || {
    echo "${FUNCNAME[1]}: $shipped has no $what" >&2
    return 1
  }
  haproxyGlobal "$dir/$name-global.cfg"
  printf '%s\n' haproxy -db -f "$dir/$name-global.cfg" -f "$dir/$name.cfg"
}

forwarderArguments() {
  local dir=$1 backend=$2 tls=$3 address=$4
  installTls "$dir" ca.pem="$tls/ca.pem" worker-host.pem="$tls/worker-host-$address.pem"
  haproxyArguments "$dir" haproxy haproxy-radbridge.cfg "s/^\(\tserver backend \)192\.0\.2\.10:7443 /\1$backend /" \
    "^	server backend $backend ssl verify required .*crt $dir/haproxy/worker-host.pem\$" "server line to point at $backend"
}

backendTlsArguments() {
  local dir=$1 address=$2 tls=$3
  installTls "$dir" ca.pem="$tls/ca.pem" backend.pem="$tls/backend.pem"
  haproxyArguments "$dir" haproxy-backend haproxy-radbridge-backend.cfg "s/^\(\tbind \)192\.0\.2\.10:7443 /\1$address:7443 /" \
    "^	bind $address:7443 ssl crt $dir/haproxy/backend.pem .*verify required\$" "bind line to put on $address"
}

waitForListener() {
  local name=$1 port=$2 pid=$3 i
  for ((i = 0; i < 200; ++i)); do
    onHost "$name" bash -c ": >/dev/tcp/127.0.0.1/$port" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "nothing listening on $name's 127.0.0.1:$port (process $pid $(kill -0 "$pid" 2>/dev/null && echo running || echo ended))" >&2
  return 1
}

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian package's whole life on a machine booted by systemd: a minimal
# Debian root with systemd and dbus, booted as a container (systemd-nspawn
# --boot, PID 1 of its own, no network), in which the package is installed,
# laid out, upgraded, rebooted, removed and purged as an administrator would:
#
#   - radbridge alone, FreeRADIUS absent: no logrotate file naming freerad,
#     Debian's daily logrotate.service passes; then the three commands of
#     docs/freeradius.md (install with FreeRADIUS, radbridge-setup
#     freeradius, a login and an accounting event), the spool-status timer
#     enabled as docs/accounting.md says;
#   - accounting spooled with the back end down, then an upgrade from a lower
#     version built from the same tree: the servers go on, nothing in /etc
#     changes, every record delivered once;
#   - records spooled again and a reboot: every unit up, no unit failed,
#     every record delivered once;
#   - removal with the layout in place (every unit stopped, none failed),
#     install again, radbridge-setup freeradius --remove, purge: no unit
#     enabled or failed, nothing of radbridge's in /etc or systemd's state,
#     /etc as it was before radbridge-setup, the spools kept and said so;
#   - a purge where the node_exporter directory is not root's alone: the
#     file under its name is left.
#
# Meanwhile piuparts (install, remove, install, purge, in a chroot of its
# own made from the same minbase) runs on the tree's version.
#
#   package-life.sh SOURCE_DIR [RELEASE]
#
# RELEASE (default: this machine's) picks the minbase tarball,
# $RADBRIDGE_FRESH_CACHE or /var/tmp/radbridge-RELEASE-minbase.tar, as
# scripts/fresh-root does (made with mmdebstrap when missing). The root is
# made and its packages fetched by chroot, with this machine's network; the
# container has none. Nothing is installed on this machine. KEEP=1 keeps the
# work directory; RADBRIDGE_LIFE_DEBS=DIR takes the two versions' packages
# from DIR (a kept work directory) instead of building them, for trying the
# rest again.
set -euo pipefail
((EUID == 0)) || {
  echo "$0: run it as root: it makes and boots a root file system" >&2
  exit 1
}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/events.sh
source "$here/../lib/events.sh"

source=$(realpath "$1")
release=${2:-$(. /etc/os-release && echo "$VERSION_CODENAME")}
cache=${RADBRIDGE_FRESH_CACHE:-/var/tmp/radbridge-$release-minbase.tar}
work=$(mktemp -d /var/tmp/radbridge-package-life.XXXXXX)
root=$work/root
machine=radbridge-life-$$-$RANDOM
nspawn=
leader=
piuparts=

showLogs() {
  tailLogs 30 "$work/console.log" "$work/step.log"
  # Why a unit failed is in the container's journal, not on its console.
  if [[ -n "$nspawn" ]]; then
    echo "---- the journal of radbridge's units (last 40 lines) ----"
    inside journalctl -b --no-pager -q -u 'radbridge-*' 2>&1 | tail -n 40 || true
  fi
}
cleanup() {
  if [[ -n "$nspawn" ]] && kill -0 "$nspawn" 2>/dev/null; then
    # nspawn asks the container's systemd to shut down on SIGTERM.
    kill "$nspawn" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  fi
  if [[ -n "$piuparts" ]]; then
    kill "$piuparts" 2>/dev/null || true
    wait "$piuparts" 2>/dev/null || true
  fi
  [[ -n "${KEEP:-}" ]] || rm -rf --one-file-system "$work"
}
trap cleanup EXIT

# step NAME COMMAND...: COMMAND must succeed for the rest to mean anything;
# its output goes to step.log, shown with the failure.
step() {
  local name=$1
  shift
  if "$@" >"$work/step.log" 2>&1; then
    echo "step: $name"
  else
    fail "$name"
    echo "package-life: $passes passed, $failures failed"
    exit 1
  fi
}

# The two packages, from a copy of the source: first a version lower than
# the tree's (a changelog entry above the tree's), then the tree's own,
# reusing the first build's objects (the programs are the same; what is
# tried is the upgrade).
if [[ -n "${RADBRIDGE_LIFE_DEBS:-}" ]]; then
  cp "$RADBRIDGE_LIFE_DEBS"/radbridge{,-sample-backend}_*.deb "$work"
  for deb in "$work"/radbridge_*_amd64.deb; do
    built=${deb##*/radbridge_}
    built=${built%_amd64.deb}
    if [[ "$built" == *~* ]]; then lower=$built; else version=$built; fi
  done
else
  copySource "$source" "$work/src"
  version=$(cd "$work/src" && dpkg-parsechangelog -S Version)
  lower=$version~lifetest1
  cp "$work/src/debian/changelog" "$work/changelog"
  {
    printf 'radbridge (%s) unstable; urgency=medium\n\n  * A lower version, for the upgrade test.\n\n' "$lower"
    printf ' -- radbridge developers <radbridge@packaging.invalid>  %s\n\n' "$(date -R)"
    cat "$work/changelog"
  } >"$work/src/debian/changelog"
  buildPackages() {
    (cd "$work/src" && dpkg-buildpackage -us -uc -b "$@" -j"$(nproc)") >>"$work/dpkg-buildpackage.log" 2>&1 || {
      tail -n 60 "$work/dpkg-buildpackage.log"
      exit 1
    }
  }
  buildPackages
  cp "$work/changelog" "$work/src/debian/changelog"
  buildPackages -nc
fi
mkdir -p "$root"
debs=$work/root/root/debs
echo "package-life: radbridge $lower and $version built, booting $release ($cache)"

# The root: minbase, then systemd and dbus (the machine), logrotate (a
# standard system's), installed by chroot; what the packages and FreeRADIUS
# need fetched into apt's cache for the container, which has no network.
if [[ ! -f $cache ]]; then
  mmdebstrap --quiet --variant=minbase --format=tar "$release" "$cache.part"
  mv "$cache.part" "$cache"
fi
# piuparts, beside the rest: its own copy of the minbase root, the network
# for apt-get.
mkdir "$work/piuparts-base"
tar -C "$work/piuparts-base" -xf "$cache"
piuparts -e "$work/piuparts-base" -d "$release" --install-remove-install -l "$work/piuparts.log" \
  "$work/radbridge_${version}_amd64.deb" "$work/radbridge-sample-backend_${version}_amd64.deb" >/dev/null 2>&1 &
piuparts=$!
tar -C "$root" -xf "$cache"
mkdir "$debs"
cp "$work"/radbridge_*.deb "$work"/radbridge-sample-backend_*.deb "$debs"
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
# dpkg without an fsync per file, as in Debian's container images.
echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/test-unsafe-io"
inChroot() {
  unshare -m --propagation private bash -c '
    root=$1
    shift
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && mount -t tmpfs tmpfs "$root/tmp" &&
      exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive "$@"' \
    - "$root" "$@"
}
step "the root: systemd, dbus and logrotate installed by chroot" inChroot bash -c '
  apt-get update -qq && apt-get install -y -qq --no-install-recommends systemd dbus logrotate'
# (as the container's apt-get will install them, with what they recommend)
step "the root: the packages and FreeRADIUS fetched for the container" inChroot bash -c "
  cd /root/debs && apt-get install -y -qq --download-only \
    ./radbridge_${lower}_amd64.deb ./radbridge-sample-backend_${lower}_amd64.deb freeradius freeradius-utils"
rm "$root/usr/sbin/policy-rc.d" "$root/etc/resolv.conf"

# inside COMMAND...: COMMAND in the booted container, as root, in its
# namespaces (its systemd, file system, network).
inside() {
  nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
# boot: starts the container and waits for its systemd to finish starting;
# bootState: the state it reached (running, or degraded with a unit failed).
boot() {
  leader=
  bootState=
  systemd-nspawn --boot --private-network --register=no --keep-unit --machine="$machine" --console=read-only \
    -D "$root" >>"$work/console.log" 2>&1 &
  nspawn=$!
  local pid
  for _ in $(seq 600); do
    for pid in $(pgrep -P "$nspawn"); do
      grep -qE '^NSpid:\s+[0-9]+\s+1$' "/proc/$pid/status" 2>/dev/null && leader=$pid
    done
    [[ -n "$leader" ]] && break
    sleep 0.1
  done
  [[ -n "$leader" ]] || return 0
  # Until its systemd answers (its socket is not there at once), then until
  # it has started everything.
  for _ in $(seq 240); do
    bootState=$(timeout 120 nsenter -t "$leader" -a systemctl is-system-running --wait 2>/dev/null || true)
    [[ -z "$bootState" ]] || return 0
    sleep 0.5
  done
}
# halt VERB: systemctl VERB (reboot or poweroff) in the container, then
# waits for nspawn to end; haltStatus: its status (133 for a reboot).
halt() {
  haltStatus=0
  inside systemctl "$1" || true
  wait "$nspawn" || haltStatus=$?
  nspawn=
}

# Every unit of radbridge's that systemd knows, with its states.
radbridgeUnits() {
  inside systemctl list-units --all --plain --no-legend 'radbridge-*' | awk '{ print $1, $3, $4 }'
}
activeUnits() { radbridgeUnits | awk '$2 == "active" { print $1 }'; }
failedUnits() { inside systemctl list-units --failed --plain --no-legend | awk '{ print $1 }'; }
# /etc as names, types, modes, owners, link targets and contents; what the
# machine itself changes while it runs left out.
etcState() {
  inside bash -c 'cd /etc && find . \( -path ./machine-id -o -path ./resolv.conf -o -path ./ld.so.cache \) -prune -o \
    -printf "%p %y %m %u:%g %l\n" | sort && find . -type f ! -path ./machine-id ! -path ./resolv.conf \
    ! -path ./ld.so.cache -print0 | sort -z | xargs -0 sha256sum'
}

# The back end, as a unit of the container's (root: radbridge believes it),
# logging every request; a User-Name's count of accounting forms received.
# --collect: a back end that SIGTERM ends with a failure status leaves no
# failed unit behind to refuse the next start under the same name (systemd
# unloads the unit once it has ended, failed or not: no reset-failed is
# needed, every start being one of these); the log emptied first, so that
# the wait sees this start's line, not the last's.
startBackend() {
  inside bash -c ': >/root/backend.log'
  inside systemd-run --quiet --collect --unit=test-backend --property=StandardOutput=append:/root/backend.log \
    radbridge-sample-backend --user alice:wonderland --log-requests /root/requests.log
  for _ in $(seq 100); do inside grep -q listening /root/backend.log && return; sleep 0.1; done
  return 1
}
stopBackend() { inside systemctl stop test-backend; }
received() { inside grep -c "User-Name=$1&client_ua=&mode=acct&" /root/requests.log 2>/dev/null || true; }
# waitDelivered SECONDS NAME...: until the back end has each NAME's record.
waitDelivered() {
  local seconds=$1 name missing
  shift
  for _ in $(seq $((seconds * 2))); do
    missing=0
    for name in "$@"; do [[ "$(received "$name")" -ge 1 ]] || missing=1; done
    ((missing)) || return 0
    sleep 0.5
  done
  return 1
}
accounting() {
  printf 'User-Name = %s, Acct-Status-Type = Start, Acct-Session-Id = "%s", NAS-IP-Address = 10.0.0.1\n' "$1" "$1" |
    inside radclient -r 2 -t 5 -S /etc/radbridge/localhost.secret 127.0.0.1 acct 2>&1 |
    sed -n 's/^Received \([A-Za-z-]*\) Id .*/\1/p'
}
login() {
  echo "User-Name = alice, User-Password = $1, Message-Authenticator = 0x00" |
    inside radclient -r 2 -t 5 -S /etc/radbridge/localhost.secret 127.0.0.1 auth 2>&1 |
    sed -n 's/^Received \([A-Za-z-]*\) Id .*/\1/p'
}
spooled() {
  inside radbridge-spool --status | awk 'NR > 1 && $1 ~ /^[0-9]+$/ { n += $2 } END { print n + 0 }'
}
mainPids() {
  local unit
  for unit in radbridge-front radbridge-worker@1 radbridge-replay@{1..4}; do
    echo "$unit $(inside systemctl show -p MainPID --value "$unit")"
  done
}

start=$SECONDS
boot
check "booted: systemd $bootState" [ "$bootState" = running ]

# radbridge alone, as on a machine without FreeRADIUS.
step "apt-get install radbridge $lower alone" inside bash -c \
  "cd /root/debs && apt-get install -y -qq ./radbridge_${lower}_amd64.deb ./radbridge-sample-backend_${lower}_amd64.deb"
check "without FreeRADIUS: no /etc/logrotate.d/radbridge (it names freerad)" inside test ! -e /etc/logrotate.d/radbridge
check "without FreeRADIUS: Debian's daily logrotate.service passes" inside systemctl start logrotate.service
check "installed: no unit of radbridge's enabled or started" \
  [ -z "$(inside systemctl list-unit-files --state=enabled --plain --no-legend 'radbridge-*')$(activeUnits)" ]

# The three commands of docs/freeradius.md, the back end running.
step "the back end started" startBackend
step "1: apt-get install ./radbridge_${lower}_amd64.deb freeradius freeradius-utils" inside bash -c \
  "cd /root/debs && apt-get install -y -qq ./radbridge_${lower}_amd64.deb freeradius freeradius-utils"
check "with FreeRADIUS: /etc/logrotate.d/radbridge put in place, as the package's template" \
  inside cmp /usr/share/radbridge/logrotate.template /etc/logrotate.d/radbridge
check "with FreeRADIUS: logrotate.service passes" inside systemctl start logrotate.service
etcState >"$work/etc-before-setup"
step "2: radbridge-setup freeradius" inside radbridge-setup freeradius
out=$(printf 'Packet-Type = Access-Request, User-Name = alice, User-Password = wonderland, Message-Authenticator = 0x00\n\nPacket-Type = Accounting-Request, User-Name = alice, Acct-Status-Type = Start, Acct-Session-Id = "first"\n' |
  inside radclient -S /etc/radbridge/localhost.secret 127.0.0.1 auto 2>&1 || true)
check "3: radclient: Access-Accept and Accounting-Response" \
  [ "$(sed -n 's/^Received \([A-Za-z-]*\) Id .*/\1/p' <<<"$out" | sort | tr '\n' ' ')" = "Access-Accept Accounting-Response " ]
check "3: the back end received the accounting event from the spool" waitDelivered 30 alice
check "every server's unit active" [ "$(activeUnits | grep -cE '^radbridge-(front|worker@1|replay@[1-4])\.service$')" = 6 ]
# The spool-status timer as docs/accounting.md enables it, node_exporter's
# textfile directory there.
inside mkdir -p /var/lib/prometheus/node-exporter
step "systemctl enable --now radbridge-spool-status.timer" inside systemctl enable --now radbridge-spool-status.timer
step "radbridge-spool-status.service run" inside systemctl start radbridge-spool-status.service
check "radbridge-spool-status.service wrote radbridge-spool.prom" \
  inside test -s /var/lib/prometheus/node-exporter/radbridge-spool.prom

# Records spooled with the back end down, then the upgrade.
step "the back end stopped" stopBackend
for user in u1 u2 u3; do
  check "back end down: accounting for $user answered (spooled)" [ "$(accounting "$user")" = Accounting-Response ]
done
check "3 records wait in the spools" [ "$(spooled)" = 3 ]
mainPids >"$work/pids-before"
etcState >"$work/etc-before-upgrade"
inode=$(inside stat -c %i /usr/bin/radbridge)
step "apt-get install ./radbridge_${version}_amd64.deb (the upgrade)" inside bash -c \
  "cd /root/debs && apt-get install -y -qq ./radbridge_${version}_amd64.deb ./radbridge-sample-backend_${version}_amd64.deb"
check "upgraded to $version" [ "$(inside dpkg-query -W -f '${Version}' radbridge)" = "$version" ]
check "upgrade: /usr/bin/radbridge replaced" [ "$(inside stat -c %i /usr/bin/radbridge)" != "$inode" ]
check "upgrade: the package's files as it ships them" inside dpkg --verify radbridge
check "upgrade: the servers went on, not restarted (each event runs the new radbridge)" \
  diff "$work/pids-before" <(mainPids)
check "upgrade: systemd has the package's units as installed (no daemon-reload needed)" \
  [ "$(inside systemctl show -p NeedDaemonReload --value radbridge-front radbridge-replay@1 radbridge-worker@1 \
    radbridge-spool-status.timer | grep -v '^$' | sort -u)" = no ]
check "upgrade: nothing in /etc changed" diff "$work/etc-before-upgrade" <(etcState)
step "the back end started again" startBackend
check "after the upgrade: the spooled records delivered" waitDelivered 60 u1 u2 u3
sleep 5
for user in u1 u2 u3; do
  check "after the upgrade: $user's record delivered once ($(received "$user"))" [ "$(received "$user")" = 1 ]
done

# Records spooled again, and a reboot.
step "the back end stopped" stopBackend
for user in r1 r2; do
  check "back end down: accounting for $user answered (spooled)" [ "$(accounting "$user")" = Accounting-Response ]
done
halt reboot
check "reboot: the container rebooted (nspawn's status $haltStatus)" [ "$haltStatus" = 133 ]
boot
check "rebooted: systemd $bootState, no unit failed ($(failedUnits | tr '\n' ' '))" [ "$bootState" = running ]
check "rebooted: every server's unit and the timer active" \
  [ "$(activeUnits | grep -cE '^radbridge-(front|worker@1|replay@[1-4])\.service$|^radbridge-spool-status\.timer$')" = 7 ]
step "the back end started after the reboot" startBackend
check "after the reboot: the spooled records delivered" waitDelivered 60 r1 r2
check "after the reboot: a login accepted" [ "$(login wonderland)" = Access-Accept ]
sleep 5
for user in u1 u2 u3 r1 r2; do
  check "after the reboot: $user's record delivered once ($(received "$user"))" [ "$(received "$user")" = 1 ]
done
check "after the reboot: the spools empty" [ "$(spooled)" = 0 ]

# Removal with the layout in place: the prerm says what still calls
# radbridge, and every unit stops.
step "apt-get remove radbridge (layout in place)" inside apt-get remove -y -qq radbridge
check "removed: the prerm names the module that still calls radbridge" \
  grep -q "still calls /usr/bin/radbridge: /etc/freeradius/3.0/mods-enabled/radbridge" "$work/step.log"
check "removed: no unit of radbridge's active ($(activeUnits | tr '\n' ' '))" [ -z "$(activeUnits)" ]
check "removed: no unit failed ($(failedUnits | tr '\n' ' '))" [ -z "$(failedUnits)" ]
check "removed: logrotate.service passes" inside systemctl start logrotate.service
step "apt-get install radbridge again" inside bash -c "cd /root/debs && apt-get install -y -qq ./radbridge_${version}_amd64.deb"
check "installed again: every unit enabled started again" \
  [ "$(activeUnits | grep -cE '^radbridge-(front|worker@1|replay@[1-4])\.service$|^radbridge-spool-status\.timer$')" = 7 ]
# A worker enabled by hand (an administrator's second one): radbridge-setup
# does not know it, the purge forgets it.
step "systemctl enable radbridge-worker@2 (by hand)" inside systemctl enable radbridge-worker@2
step "radbridge-setup freeradius --remove" inside radbridge-setup freeradius --remove
step "apt-get purge radbridge radbridge-sample-backend" inside apt-get purge -y -qq radbridge radbridge-sample-backend
check "purged: the postrm says the spools and logs are kept" grep -q "^radbridge: purged; kept" "$work/step.log"
check "purged: no unit of radbridge's known to systemd ($(radbridgeUnits | tr '\n' ' '))" [ -z "$(radbridgeUnits)" ]
check "purged: no unit failed ($(failedUnits | tr '\n' ' '))" [ -z "$(failedUnits)" ]
check "purged: nothing named radbridge in /etc or systemd's state" \
  [ -z "$(inside find /etc /var/lib/systemd -name '*radbridge*')" ]
check "purged: the stale radbridge-spool.prom removed" inside test ! -e /var/lib/prometheus/node-exporter/radbridge-spool.prom
check "purged: /etc as before radbridge-setup (but the logrotate file, gone)" diff \
  <(grep -v '^\./logrotate\.d/radbridge \| \./logrotate\.d/radbridge$' "$work/etc-before-setup") <(etcState)
check "purged: the spools kept" inside test -d /var/log/freeradius/radacct/radbridge/spool-1
check "purged: logrotate.service passes" inside systemctl start logrotate.service
state=$(inside systemctl is-system-running || true)
check "purged: systemd $state" [ "$state" = running ]

# A purge where node_exporter's directory is a name another user controls:
# /var/lib/prometheus theirs, node-exporter their link to a directory of
# root's. The file there under the textfile's name stays.
step "installed again for the last purge" inside bash -c "cd /root/debs && apt-get install -y -qq ./radbridge_${version}_amd64.deb"
step "node-exporter: a link of nobody's to a directory of root's" inside bash -c '
  rm -rf /var/lib/prometheus && mkdir -p /var/lib/prometheus /root/roots && chown nobody /var/lib/prometheus &&
  echo root > /root/roots/radbridge-spool.prom &&
  setpriv --reuid=nobody --regid=nogroup --clear-groups ln -s /root/roots /var/lib/prometheus/node-exporter'
step "apt-get purge radbridge" inside apt-get purge -y -qq radbridge
check "purged: the file under the link's name left alone" inside test -f /root/roots/radbridge-spool.prom
check "purged: the postrm said why" grep -q "is not root's alone" "$work/step.log"

halt poweroff
check "powered off (nspawn's status $haltStatus)" [ "$haltStatus" = 0 ]
echo "package-life: the container's life took $((SECONDS - start)) s"

piupartsStatus=0
wait "$piuparts" || piupartsStatus=$?
piuparts=
if ! grep -q ' PASS: All tests\.' "$work/piuparts.log"; then
  grep -E ' (ERROR|FAIL):' "$work/piuparts.log" | head -n 20
fi
check "piuparts (install, remove, install, purge): status $piupartsStatus" \
  bash -c "[ $piupartsStatus = 0 ] && grep -q ' PASS: All tests\.' '$work/piuparts.log'"
echo "package-life: $passes passed, $failures failed"
[[ "$failures" == 0 ]]

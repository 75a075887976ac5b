#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# radbridge-setup freeradius, and --remove --force, while freerad (Debian
# makes /etc/freeradius and /etc/freeradius/3.0 its own), as a compromised
# server could, swaps 3.0 for a link to a directory of root's at each step
# of the run it can see: a name appearing in or going from the
# configuration or /etc/radbridge. Nothing may be written in, renamed into
# or removed from root's directory; each run either lays the configuration
# out in the directory it checked or stops. In a private mount namespace (a
# copy of /etc, its own /run and /var/log/freeradius).
#
#   setup-race.sh SETUP [RADBRIDGE]
#
# SETUP is the radbridge-setup to run; with RADBRIDGE, that binary is put
# at /usr/bin/radbridge inside the namespace.
# shellcheck source=../lib/raddb.sh
source "$(dirname "$0")/../lib/raddb.sh"
beginTest setup-race "$@"

setup=$(realpath "$1")
# The package's tool stays where it is; one from a source tree runs from a copy.
[[ $setup == /usr/* ]] || setup=$(contribCopy "$(dirname "$(dirname "$setup")")")/tools/radbridge-setup
ownEtc "${2:+$(realpath "$2")}"
raddb=/etc/freeradius/3.0

# Root's directory the links point at: a copy of the configuration's
# directories (so that a write through the link finds its folder), root's
# alone, with a file of root's in each.
victim=$work/root-only
mkdir -m 700 "$victim"
(cd "$raddb" && find . -type d -exec mkdir -p "$victim/{}" \; -exec sh -c 'echo root only >"$1/root-file"' _ "$victim/{}" \;)
cp "$raddb/clients.conf" "$victim/clients.conf"
chown -R root:root "$victim"
victimState() { find "$victim" -printf '%P %y %m %u %g %s %T@\n' | sort; find "$victim" -type f -exec sha256sum {} + | sort; }

# The racer, as freerad: it watches the names in the configuration's
# directories and in /etc/radbridge (a bash glob and a 2 ms wait on a pipe
# that never speaks: no process started between looks); each time they
# change it swaps 3.0 for a link to root's directory, holds the swap a
# while, and puts 3.0 back.
# shellcheck disable=SC2016 # expanded by the racer's shell
racer='
  raddb=$1 target=$2 log=$3 hold=$4
  look() { local IFS=" "; names=("$raddb"/* "$raddb"/*/* /etc/radbridge/* /etc/radbridge/.[!.]*); seen="${names[*]}"; }
  putBack() {
    [[ ! -L "$raddb" ]] || rm "$raddb"
    [[ -e "$raddb" || ! -d "$raddb.real" ]] || mv -T "$raddb.real" "$raddb"
  }
  trap "putBack; exit 0" TERM
  exec {never}<> <(:)
  look
  last=$seen swaps=0
  while ((swaps < 40)); do
    read -r -t 0.002 -u "$never" || true
    look
    [[ "$seen" != "$last" ]] || continue
    mv -T "$raddb" "$raddb.real" && ln -s "$target" "$raddb" && swaps=$((swaps + 1)) && echo "swap $swaps" >>"$log"
    sleep "$hold"
    putBack
    look
    last=$seen
  done
'
racerLog=$work/racer.log
: >"$racerLog"
: >"$work/racer.err"
chown freerad "$racerLog" "$work/racer.err"
startRacer() {
  setpriv --reuid=freerad --regid=freerad --clear-groups -- bash -c "$racer" _ "$raddb" "$victim" "$racerLog" "$1" 2>>"$work/racer.err" &
  pids[racer]=$!
  sleep 0.2
}
stopRacer() {
  kill -TERM "${pids[racer]}" 2>/dev/null || true
  wait "${pids[racer]}" 2>/dev/null || true
  unset 'pids[racer]'
}

# race NAME HOLD SETUP_ARGUMENT...: one run under the racer, then the checks.
race() {
  local name=$1 hold=$2 swapsBefore status=0 before
  shift 2
  before=$(victimState)
  swapsBefore=$(wc -l <"$racerLog")
  startRacer "$hold"
  "$setup" freeradius "$@" >"$work/$name.out" 2>&1 || status=$?
  stopRacer
  echo "  $name: exit $status, $(($(wc -l <"$racerLog") - swapsBefore)) swap(s); $(tail -n 1 "$work/$name.out")"
  check "$name: the racer swapped 3.0 at least once" [ "$(wc -l <"$racerLog")" -gt "$swapsBefore" ]
  check "$name: 3.0 is the directory again" bash -c "[[ -d '$raddb' && ! -L '$raddb' && ! -e '$raddb.real' ]]"
  if [[ "$(victimState)" == "$before" ]]; then
    pass "$name: nothing written in, renamed into or removed from root's directory"
  else
    fail "$name: root's directory changed: $(diff <(echo "$before") <(victimState) | grep '^[<>]' | head -n 8 | tr '\n' ' ')"
  fi
}

# Laying out, with the swap held long and then briefly (a long hold catches
# the writes that follow a step; a brief one lets the run go on to the next).
race "setup, long swaps" 1 --spools 2 --force
race "setup, brief swaps" 0.05 --spools 2 --force
# A layout laid out undisturbed, then removed under the racer.
"$setup" freeradius --spools 2 --force >"$work/clean.out" 2>&1 || {
  fail "setup --force without the racer: $(tail -n 5 "$work/clean.out")"
  exit 1
}
race "--remove --force, long swaps" 1 --remove --force
"$setup" freeradius --spools 2 --force >"$work/clean.out" 2>&1 || fail "setup --force without the racer: $(tail -n 5 "$work/clean.out")"
race "--remove --force, brief swaps" 0.05 --remove --force

echo "radbridge-setup under a racing freerad: $passes passed, $failures failed"
[[ "$failures" == 0 ]]

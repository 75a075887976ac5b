# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# shellcheck disable=SC2154 # contrib and scratch are runner.sh's
# radbridge-scale-out's functions, case by case (scale-out.sh, scale-hosts.sh
# and root-safety.sh run the whole command).
# shellcheck source=../../contrib/freeradius/tools/radbridge-scale-out
source "$contrib/tools/radbridge-scale-out"

# A RADDB of freerad's with SITE as sites-available/radbridge, its
# directories open, a stage: what main sets up before workerSite.
siteRaddb() {
  raddbPath=$scratch/raddb
  mkdir -p "$raddbPath/sites-available"
  cat >"$raddbPath/sites-available/radbridge"
  chown -R freerad:freerad "$raddbPath"
  openCheckedDirectory raddbFd "$raddbPath"
  openCheckedDirectory sitesFd "$raddbPath/sites-available" "$raddbFd" sites-available
  makeStage "$scratch"
}

testWorkerSiteFromTheShippedSite() {
  local site
  mode=local
  siteRaddb <"$contrib/layouts/single/sites-available/radbridge"
  workerSite
  site=$raddbPath/sites-available/radbridge-worker
  equal "its rights" "$(stat -c '%U:%G %a' "$site")" "root:freerad 640"
  equal "listen sections left" "$(grep -c '^\s*listen\b' "$site" || true)" 0
  equal "the reply signed in post-auth and in its REJECT" "$(grep -c '^\s*radbridge_worker_reply$' "$site")" 2
  noSpoolWriter "$site"
}

# A worker never spools: the front's replayers keep each record until a
# worker answers, so a spool there would answer before the back end has it.
noSpoolWriter() {
  if grep -qP '^\tradbridge_spool$' "$1"; then
    echo "radbridge_spool left in the worker site"
    return 1
  fi
  grep -qP '^\tradbridge_accounting$' "$1"
}

testWorkerSiteOnAWorkerHost() {
  mode=worker-host
  siteRaddb <"$contrib/layouts/single/sites-available/radbridge"
  workerSite
  noSpoolWriter "$raddbPath/sites-available/radbridge-worker"
}

# A listen with subsections goes whole, and so does one that opens and closes
# on one line (the server after it stays).
testWorkerSiteDropsNestedAndOneLineListens() {
  mode=local
  siteRaddb < <(printf '%s\n' 'listen {' '	type = auth' '	limit {' '		max_connections = 16' '	}' '}' 'listen {' '	type = acct' '}' \
    'listen { type = status }' 'server radbridge {' 'accounting {' '	radbridge_spool' '}' 'post-auth {' '	Post-Auth-Type REJECT {' '	}' '}' '}')
  workerSite
  equal "what is left of the site" "$(grep -v '^#' "$raddbPath/sites-available/radbridge-worker" | tr '\n\t' '|_')" \
    "server radbridge {|accounting {|_radbridge_accounting|}|post-auth {|_radbridge_worker_reply|_Post-Auth-Type REJECT {|__radbridge_worker_reply|_}|}|}|"
}

testWorkerSiteRefusesAnotherShape() {
  mode=local
  siteRaddb < <(printf '%s\n' 'server radbridge {' 'authorize {' '}' '}')
  refused "a site without post-auth" workerSite
  [[ ! -e "$raddbPath/sites-available/radbridge-worker" ]]
}

# The pool lists the hosts in turn within each worker number, each at its
# worker's port.
testFrontPoolAlternatesHosts() {
  mode=front hosts=(198.18.0.2 2001:db8::2) workers=2 firstPort=18200
  equal "the pool" "$(frontPool | grep -E '^\s*(home_server|ipaddr|ipv6addr|port) ' | tr -s '\t\n' ' ')" \
    "home_server radbridge-host-1-worker-1 { ipaddr = 198.18.0.2 port = 18200 home_server radbridge-host-2-worker-1 { ipv6addr = 2001:db8::2 port = 18200 home_server radbridge-host-1-worker-2 { ipaddr = 198.18.0.2 port = 18202 home_server radbridge-host-2-worker-2 { ipv6addr = 2001:db8::2 port = 18202 home_server = radbridge-host-1-worker-1 home_server = radbridge-host-2-worker-1 home_server = radbridge-host-1-worker-2 home_server = radbridge-host-2-worker-2 "
}

testArgumentsRefused() {
  local arguments
  for arguments in "--hosts 1.2.3.4 --fronts 1.2.3.5 2" "--worker-host 1.2.3.4 2" "--fronts 1.2.3.4 2" \
    "--hosts localhost 2" "-p 65535 1" "0" "1 2"; do
    # shellcheck disable=SC2086 # the words of each case
    refused "radbridge-scale-out $arguments" parseArguments $arguments
  done
}

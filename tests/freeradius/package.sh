#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages the Debian way (dpkg-buildpackage, from a copy of
# the source tree), checks what lintian says of them, installs them with apt-get
# and runs what they installed: radbridge alone against the packaged sample back end,
# directly and through an http and an https redirect (which the installed
# follow-ups carry on), radbridge-trace beside it, the scale-out's commands
# and units, then a login through FreeRADIUS configured from the package's
# own copy of the FreeRADIUS files, and accounting into its spools; then
# removes it (the prerm names what still calls radbridge and counts the
# records left in the spools), and purges it and checks that nothing is left. Also checks that a plain cmake --install of BUILD_DIR installs
# the same files. In a network namespace of its own. The package's life under
# a booted systemd, its upgrade and piuparts are package-life.sh's.
#
#   package.sh SOURCE_DIR BUILD_DIR SAMPLE_BACKEND
#
# Installs into this machine's /usr: it exits 77 (skipped) when a radbridge
# package is installed already, rather than replace it.
# shellcheck source=../lib/raddb.sh
source "$(dirname "$0")/../lib/raddb.sh"
beginTest package "$@"

source=$(realpath "$1")
build=$(realpath "$2")
backendBinary=$(realpath "$3")

if [[ "$(dpkg-query -W -f '${db:Status-Status}' radbridge 2>/dev/null)" =~ ^(installed|unpacked|half-configured|config-files)$ ]]; then
  echo "package: a radbridge package is installed on this machine; not replacing it (skipped)"
  exit 77
fi

installedByUs=
cleanupMore() {
  if [[ -n "$installedByUs" ]]; then
    apt-get purge -y -qq -o DPkg::Lock::Timeout=120 radbridge radbridge-sample-backend >/dev/null 2>&1 || true
  fi
}
# Every path on this machine that names radbridge, outside this test's files.
radbridgePaths() {
  find /usr /etc /var/lib/dpkg/info /var/lib/systemd -xdev -name '*radbridge*' 2>/dev/null | sort
}

copySource "$source" "$work/src"
# Quoting as a packager's name may need it: the one variable that sets the
# maintainer reaches the package whole.
maintainer="Package Test O'Brien <package-test@example.org>"
(cd "$work/src" && RADBRIDGE_MAINTAINER=$maintainer dpkg-buildpackage -us -uc -b -j"$(nproc)") \
  >"$work/dpkg-buildpackage.log" 2>&1 || {
  tail -n 60 "$work/dpkg-buildpackage.log"
  exit 1
}
deb=$(ls "$work"/radbridge_*.deb)
sampleDeb=$(ls "$work"/radbridge-sample-backend_*.deb)
echo "package: $(basename "$deb") $(basename "$sampleDeb")"

check "Maintainer is what RADBRIDGE_MAINTAINER said" [ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ]
check "the package's version is the program's" [ "$(dpkg-deb -f "$deb" Version)" = \
  "$(sed -n 's/^project(radbridge VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")" ]
depends=$(dpkg-deb -f "$deb" Depends)
dpkg-deb -x "$deb" "$work/root"
# Computed by dpkg-shlibdeps from what the follow-up programs link: each
# library the TLS follow-up loads here, named by the package that holds it
# (libssl3 on Debian 12, libssl3t64 on Debian 13). dpkg knows a library by
# the path its package ships, under /lib or /usr/lib (merged /usr: both lead
# to the same file).
loaded=$(ldd "$work/root/usr/libexec/radbridge/radbridge-followup-tls")
for soname in libc.so.6 libssl.so.3 liburiparser.so.1 libstdc++.so.6; do
  path=$(realpath -e "$(awk -v soname="$soname" '$1 == soname { print $3 }' <<<"$loaded")" 2>/dev/null || true)
  needed=$({ dpkg-query -S "$path" || dpkg-query -S "${path#/usr}"; } 2>/dev/null | sed -n '1s/:.*//p')
  check "Depends ($depends) names ${needed:-a package}, which holds the ${path:-$soname} the TLS follow-up loads" \
    bash -c "[ -n '$needed' ] && tr ',' '\\n' <<<'$depends' | grep -q '^ *$needed\\b'"
done
builtUsing=$(dpkg-deb -f "$deb" Built-Using)
for linked in glibc openssl zlib; do
  check "Built-Using ($builtUsing) names $linked, linked into the static radbridge" \
    bash -c "tr ',' '\\n' <<<'$builtUsing' | grep -q '^ *$linked (= '"
done

# lintian, as pedantic as it gets, on both packages: errors and warnings only
# where overridden.
lintianStatus=0
lintian --pedantic --display-info --display-experimental --fail-on error,warning \
  "$work"/radbridge_*.changes >"$work/lintian.log" 2>&1 || lintianStatus=$?
sed 's/^/    lintian: /' "$work/lintian.log"
check "lintian: no error, no warning (status $lintianStatus)" \
  bash -c "[ $lintianStatus = 0 ] && ! grep -E '^[EW]: ' '$work/lintian.log'"
check "the -dbgsym package was built" grep -q '^radbridge-dbgsym_.*\.deb$' <(ls "$work")
check "radbridge-sample-backend holds the sample back end and its manual page only" diff \
  <(dpkg-deb -c "$sampleDeb" | awk '$1 !~ /^d/ { print $6 }' | sort) \
  <(printf '%s\n' ./usr/bin/radbridge-sample-backend ./usr/share/doc/radbridge-sample-backend/changelog.gz \
    ./usr/share/doc/radbridge-sample-backend/copyright ./usr/share/man/man1/radbridge-sample-backend.1.gz)
# debhelper strips into the -dbgsym package: the debug file by build id.
buildId=$(readelf -nW "$work/root/usr/bin/radbridge" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
check "radbridge-dbgsym holds radbridge's debug symbols (build id $buildId)" \
  bash -c "dpkg-deb -c '$(ls "$work"/radbridge-dbgsym_*.deb)' | grep 'usr/lib/debug/.build-id/${buildId:0:2}/${buildId:2}.debug' >/dev/null"

# A plain cmake --install puts the same files in the same places (the packages
# add their changelogs, copyrights, lintian overrides and the logrotate
# template, put the units where the release has them, and compress the
# manual pages and the README and docs/ files above 4 KiB).
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}
check "cmake --install and the package install the same files" diff \
  <(cd "$work/prefix" && find . ! -type d | sed 's|^\./||' | sort) \
  <(for package in "$deb" "$sampleDeb"; do dpkg-deb -c "$package"; done | awk '$1 !~ /^d/ { print $6 }' |
    sed -e 's|^\./usr/||' -e 's|^\./lib/systemd/|lib/systemd/|' |
    grep -vxE 'share/doc/radbridge(-sample-backend)?/(changelog\.gz|copyright)|share/lintian/overrides/radbridge|share/radbridge/logrotate.template' |
    sed -E 's#^(share/(man|doc)/.*)\.gz$#\1#' | sort)

radbridgePaths >"$work/before"
apt-get install -y -qq -o DPkg::Lock::Timeout=120 "$deb" "$sampleDeb" >"$work/apt-install.log" 2>&1 || {
  cat "$work/apt-install.log"
  exit 1
}
installedByUs=1
check "apt-get installed them" [ "$(dpkg-query -W -f '${db:Status-Status}' radbridge radbridge-sample-backend)" = installedinstalled ]
# The packaged back end from here on (the build's was for the cmake --install check).
backendBinary=/usr/bin/radbridge-sample-backend
check "radbridge-sample-backend on PATH" [ "$(command -v radbridge-sample-backend)" = "$backendBinary" ]
for file in /usr/bin/radbridge /usr/bin/radbridge-trace /usr/libexec/radbridge/radbridge-followup \
  /usr/libexec/radbridge/radbridge-followup-tls /usr/share/doc/radbridge/copyright \
  /usr/share/radbridge/freeradius/layouts/single/mods-available/radbridge \
  /usr/share/radbridge/freeradius/layouts/single/policy.d/radbridge \
  /usr/share/radbridge/freeradius/layouts/single/sites-available/radbridge \
  /usr/share/radbridge/freeradius/layouts/single/radbridge-replay.conf \
  /usr/share/radbridge/freeradius/radbridge-dictionary/dictionary \
  /usr/share/radbridge/freeradius/radbridge-spool-file.pl \
  /usr/share/radbridge/freeradius/tools/radbridge-lib.sh \
  /usr/share/radbridge/freeradius/layouts/hosts/radbridge-replay.conf \
  /usr/share/radbridge/freeradius/layouts/hosts/haproxy-radbridge.cfg \
  /usr/share/radbridge/freeradius/layouts/hosts/haproxy-radbridge-backend.cfg \
  /usr/lib/systemd/system/radbridge-front.service /usr/lib/systemd/system/radbridge-worker@.service \
  /usr/lib/systemd/system/radbridge-replay@.service /usr/lib/systemd/system/radbridge-spool-status.service \
  /usr/lib/systemd/system/radbridge-spool-status.timer \
  /usr/lib/systemd/system/radbridge-backend-port.service \
  /usr/share/radbridge/freeradius/nftables/radbridge-backend-port.nft; do
  check "installs $file" [ -f "$file" ]
done
# The README and every document it points to, as in the source the package was
# built from (dh_compress gzips those above 4 KiB).
for doc in README.md $(cd "$work/src" && echo docs/*.md); do
  check "installs $doc in /usr/share/doc/radbridge, unchanged" \
    bash -c "cmp -s '$work/src/$doc' <(zcat -f /usr/share/doc/radbridge/$doc.gz 2>/dev/null || cat /usr/share/doc/radbridge/$doc)"
done
check "radbridge-hosts-tls is executable in /usr/share/radbridge" [ -x /usr/share/radbridge/freeradius/tools/radbridge-hosts-tls ]
for script in radbridge-spool radbridge-scale-out radbridge-worker-drain radbridge-hosts-setup; do
  check "${script##*/} is executable in /usr/share/radbridge" [ -x "/usr/share/radbridge/freeradius/tools/$script" ]
  check "${script##*/} on PATH, in /usr/sbin, prints its summary" \
    bash -c "[ \"\$(command -v ${script##*/})\" = /usr/sbin/${script##*/} ] && ${script##*/} --help | grep -q '^  *${script##*/} '"
done
check "radbridge-setup on PATH prints its summary" bash -c "radbridge-setup --help | grep -q '^  *radbridge-setup freeradius '"
for page in radbridge.8 radbridge-trace.1 radbridge-scale-out.8 radbridge-worker-drain.8 radbridge-setup.8 radbridge-spool.8 \
  radbridge-hosts-setup.8 radbridge-sample-backend.1; do
  check "man ${page%.*} finds the compressed $page and formats it without warnings" \
    bash -c "[ \"\$(man -w ${page%.*})\" = /usr/share/man/man${page##*.}/$page.gz ] &&
      man --warnings ${page%.*} 2>&1 >/dev/null | (! grep .)"
done
units=(radbridge-front.service radbridge-worker@.service radbridge-replay@.service radbridge-spool-status.service
  radbridge-spool-status.timer radbridge-backend-port.service)
for unit in "${units[@]}"; do
  check "systemd-analyze verify: $unit, its programs and manual pages found" bash -c \
    "! systemd-analyze verify /usr/lib/systemd/system/${unit/@/@1} 2>&1 | grep radbridge"
done
# The dictionary directory each unit names (-D) is one the package installs.
for unit in "${units[@]}"; do
  # shellcheck disable=SC2013 # one path a word: the units' -D paths have no blanks
  for dictionary in $(sed -n 's/^ExecStart.*=.* -D \([^ ]*\) .*/\1/p' "/usr/lib/systemd/system/$unit" | sort -u); do
    check "$unit: its dictionary $dictionary/dictionary is installed" [ -f "$dictionary/dictionary" ]
  done
done
# The table the back end's port unit loads, as installed: nft accepts it
# (in this test's own network namespace).
check "nft -c: the installed radbridge-backend-port.nft loads" \
  nft -c -f /usr/share/radbridge/freeradius/nftables/radbridge-backend-port.nft
# The sandbox of every service: systemd's own score, at most 5.0 (of 10).
for unit in "${units[@]}"; do
  [[ "$unit" == *.service ]] || continue
  score=$(systemd-analyze security --offline=yes "/usr/lib/systemd/system/$unit" 2>&1 |
    sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
  check "systemd-analyze security: $unit scores ${score:-nothing}, at most 5.0" \
    awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 5.0) }'
done
# The replayers' logs: with FreeRADIUS here, the postinst put the logrotate
# file in place; it parses, and rotates a copy of it pointed at a directory
# of freerad's as Debian's is.
check "the postinst put the package's logrotate template in /etc/logrotate.d (FreeRADIUS is here)" \
  cmp /usr/share/radbridge/logrotate.template /etc/logrotate.d/radbridge
check "logrotate -d reads /etc/logrotate.d/radbridge without an error" \
  bash -c "logrotate -d -s '$work/logrotate.state' /etc/logrotate.d/radbridge 2>&1 | (! grep -i error)"
install -d -o freerad -g adm -m 755 "$work/logs"
sed "s|/var/log/freeradius/|$work/logs/|" /etc/logrotate.d/radbridge >"$work/logrotate.conf"
seq 1000 | setpriv --reuid=freerad --regid=freerad --clear-groups tee "$work/logs/radbridge-replay-1.log" >/dev/null
logrotate -f -s "$work/logrotate.state" "$work/logrotate.conf" >"$work/logrotate.log" 2>&1 || cat "$work/logrotate.log"
check "logrotate: a replayer's log rotated (copied, then emptied in place, freerad's)" bash -c "
  [ \"\$(cat '$work/logs/radbridge-replay-1.log.1' | wc -l)\" = 1000 ] && [ ! -s '$work/logs/radbridge-replay-1.log' ] &&
  [ \"\$(stat -c %U '$work/logs/radbridge-replay-1.log.1')\" = freerad ]"
# The status unit's command line, its textfile put in a directory of the
# test's: on a machine with no spool laid out it still writes the file.
statusLine=$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/system/radbridge-spool-status.service)
install -d -m 755 "$work/prom"
read -r -a statusCommand <<<"${statusLine//\/var\/lib\/prometheus\/node-exporter\//$work/prom/}"
"${statusCommand[@]}" >"$work/status-unit.log" 2>&1 || cat "$work/status-unit.log"
check "the status unit's command line ($statusLine) writes node_exporter's file" \
  grep -q '^radbridge_spool_status_time_seconds [0-9]*$' "$work/prom/radbridge-spool.prom"
check "the units are not enabled by the install" \
  bash -c "! ls /etc/systemd/system/*.wants 2>/dev/null | grep -q radbridge"

installed=/usr/bin/radbridge
version=$("$installed" --version)
check "--version: $version" [ "$version" = "$("$build/radbridge" --version)" ]
check "the installed binary is static" bash -c "file -L '$installed' | grep -q 'static-pie linked'"
for followup in /usr/libexec/radbridge/radbridge-followup{,-tls}; do
  check "$(basename "$followup") is dynamic, with full RELRO" \
    bash -c "readelf -lW '$followup' | grep -q GNU_RELRO && readelf -dW '$followup' | grep -q 'FLAGS.*BIND_NOW'"
done
# An http redirect pays for no TLS library: only the TLS follow-up needs it.
check "radbridge-followup needs no libssl or libcrypto" \
  bash -c "! readelf -dW /usr/libexec/radbridge/radbridge-followup | grep -E 'NEEDED.*lib(ssl|crypto)'"
check "radbridge-followup-tls needs libssl" \
  bash -c "readelf -dW /usr/libexec/radbridge/radbridge-followup-tls | grep -q 'NEEDED.*libssl'"

"$backendBinary" --user alice:wonderland >"$work/backend.log" 2>&1 &
pids[backend]=$!
waitForLog "$work/backend.log" listening "$!" || exit 1
set +e
out=$("$installed" radreq Access-Request 10.0.0.1 alice)
status=$?
set -e
check "one login event through the installed binary" [ "$status:$out" = '0:Tmp-String-0 = "wonderland"' ]
check "the back end received it" grep -q 'mode=radreq&sip=10.0.0.1&status=Access-Request' "$work/backend.log"
set +e
traceOut=$(/usr/bin/radbridge-trace radreq Access-Request 10.0.0.1 alice 2>"$work/trace.err")
traceStatus=$?
set -e
check "the installed radbridge-trace: radbridge's reply line and status" [ "$traceStatus:$traceOut" = "$status:$out" ]
check "the installed radbridge-trace: its account ends in \"exit status 0\"" \
  [ "$(tail -n 1 "$work/trace.err")" = "radbridge-trace: exit status 0" ]
check "the installed radbridge-trace: the password not on stderr" bash -c "! grep -q wonderland '$work/trace.err'"

# Redirects: the installed radbridge hands them to the installed follow-up.
# http: a 307 to the back end on another port keeps the form.
"$backendBinary" --port 7081 --user alice:elsewhere >"$work/backend-7081.log" 2>&1 &
pids[backend-7081]=$!
waitForLog "$work/backend-7081.log" listening "$!" || exit 1
stop backend
"$backendBinary" --redirect 307:http://localhost:7081/velmarion/api/admin >"$work/redirect.log" 2>&1 &
pids[redirect]=$!
waitForLog "$work/redirect.log" listening "$!" || exit 1
set +e
out=$("$installed" radreq Access-Request 10.0.0.1 alice)
status=$?
set -e
check "a login through an http redirect" [ "$status:$out" = '0:Tmp-String-0 = "elsewhere"' ]
# Copied where no follow-up is beside it or at ../libexec/radbridge/, the
# installed programs take the follow-up from the place built in, which is the
# package's own (not the /usr/local of a plain build).
elsewhere=$(mktemp -d)
chmod 755 "$elsewhere"
mkdir "$elsewhere/bin"
cp "$installed" /usr/bin/radbridge-trace "$elsewhere/bin/"
set +e
out=$("$elsewhere/bin/radbridge" radreq Access-Request 10.0.0.1 alice)
status=$?
"$elsewhere/bin/radbridge-trace" radreq Access-Request 10.0.0.1 alice >/dev/null 2>"$work/elsewhere.err"
set -e
rm -rf "$elsewhere"
check "copied elsewhere, radbridge takes the follow-up from the built-in place" \
  [ "$status:$out" = '0:Tmp-String-0 = "elsewhere"' ]
check "that place is /usr/libexec/radbridge/" \
  grep -q '"/usr/libexec/radbridge/radbridge-followup": trusted' "$work/elsewhere.err"
# https: a 302 to a TLS server whose certificate a CA made here vouches for.
tlsDir=$work/tls
mkdir -p "$tlsDir/www/velmarion/api"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tlsDir/ca.key" -out "$tlsDir/ca.pem" -days 2 \
  -subj "/CN=radbridge package test CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$tlsDir/server.key" -out "$tlsDir/server.csr" -subj "/CN=localhost" 2>/dev/null
openssl x509 -req -in "$tlsDir/server.csr" -CA "$tlsDir/ca.pem" -CAkey "$tlsDir/ca.key" -CAcreateserial \
  -out "$tlsDir/server.pem" -days 2 -extfile <(echo "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1") 2>/dev/null
printf 'Tmp-String-0 = "over tls"' >"$tlsDir/www/velmarion/api/admin"
(cd "$tlsDir/www" && exec openssl s_server -quiet -accept 7443 -cert ../server.pem -key ../server.key -WWW) \
  >"$work/tls.log" 2>&1 &
pids[tls]=$!
stop redirect
"$backendBinary" --redirect 302:https://localhost:7443/velmarion/api/admin >"$work/redirect.log" 2>&1 &
pids[redirect]=$!
waitForLog "$work/redirect.log" listening "$!" || exit 1
for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/7443) 2>/dev/null && break; sleep 0.05; done
set +e
out=$(SSL_CERT_FILE=$tlsDir/ca.pem "$installed" radreq Access-Request 10.0.0.1 alice)
status=$?
untrusted=$("$installed" radreq Access-Request 10.0.0.1 alice)
untrustedStatus=$?
set -e
check "a login through an https redirect" [ "$status:$out" = '0:Tmp-String-0 = "over tls"' ]
check "an https target the trust store does not vouch for is refused" [ "$untrustedStatus:$untrusted" = "1:" ]
stop redirect
"$backendBinary" --user alice:wonderland >"$work/backend.log" 2>&1 &
pids[backend]=$!
waitForLog "$work/backend.log" listening "$!" || exit 1

# The FreeRADIUS steps of docs/freeradius.md, with the files the package installed.
makeRaddb "$work" "$installed" /usr/share/radbridge/freeradius
freeradius -f -t -l stdout -d "$work/raddb" >"$work/server.log" 2>&1 &
pids[server]=$!
waitForLog "$work/server.log" "Ready to process requests" "$!" || exit 1
login() {
  echo "User-Name = alice, User-Password = $1" | radclient -r 1 -t 8 127.0.0.1 auth testing123 2>&1 |
    sed -n 's/^Received \([A-Za-z-]*\) Id .*/\1/p'
}
check "FreeRADIUS login with the packaged files: right password accepted" [ "$(login wonderland)" = Access-Accept ]
check "FreeRADIUS login with the packaged files: wrong password rejected" [ "$(login wonderlant)" = Access-Reject ]
# Accounting goes to the spools; no replayer runs here, so it stays there.
for session in p1 p2 p3; do
  check "accounting event $session answered (spooled)" [ "$(printf 'User-Name = alice, Acct-Status-Type = Start, Acct-Session-Id = "%s", NAS-IP-Address = 10.0.0.1\n' "$session" |
    radclient -r 1 -t 8 127.0.0.1 acct testing123 2>&1 | sed -n 's/^Received \([A-Za-z-]*\) Id .*/\1/p')" = Accounting-Response ]
done

# radbridge-setup freeradius on the installed package, as an administrator
# runs it (its own mount and network namespaces: this machine's /etc is
# left alone): a login and an accounting event, a second run, --remove.
if "$here/setup-freeradius.sh" /usr/sbin/radbridge-setup "$backendBinary" >"$work/setup.log" 2>&1; then
  check "radbridge-setup freeradius: $(tail -n 1 "$work/setup.log")" true
else
  sed -n 's/^\(FAILED: .*\)/    setup: \1/p' "$work/setup.log"
  check "radbridge-setup freeradius: $(tail -n 1 "$work/setup.log")" false
fi

stop server
stop backend

# Removal with the configuration calling the packaged radbridge and records in
# the spools: the prerm says both. The configuration is this test's, seen at
# /etc/freeradius/3.0 in a mount namespace of apt-get's own (the spools are
# where its radbridge-replay.conf puts them, under $work).
cp -a "$work/raddb" "$work/etc-raddb"
sed -i "s|$work/bin/radbridge|/usr/bin/radbridge|" "$work/etc-raddb/mods-available/radbridge"
aptWithRaddb() {
  local raddb=$1
  shift
  unshare -m --propagation private bash -c 'mount --bind "$1" /etc/freeradius/3.0 && shift && exec "$@"' - \
    "$raddb" apt-get -y -qq -o DPkg::Lock::Timeout=120 "$@" 2>&1
}
# A FIFO that freerad planted among a spool's files holds no removal.
setpriv --reuid=freerad --regid=freerad --clear-groups mkfifo "$work/log/radacct/radbridge/spool-1/detail-planted"
aptWithRaddb "$work/etc-raddb" remove radbridge >"$work/apt-remove.log" || cat "$work/apt-remove.log"
rm -f "$work/log/radacct/radbridge/spool-1/detail-planted"
sed -n 's/^radbridge: /    apt-get remove: radbridge: /p' "$work/apt-remove.log"
check "removed" [ "$(dpkg-query -W -f '${db:Status-Status}' radbridge 2>/dev/null)" != installed ]
check "on removal, the prerm names the module that still calls radbridge" \
  grep -qF "still calls /usr/bin/radbridge: /etc/freeradius/3.0/mods-enabled/radbridge." "$work/apt-remove.log"
check "on removal, the prerm counts the 3 records in the spools" \
  grep -q "^radbridge: 3 accounting record(s) not yet delivered stay in $work/log/radacct/radbridge " "$work/apt-remove.log"
apt-get install -y -qq -o DPkg::Lock::Timeout=120 "$deb" >"$work/apt-install.log" 2>&1 || cat "$work/apt-install.log"
# An upgrade (here the same version again) removes nothing: no message.
aptWithRaddb "$work/etc-raddb" install --reinstall "$deb" >"$work/apt-reinstall.log" || cat "$work/apt-reinstall.log"
check "reinstalled, without the prerm's message" bash -c "[ \"\$(dpkg-query -W -f '\${db:Status-Status}' radbridge)\" = installed ] &&
  ! grep '^radbridge: ' '$work/apt-reinstall.log'"
# Module disabled (its file still in mods-available) and every record
# delivered: nothing to say.
rm "$work/etc-raddb/mods-enabled/radbridge"
find "$work/log/radacct/radbridge" -type f -exec sed -i 's/^\tTimestamp = /\tDonestamp = /' {} +
aptWithRaddb "$work/etc-raddb" purge radbridge radbridge-sample-backend >"$work/apt-purge.log" || cat "$work/apt-purge.log"
installedByUs=
check "purged with nothing left calling radbridge and the spools delivered: only what the purge keeps said" \
  bash -c "grep -q '^radbridge: purged; kept' '$work/apt-purge.log' &&
    [ \"\$(sed -n '/^radbridge: purged; kept/,\$d; /^radbridge: /p' '$work/apt-purge.log')\" = '' ]"
check "purged" [ -z "$(dpkg-query -W -f '${db:Status-Status}' radbridge radbridge-sample-backend 2>/dev/null)" ]
check "nothing named radbridge is left behind" diff "$work/before" <(radbridgePaths)

if ((failures)); then
  echo "---- server log ----"
  tail -n 40 "$work/server.log"
  echo "---- back end log ----"
  cat "$work/backend.log"
fi
echo "package: $passes passed, $failures failed"
[[ "$failures" == 0 ]]

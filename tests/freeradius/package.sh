#!/usr/bin/env bash
# Builds the Debian package from a configured build directory, unpacks it into
# a scratch root and runs what it installed: the binary alone against the
# sample back end, directly and through an http and an https redirect (which
# the installed follow-up program carries on), radbridge-trace once beside
# it, then a login through
# FreeRADIUS configured from the package's own copy of the contrib files, in
# a network namespace of its own.
#
#   package.sh BUILD_DIR SAMPLE_BACKEND
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=raddb.sh
source "$here/raddb.sh"
ownNetns "$@"

build=$(realpath "$1")
backendBinary=$(realpath "$2")

work=$(mktemp -d /tmp/radbridge-package.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
passes=0
check() {
  local name=$1
  shift
  if "$@"; then
    passes=$((passes + 1))
    echo "ok: $name"
  else
    failures=$((failures + 1))
    echo "FAILED: $name"
  fi
}

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}
for file in bin/radbridge bin/radbridge-trace lib/radbridge/radbridge-followup lib/radbridge/radbridge-followup-tls \
  share/man/man8/radbridge.8 share/man/man1/radbridge-trace.1 share/doc/radbridge/freeradius/mods-available/radbridge; do
  check "cmake --install puts $file under the prefix" [ -f "$work/prefix/$file" ]
done

(cd "$build" && cpack -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  exit 1
}
deb=$(ls "$work"/pkg/radbridge_*.deb)
echo "package: $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
# Computed by dpkg-shlibdeps from what the follow-up programs link.
for needed in libc6 libssl3 liburiparser1 libstdc++6; do
  check "Depends ($depends) names $needed" bash -c "tr ',' '\\n' <<<'$depends' | grep -q '^ *$needed\\b'"
done

root=$work/root
dpkg -x "$deb" "$root"
for file in usr/bin/radbridge usr/bin/radbridge-trace usr/lib/radbridge/radbridge-followup \
  usr/lib/radbridge/radbridge-followup-tls usr/share/man/man8/radbridge.8 \
  usr/share/man/man1/radbridge-trace.1 usr/share/doc/radbridge/README.md \
  usr/share/doc/radbridge/freeradius/mods-available/radbridge \
  usr/share/doc/radbridge/freeradius/policy.d/radbridge \
  usr/share/doc/radbridge/freeradius/sites-available/radbridge; do
  check "installs /$file" [ -f "$root/$file" ]
done
for page in man8/radbridge.8 man1/radbridge-trace.1; do
  check "the installed manual page $page formats without warnings" \
    bash -c "man --warnings -l '$root/usr/share/man/$page' 2>&1 >/dev/null | (! grep .)"
done

installed=$root/usr/bin/radbridge
version=$("$installed" --version)
check "--version: $version" [ "$version" = "$("$build/radbridge" --version)" ]
check "the installed binary is static" bash -c "file -L '$installed' | grep -q 'static-pie linked'"
for followup in "$root"/usr/lib/radbridge/radbridge-followup{,-tls}; do
  check "$(basename "$followup") is dynamic, with full RELRO" \
    bash -c "readelf -lW '$followup' | grep -q GNU_RELRO && readelf -dW '$followup' | grep -q 'FLAGS.*BIND_NOW'"
done
# An http redirect pays for no TLS library: only the TLS follow-up needs it.
check "radbridge-followup needs no libssl or libcrypto" \
  bash -c "! readelf -dW '$root/usr/lib/radbridge/radbridge-followup' | grep -E 'NEEDED.*lib(ssl|crypto)'"
check "radbridge-followup-tls needs libssl" \
  bash -c "readelf -dW '$root/usr/lib/radbridge/radbridge-followup-tls' | grep -q 'NEEDED.*libssl'"

"$backendBinary" --user alice:wonderland >"$work/backend.log" 2>&1 &
pids+=($!)
waitForLog "$work/backend.log" listening "$!" || exit 1
set +e
out=$("$installed" radreq Access-Request 10.0.0.1 alice)
status=$?
set -e
check "one login event through the installed binary" [ "$status:$out" = '0:Tmp-String-0 = "wonderland"' ]
check "the back end received it" grep -q 'mode=radreq&sip=10.0.0.1&status=Access-Request' "$work/backend.log"
set +e
traceOut=$("$root/usr/bin/radbridge-trace" radreq Access-Request 10.0.0.1 alice 2>"$work/trace.err")
traceStatus=$?
set -e
check "the installed radbridge-trace: radbridge's reply line and status" [ "$traceStatus:$traceOut" = "$status:$out" ]
check "the installed radbridge-trace: its account ends in \"exit status 0\"" \
  [ "$(tail -n 1 "$work/trace.err")" = "radbridge-trace: exit status 0" ]
check "the installed radbridge-trace: the password not on stderr" bash -c "! grep -q wonderland '$work/trace.err'"

# Redirects: the installed radbridge hands them to the installed follow-up.
# http: a 307 to the back end on another port keeps the form.
"$backendBinary" --port 7081 --user alice:elsewhere >"$work/backend-7081.log" 2>&1 &
pids+=($!)
waitForLog "$work/backend-7081.log" listening "$!" || exit 1
stopProcess "${pids[0]}"
"$backendBinary" --redirect 307:http://localhost:7081/velmarion/api/admin >"$work/redirect.log" 2>&1 &
pids+=($!)
waitForLog "$work/redirect.log" listening "$!" || exit 1
set +e
out=$("$installed" radreq Access-Request 10.0.0.1 alice)
status=$?
set -e
check "a login through an http redirect" [ "$status:$out" = '0:Tmp-String-0 = "elsewhere"' ]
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
pids+=($!)
stopProcess "${pids[-2]}"
"$backendBinary" --redirect 302:https://localhost:7443/velmarion/api/admin >"$work/redirect.log" 2>&1 &
pids+=($!)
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
stopProcess "${pids[-1]}"
"$backendBinary" --user alice:wonderland >"$work/backend.log" 2>&1 &
pids+=($!)
waitForLog "$work/backend.log" listening "$!" || exit 1

# The README's FreeRADIUS steps, with the files the package installed.
makeRaddb "$work" "$installed" "$root/usr/share/doc/radbridge/freeradius"
freeradius -f -t -l stdout -d "$work/raddb" >"$work/server.log" 2>&1 &
pids+=($!)
waitForLog "$work/server.log" "Ready to process requests" "$!" || exit 1
login() {
  echo "User-Name = alice, User-Password = $1" | radclient -r 1 -t 8 127.0.0.1 auth testing123 2>&1 |
    sed -n 's/^Received \([A-Za-z-]*\) Id .*/\1/p'
}
check "FreeRADIUS login with the packaged files: right password accepted" [ "$(login wonderland)" = Access-Accept ]
check "FreeRADIUS login with the packaged files: wrong password rejected" [ "$(login wonderlant)" = Access-Reject ]

if ((failures)); then
  echo "---- server log ----"
  tail -n 40 "$work/server.log"
  echo "---- back end log ----"
  cat "$work/backend.log"
fi
echo "package: $passes passed, $failures failed"
[[ "$failures" == 0 ]]

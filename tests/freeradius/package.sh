#!/usr/bin/env bash
# Builds the Debian package from a configured build directory, unpacks it into
# a scratch root and runs what it installed: the binary alone against the
# sample back end, then a login through FreeRADIUS configured from the
# package's own copy of the contrib files, in a network namespace of its own.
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
for file in bin/radbridge share/man/man8/radbridge.8 share/doc/radbridge/freeradius/mods-available/radbridge; do
  check "cmake --install puts $file under the prefix" [ -f "$work/prefix/$file" ]
done

(cd "$build" && cpack -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  exit 1
}
deb=$(ls "$work"/pkg/radbridge_*.deb)
echo "package: $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
check "Depends: $depends" [ "$depends" = "libc6, liburiparser1, libssl3" ]

root=$work/root
dpkg -x "$deb" "$root"
for file in usr/bin/radbridge usr/lib/radbridge/radbridge-tls.so usr/share/man/man8/radbridge.8 usr/share/doc/radbridge/README.md \
  usr/share/doc/radbridge/freeradius/mods-available/radbridge \
  usr/share/doc/radbridge/freeradius/policy.d/radbridge \
  usr/share/doc/radbridge/freeradius/sites-available/radbridge; do
  check "installs /$file" [ -f "$root/$file" ]
done
check "the installed manual page formats without warnings" \
  bash -c "man --warnings -l '$root/usr/share/man/man8/radbridge.8' 2>&1 >/dev/null | (! grep .)"

installed=$root/usr/bin/radbridge
version=$("$installed" --version)
check "--version: $version" [ "$version" = "$("$build/radbridge" --version)" ]
check "the installed binary is static" bash -c "file -L '$installed' | grep -q 'statically linked'"

"$backendBinary" --user alice:wonderland >"$work/backend.log" 2>&1 &
pids+=($!)
waitForLog "$work/backend.log" listening "$!" || exit 1
set +e
out=$("$installed" radreq Access-Request 10.0.0.1 alice)
status=$?
set -e
check "one login event through the installed binary" [ "$status:$out" = '0:Tmp-String-0 = "wonderland"' ]
check "the back end received it" grep -q 'mode=radreq&sip=10.0.0.1&status=Access-Request' "$work/backend.log"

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

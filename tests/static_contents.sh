#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What radbridge holds: only the common path. Neither TLS, uriparser, the
# resolver, the chain, the handoff's reader (radbridge only writes one),
# radbridge-trace's handoff checks nor the stderr report may be linked into
# it: each costs every run a share of its start.
# Each kind is told by names of its own, which must also be found in
# radbridge-trace (which holds all of them), so a name that no longer exists
# cannot make the check pass.
#
#   tests/static_contents.sh RADBRIDGE RADBRIDGE_TRACE
set -euo pipefail
radbridge=$1 trace=$2

# Every symbol a binary defines or needs, demangled, one name a line.
names() { nm -C "$1" | sed -E 's/^[0-9a-f ]{16} [A-Za-z] //'; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
names "$radbridge" >"$work/radbridge"
names "$trace" >"$work/trace"

failed=0
# A kind, then an extended regular expression for its names.
while read -r kind pattern; do
  if ! grep -Eq -- "$pattern" "$work/trace"; then
    echo "FAIL: $kind: no name matches $pattern in $trace either (a stale pattern?)"
    failed=1
  elif found=$(grep -E -- "$pattern" "$work/radbridge" | head -n 3) && [[ -n $found ]]; then
    echo "FAIL: $kind is linked into radbridge: $(echo "$found" | tr '\n' ' ')"
    failed=1
  else
    echo "ok: no $kind in radbridge"
  fi
done <<'KINDS'
TLS ^SSL_
uriparser ^uri[A-Z]
resolver ^getaddrinfo
chain ^(continueHere|resolveLocation|runFollowup)[[(]
handoff-reader ^readHandoff[[(]
https ^roundTripTLSHere[[(]
handoff-checks ^(continueTraced|roundTripTLSTraced)[[(]
stderr-report (^|::)(writeTraceLine|showReplyContent)[[(]
KINDS
exit "$failed"

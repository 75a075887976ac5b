#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The manual page's example is the shipped FreeRADIUS configuration: each
# exec module instance and the login policy, as the man page shows them,
# equal the shipped files' blocks (comments and blank lines aside).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The example blocks of the manual page, as a reader sees them.
examples=$(awk '/^\.EX$/ { inside = 1; next } /^\.EE$/ { inside = 0 } inside' "$root/man/radbridge.8" |
  sed -e 's/\\-/-/g' -e 's/\\(dq/"/g' -e 's/\\e/\\/g')

# The block of a shipped file that starts with the line $2, to its closing
# brace at the start of a line.
block() {
  awk -v head="$2" '$0 == head { inside = 1 } inside && !/^[[:space:]]*(#|$)/ { print } inside && /^}$/ { exit }' "$1"
}

failed=0
check() {
  local shipped=$1 head=$2 expected
  expected=$(block "$shipped" "$head")
  if [[ -z $expected ]]; then
    echo "man_example: no block \"$head\" in $shipped" >&2
    failed=1
  elif [[ $examples != *"$expected"* ]]; then
    echo "man_example: radbridge.8 does not show \"$head\" as $shipped has it:" >&2
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$examples") >&2 || true
    failed=1
  fi
}
check "$root/contrib/freeradius/layouts/single/mods-available/radbridge" "exec radreq {"
check "$root/contrib/freeradius/layouts/single/mods-available/radbridge" "exec radbridge_acct {"
check "$root/contrib/freeradius/layouts/single/policy.d/radbridge" "radbridge_authorize {"
exit "$failed"

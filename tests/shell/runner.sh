#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the unit cases of the shipped shell tools: sources each FILE, then
# calls every function FILE defines whose name begins with "test", in the
# order FILE defines them, each in a subshell of its own (strict mode, a
# fresh scratch directory in $scratch, removed after it), so that a tool's
# fail (an exit), trap or descriptor ends with its case. A case passes when
# its function returns 0; a failing one shows what it printed. Ends with the
# count of both.
#
#   runner.sh FILE...
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# For the cases: the shipped tools and their library.
# shellcheck disable=SC2034 # read by the sourced cases
contrib=$(cd "$here/../../contrib/freeradius" && pwd)

# equal WHAT HAVE WANT: HAVE is WANT, or both shown.
equal() {
  [[ "$2" == "$3" ]] && return 0
  printf '%s:\n  have: %s\n  want: %s\n' "$1" "$2" "$3"
  return 1
}
# refused WHAT COMMAND...: COMMAND fails (it may exit: it runs in a subshell).
refused() {
  local what=$1
  shift
  if ("$@") >/dev/null 2>&1; then
    echo "$what: not refused"
    return 1
  fi
}

passes=0 failures=0
for file; do
  # shellcheck source=/dev/null # each FILE of cases
  source "$file"
  mapfile -t cases < <(sed -n 's/^\(test[A-Za-z0-9_]*\)() {$/\1/p' "$file")
  for case in "${cases[@]}"; do
    scratch=$(mktemp -d /tmp/radbridge-unit.XXXXXX)
    chmod 755 "$scratch"
    # Not in a condition: there, bash would ignore the case's strict mode.
    log=$(
      set -euo pipefail
      "$case" 2>&1
    )
    status=$?
    rm -rf "$scratch"
    if ((status == 0)); then
      passes=$((passes + 1))
      echo "ok: ${file##*/} $case"
    else
      failures=$((failures + 1))
      echo "FAILED: ${file##*/} $case (exit $status)"
      sed 's/^/    /' <<<"$log"
    fi
  done
done
echo "$passes passed, $failures failed"
((failures == 0))

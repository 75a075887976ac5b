# SPDX-License-Identifier: Apache-2.0
# Sourced by scripts/bench and scripts/order, which run radbridge against the
# bench back end in a namespace of their own. The caller sets build, work and
# backend_pid (empty at first) and kills $backend_pid when it ends.

# start_backend [OPTION...]: (re)starts radbridge-bench-backend on port 7080
# with OPTIONs and waits until it listens.
start_backend() {
  [[ -n $backend_pid ]] && { kill $backend_pid; wait $backend_pid 2>/dev/null || true; }
  "$build/radbridge-bench-backend" "$@" >"$work/backend.log" &
  backend_pid=$!
  for _ in $(seq 100); do grep -q listening "$work/backend.log" && return; sleep 0.05; done
  echo "${0##*/}: the back end did not start" >&2
  exit 1
}

# A CHAP response for the non-empty password "secret" (identifier 0x01), so
# that a radreq run passes the empty-password screen and sends its request:
# CHAP_PASSWORD=0x01$response, CHAP_CHALLENGE=0x$challenge.
challenge=000102030405060708090a0b0c0d0e0f
response=$(printf '01%s%s' "$(printf secret | xxd -p)" "$challenge" | xxd -r -p | md5sum | cut -c1-32)

# Shared by the FreeRADIUS end-to-end test and scripts/bench-radius: builds a
# FreeRADIUS configuration from the system's and the shipped contrib files,
# following the README's steps, with paths of its own so that it can run as
# root next to (and independently of) the system's server.
#
#   makeRaddb DIR RADBRIDGE [CONTRIB]   lays the configuration out in DIR/raddb,
#                                       from CONTRIB (default: the source tree's
#                                       contrib/freeradius, or an installed copy)

makeRaddb() {
  local dir=$1 radbridge=$2 contrib=${3:-}
  [[ -n "$contrib" ]] || contrib="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/contrib/freeradius"
  local raddb=$dir/raddb
  cp -a /etc/freeradius/3.0 "$raddb"

  # The README's steps.
  cp "$contrib/mods-available/radbridge" "$raddb/mods-available/"
  ln -s ../mods-available/radbridge "$raddb/mods-enabled/radbridge"
  cp "$contrib/policy.d/radbridge" "$raddb/policy.d/"
  cp "$contrib/sites-available/radbridge" "$raddb/sites-available/"
  ln -s ../sites-available/radbridge "$raddb/sites-enabled/radbridge"
  rm "$raddb/sites-enabled/default"

  # Test-only changes: the build's radbridge, root, and run and log paths
  # of this directory's own. The server starts the helper from a copy here,
  # since it may not enter the folder the build lives in (a checkout under a
  # private mktemp folder, say) and would then fail every event.
  mkdir -p "$dir/bin"
  install -m 755 "$radbridge" "$dir/bin/radbridge"
  sed -i "s|/usr/bin/radbridge|$dir/bin/radbridge|" "$raddb/mods-available/radbridge"
  mkdir -p "$dir/run" "$dir/log"
  sed -i -e 's|^\(\s*\)\(user\|group\) = freerad|\1#\2 = freerad|' \
    -e "s|^run_dir = .*|run_dir = $dir/run|" \
    -e "s|^logdir = .*|logdir = $dir/log|" "$raddb/radiusd.conf"
}

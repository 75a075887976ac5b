# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# shellcheck disable=SC2154 # contrib and scratch are runner.sh's
# The shipped tools' library (contrib/freeradius/tools/radbridge-lib.sh),
# case by case: directories held by descriptor while freerad swaps their
# names, writes and removals through them, commands as a directory's owner,
# the stale-file sweep, addresses. Run by runner.sh, as root, with Debian's
# freerad user.
# shellcheck disable=SC2034 # tool is read by the library
tool=radbridge-test
# shellcheck source=../../contrib/freeradius/tools/radbridge-lib.sh
source "$contrib/tools/radbridge-lib.sh"

asFreerad() { setpriv --reuid=freerad --regid=freerad --clear-groups -- "$@"; }
# A tree of freerad's in the scratch directory, conf/ with sub/ in it, both
# in a directory of freerad's (so that freerad may rename conf too), and a
# directory of root's alone, root-only/, with a sub/ of the same name.
freeradTree() {
  mkdir -p "$scratch/freerad/conf/sub" "$scratch/root-only/sub"
  chown -R freerad:freerad "$scratch/freerad"
  chmod 700 "$scratch/root-only"
}
# swapForLink DIR TARGET: as freerad, DIR renamed to DIR.real and a link to
# TARGET put in its place.
swapForLink() { asFreerad sh -c 'mv "$1" "$1.real" && ln -s "$2" "$1"' _ "$1" "$2"; }

testOpenDirectoryTakesDirectoriesOnly() {
  local fd case path
  freeradTree
  ln -s "$scratch/root-only" "$scratch/freerad/conf/link"
  mkfifo "$scratch/freerad/conf/fifo"
  touch "$scratch/freerad/conf/file"
  for case in sub:0 link:1 fifo:1 file:1 missing:1; do
    path=$scratch/freerad/conf/${case%:*}
    # A FIFO must be refused, not opened: opening it would wait for a writer.
    timeout 5 bash -c 'source "$1/radbridge-lib.sh"; openDirectory fd "$2"' _ "$contrib/tools" "$path" && status=0 || status=$?
    equal "openDirectory of ${case%:*}" "$status" "${case#*:}"
  done
  openDirectory fd "$scratch/freerad/conf"
  equal "openDirectory holds the directory" "$(readlink "/proc/self/fd/$fd")" "$scratch/freerad/conf"
}

testOpenDirectoryThroughParent() {
  local parent child
  freeradTree
  openDirectory parent "$scratch/freerad/conf"
  # The parent's name swapped after it was opened: NAME is looked up in the
  # directory that was opened, not in the link's target.
  swapForLink "$scratch/freerad/conf" "$scratch/root-only"
  openDirectory child "$scratch/freerad/conf/sub" "$parent" sub
  equal "the child is the opened parent's" "$(readlink "/proc/self/fd/$child")" "$scratch/freerad/conf.real/sub"
  asFreerad ln -s "$scratch/root-only/sub" "$scratch/freerad/conf.real/sublink"
  refused "a link under the parent" openDirectory child "$scratch/freerad/conf/sublink" "$parent" sublink
}

testCheckDirectoryRefusesALinkOnTheWay() {
  local fd
  freeradTree
  ln -s "$scratch/freerad/conf" "$scratch/via"
  openDirectory fd "$scratch/via/sub"
  refused "checkDirectory with a link above" checkDirectory "$fd" "$scratch/via/sub"
  checkDirectory "$fd" "$scratch/freerad/conf/sub"
}

testOwnedBy() {
  local fd
  freeradTree
  openDirectory fd "$scratch/freerad/conf"
  ownedBy "$fd" root freerad
  refused "owned by another" ownedBy "$fd" root
  chmod 775 "$scratch/freerad/conf"
  refused "writable by its group" ownedBy "$fd" freerad
}

# The attack: the directory swapped for a link to root's between the check
# and the write, the remove and the sweep.
testWritesGoWhereTheDescriptorIs() {
  local fd
  freeradTree
  openDirectory fd "$scratch/freerad/conf/sub"
  makeStage "$scratch"
  asFreerad ln -s "$scratch/root-only/sub/victim" "$scratch/freerad/conf/sub/planted"
  touch "$scratch/root-only/sub/victim" "$scratch/root-only/sub/radbridge-x-3.conf"
  asFreerad touch "$scratch/freerad/conf/sub/radbridge-x-3.conf" "$scratch/freerad/conf/sub/radbridge-x-1.conf" "$scratch/freerad/conf/sub/radbridge-x-y.conf"
  swapForLink "$scratch/freerad/conf/sub" "$scratch/root-only/sub"
  echo written | writeAt "$fd" planted
  echo written | writeAt "$fd" new 600 root:root
  linkAt "$fd" link ../elsewhere
  sweepStale "$fd" radbridge-x 2
  # shellcheck disable=SC2012 # the test's own names, no blanks in them
  equal "root's directory" "$(ls "$scratch/root-only/sub" | tr '\n' ' ')" "radbridge-x-3.conf victim "
  equal "root's file" "$(stat -c '%s' "$scratch/root-only/sub/victim")" 0
  equal "what was written, with its rights" "$(cd "$scratch/freerad/conf/sub.real" &&
    stat -c '%n %F %U:%G %a' planted new link radbridge-x-1.conf radbridge-x-y.conf | tr '\n' ' ')" \
    "planted regular file root:freerad 640 new regular file root:root 600 link symbolic link root:root 777 radbridge-x-1.conf regular empty file freerad:freerad 644 radbridge-x-y.conf regular empty file freerad:freerad 644 "
  equal "the stale ones" "${stale[*]}" 3
  [[ ! -e "$scratch/freerad/conf/sub.real/radbridge-x-3.conf" ]]
  removeAt "$fd" planted
  [[ ! -e "$scratch/freerad/conf/sub.real/planted" && -e "$scratch/root-only/sub/victim" ]]
  equal "the stage emptied" "$(ls -A "$stage")" ""
}

testRenameIntoRefusesAnotherMount() {
  local fd
  mkdir "$scratch/mounted"
  mount -t tmpfs tmpfs "$scratch/mounted"
  openDirectory fd "$scratch/mounted" || { umount "$scratch/mounted"; return 1; }
  makeStage "$scratch"
  local status=0
  (echo x | writeAt "$fd" name) 2>/dev/null || status=$?
  exec {fd}<&-
  umount "$scratch/mounted"
  equal "a write across mounts" "$status" 1
}

testAsOwnerOf() {
  freeradTree
  equal "a command in freerad's directory" "$(asOwnerOf "$scratch/freerad/conf" id -un) $(asOwnerOf "$scratch/freerad/conf" id -G)" \
    "freerad $(id -g freerad)"
  equal "a command in root's directory" "$(asOwnerOf "$scratch/root-only" id -un)" root
  chmod 777 "$scratch/root-only"
  refused "root's directory that others may write" asOwnerOf "$scratch/root-only" true
  ln -s "$scratch/freerad/conf" "$scratch/link"
  refused "a link" asOwnerOf "$scratch/link" true
  # One time limit for every command: $limit, 120 s unless the tool sets it.
  local start=$SECONDS status=0
  limit=1 asOwnerOf "$scratch/freerad/conf" sleep 30 || status=$?
  equal "a command over the limit: ended by timeout" "$status $(((SECONDS - start) < 10))" "124 1"
}

testStageParentOf() {
  mkdir -p "$scratch/a/b/c"
  chown freerad "$scratch/a/b" "$scratch/a/b/c"
  equal "the nearest directory only root may write" "$(stageParentOf "$scratch/a/b/c")" "$scratch/a"
  chmod 777 "$scratch/a"
  equal "past one others may write" "$(stageParentOf "$scratch/a/b/c")" "$scratch"
}

# The configuration tree as the setup tools reach it: each directory held
# by descriptor, so that reading, hashing and writing stay in the directory
# that was checked while freerad swaps its name for a link to root's; a link
# in it hashed as a link, never followed; a FIFO not opened.
testTreeByDescriptor() {
  local raddb=$scratch/freerad/raddb dir
  mkdir -p "$scratch/freerad" "$scratch/root-only/policy.d"
  for dir in mods-available mods-enabled policy.d sites-available; do mkdir -p "$raddb/$dir"; done
  chown -R freerad:freerad "$scratch/freerad"
  echo "root's" >"$scratch/root-only/policy.d/x"
  asFreerad sh -c 'echo "$3" >"$1/policy.d/x" && ln -s "$2" "$1/sites-available/link" && mkfifo "$1/mods-available/fifo"' _ \
    "$raddb" "$scratch/root-only/policy.d/x" "freerad's"
  openTree
  swapForLink "$raddb/policy.d" "$scratch/root-only/policy.d"
  stage() { [[ -n "${stage:-}" ]] || makeStage "$scratch"; }
  equal "read in the directory that was opened" "$(readInTree policy.d/x)" "freerad's"
  equal "hashes: a file, a link, a FIFO, nothing" \
    "$(hashOf policy.d/x) $(hashOf sites-available/link) $(hashOf mods-available/fifo) $(hashOf policy.d/missing)" \
    "$(echo "freerad's" | sha256sum | cut -d ' ' -f 1) link:$scratch/root-only/policy.d/x other none"
  echo placed | placeInTree policy.d/x "" 640 root:freerad
  equal "written in the directory that was opened" "$(stat -c '%U:%G %a' "$raddb/policy.d.real/x") $(cat "$raddb/policy.d.real/x")" "root:freerad 640 placed"
  equal "root's file" "$(cat "$scratch/root-only/policy.d/x")" "root's"
  chmod 775 "$raddb"
  refused "a tree others may write" openTree
}

testIsAddress() {
  local address
  for address in 127.0.0.1 198.18.0.2 ::1 2001:db8::7 ::ffff:10.0.0.1; do isAddress "$address"; done
  for address in localhost 10.0.0 "10.0.0.1 " "1.2.3.4;x" ../x "" 'a:b/c'; do
    refused "isAddress '$address'" isAddress "$address"
  done
}

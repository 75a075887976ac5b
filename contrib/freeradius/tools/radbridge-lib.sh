# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# What the shipped tools share, one behaviour each. Each tool sources this
# from beside itself (tools/ of the shipped files, where it finds the
# layouts and radbridge-dictionary one folder up), and sets `tool` (its own
# name, for messages) first.
#
# Root acts on freerad's directories only through descriptors: each
# directory is opened once and checked (openDirectory), and names in it are
# then written, renamed and removed through /proc/self/fd/N, never through
# its path again. freerad swapping a directory for a link after the check
# changes nothing: the descriptor stays on the directory that was checked.
# Commands started from the tool inherit the descriptors, so they reach the
# same directory through the same path.

# The tools' folder (this library's own) and the shipped files' (its parent:
# the layouts, the dictionary, the spool writer).
radbridgeTools=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
radbridgeFiles=$(dirname "$radbridgeTools")

fail() {
  echo "${tool:?}: $*" >&2
  exit 1
}

# ---- directories, by descriptor ----

# openDirectory VARIABLE PATH [PARENT NAME]: VARIABLE set to a descriptor
# open on the directory PATH, or on NAME in the directory open on PARENT
# (PATH then only names it), as O_DIRECTORY | O_NOFOLLOW would open it: a
# directory, and the name no symbolic link when it was opened (the name,
# seen again after the open, is the directory the descriptor holds). Returns
# 1, with nothing left open, otherwise.
declare -A directoryOwner=()
openDirectory() {
  local variable=$1 name=${3:+/proc/self/fd/$3/$4} opened facts
  name=${name:-$2}
  # Looked at first, so that a FIFO planted there is not opened (that waits).
  [[ -d "$name" && ! -L "$name" ]] || return 1
  { exec {opened}<"$name"; } 2>/dev/null || return 1
  # What fstat says of it: its identity, and its owner, group and mode (kept
  # for asOwnerOfDescriptor: only root could change them for root's own).
  facts=$(stat -L -c '%d:%i %u %g %a' "/proc/self/fd/$opened")
  if [[ ! -L "$name" && -d "/proc/self/fd/$opened" && "$(stat -c %d:%i -- "$name" 2>/dev/null)" == "${facts%% *}" ]]; then
    directoryOwner[$opened]=${facts#* }
    printf -v "$variable" %s "$opened"
    return 0
  fi
  exec {opened}<&-
  return 1
}
# closeDirectory DESCRIPTOR: the descriptor closed, and what was kept of it.
closeDirectory() {
  local descriptor=$1
  unset "directoryOwner[$descriptor]"
  exec {descriptor}<&-
}

# checkDirectory DESCRIPTOR PATH: refuses to go on unless DESCRIPTOR is open
# on the directory PATH names, with no symbolic link anywhere on the way.
checkDirectory() {
  [[ -d "/proc/self/fd/$1" && "$(readlink "/proc/self/fd/$1")" == "$2" ]] ||
    fail "$2 is not a directory of its own (a symbolic link on the way?): not laid out as expected"
}

# openCheckedDirectory VARIABLE PATH [PARENT NAME]: openDirectory, then
# checkDirectory; the tool stops unless both hold.
openCheckedDirectory() {
  openDirectory "$@" ||
    fail "$2 is not a directory of its own (a symbolic link on the way?): not laid out as expected"
  checkDirectory "${!1}" "$2"
}

# ownedBy DESCRIPTOR USER...: the directory open on DESCRIPTOR belongs to one
# of USERs and no one else may write in it.
ownedBy() {
  local owner mode user
  read -r owner mode < <(stat -L -c '%U %a' "/proc/self/fd/$1")
  shift
  (((8#$mode & 8#022) == 0)) || return 1
  for user; do [[ "$owner" == "$user" ]] && return 0; done
  return 1
}

# writableByRootAlone DIR: DIR is a directory of root's (no symbolic link)
# that no one else may write in: names root makes there are its own.
writableByRootAlone() {
  local uid mode
  [[ -d "$1" && ! -L "$1" ]] || return 1
  read -r uid mode < <(stat -c '%u %a' "$1")
  ((uid == 0 && (8#$mode & 8#022) == 0))
}

# asOwnerOf DIR COMMAND...: COMMAND as the owner and group of the directory
# DIR, with no other group, within $limit seconds (120 unless the tool sets
# limit). The configuration and the spools are freerad's: root acting on
# names in them would act wherever freerad's symbolic links point (a file
# of root's, a FIFO that never ends), and root running the server's check
# there would load what freerad put there. As their owner, a planted name
# reaches nothing its owner could not reach already. Run by a user other
# than root, COMMAND runs as that user.
asOwnerOf() {
  local dir=$1 ownerDirectory status=0
  shift
  openDirectory ownerDirectory "$dir" || fail "$dir is not a directory (or is a symbolic link)"
  asOwnerOfDescriptor "$ownerDirectory" "$@" || status=$?
  closeDirectory "$ownerDirectory"
  return "$status"
}
# asOwnerOfDescriptor DESCRIPTOR COMMAND...: the same for the directory open
# on DESCRIPTOR (COMMAND reaches it as /proc/self/fd/DESCRIPTOR).
asOwnerOfDescriptor() {
  local descriptor=$1 uid gid mode
  shift
  read -r uid gid mode <<<"${directoryOwner[$descriptor]:-$(stat -L -c '%u %g %a' "/proc/self/fd/$descriptor")}"
  if ((EUID != 0 || uid == 0)); then
    # Root's own directory: only root may write in it, then.
    ((EUID != 0 || (8#$mode & 8#022) == 0)) ||
      fail "$(readlink "/proc/self/fd/$descriptor") is root's and others may write in it: not laid out as expected"
    timeout -k 5 "${limit:-120}" "$@"
  else
    # From /: root's working directory (its home, a checkout in it) may be
    # closed to the owner, and find, for one, fails where it cannot return.
    (cd / && exec timeout -k 5 "${limit:-120}" setpriv --reuid="$uid" --regid="$gid" --clear-groups --no-new-privs -- "$@")
  fi
}

# readAsOwner DIR RELATIVE: DIR/RELATIVE's text, read as DIR's owner.
readAsOwner() { asOwnerOf "$1" cat -- "$1/$2"; }

# ---- writing: made in a stage of root's, renamed into place ----

# stageParentOf PATH: the nearest directory above PATH that only root may
# write, on PATH's file system (one rename from there puts a file in place).
stageParentOf() {
  local parent=$1
  while :; do
    parent=$(dirname "$parent")
    writableByRootAlone "$parent" && break
    [[ "$parent" != / ]] || fail "no directory above $1 that only root may write"
  done
  [[ "$(stat -c %d "$parent")" == "$(stat -c %d "$1")" ]] ||
    fail "$parent and $1 are on different file systems: nowhere to make files that one rename puts in place"
  echo "$parent"
}

# makeStage PARENT: stage set to a new directory that only root may use, in
# PARENT (a directory of root's alone), named after the tool and removed at
# exit. Files are made there, given their mode and owner, then renamed into
# place: root writes no name in a directory of freerad's.
makeStage() {
  stage=$(mktemp -d "$1/.$tool.XXXXXX")
  removeAtExit "$stage"
}

# removeAtExit PATH: PATH removed when the tool exits, however it exits.
temporaries=()
removeAtExit() {
  temporaries+=("$1")
  trap removeTemporaries EXIT
}
removeTemporaries() {
  ((${#temporaries[@]} == 0)) || rm -rf -- "${temporaries[@]}"
  temporaries=()
}

# The group of the files root writes for the server: freerad, as Debian
# keeps its own files, where there is one.
configurationGroup() {
  if getent group freerad >/dev/null; then echo freerad; else echo root; fi
}

# writeAt DESCRIPTOR NAME [MODE [OWNER:GROUP]]: standard input to NAME in the
# directory open on DESCRIPTOR, made in the stage with MODE (0640) and
# owner (root, and the configuration's group): the server reads it as
# freerad, and only root changes it. Then renamed over NAME, so that a name
# planted there (a link, a FIFO) is replaced, never followed.
writeAt() {
  local descriptor=$1 name=$2 mode=${3:-640} owner=${4:-}
  [[ -n "$owner" ]] || owner=root:${group:=$(configurationGroup)}
  rm -rf -- "${stage:?}/$name"
  cat >"$stage/$name"
  chmod "$mode" "$stage/$name"
  chown "$owner" "$stage/$name"
  renameInto "$descriptor" "$name"
}
# linkAt DESCRIPTOR NAME TARGET: NAME in the directory open on DESCRIPTOR, a
# symbolic link to TARGET, made in the stage and renamed into place.
linkAt() {
  rm -rf -- "${stage:?}/$2"
  ln -s -- "$3" "$stage/$2"
  renameInto "$1" "$2"
}
# renameInto DESCRIPTOR NAME: the stage's NAME renamed to NAME in the
# directory open on DESCRIPTOR. One rename, never a copy (mv copies across
# mounts): refused unless the two are on one mount.
renameInto() {
  [[ "$(stat -c %d:%m "$stage")" == "$(stat -L -c %d:%m "/proc/self/fd/$1")" ]] ||
    fail "$stage and $(readlink "/proc/self/fd/$1") are on different mounts: cannot move files into place with one rename"
  mv -T -- "$stage/$2" "/proc/self/fd/$1/$2"
}
# removeAt DESCRIPTOR NAME: NAME unlinked from the directory open on
# DESCRIPTOR (a link planted there is removed, not followed).
removeAt() { rm -f -- "/proc/self/fd/$1/$2"; }

# sweepStale DESCRIPTOR PREFIX N: PREFIX-K.conf removed from the directory
# open on DESCRIPTOR for every K above N (left from a larger N); stale set to
# those Ks.
sweepStale() {
  local file k
  stale=()
  for file in "/proc/self/fd/$1/$2"-*.conf; do
    k=${file##*/"$2"-}
    k=${k%.conf}
    if [[ "$k" =~ ^[0-9]+$ ]] && ((k > $3)); then
      removeAt "$1" "${file##*/}"
      stale+=("$k")
    fi
  done
}

# ---- the server's configuration tree, by descriptor ----

# The tool sets raddb, the FreeRADIUS configuration directory. Root writes
# nothing inside a directory freerad can write (Debian makes
# /etc/freeradius/3.0 and its subdirectories freerad's) but by one rename
# from a directory of root's own: a name freerad planted there (a symlink, a
# FIFO) is replaced, never followed. Each directory is opened once, checked
# and then used only through its descriptor (fds[DIR], "." for RADDB): one
# freerad swaps for a link later is not the one written in. The directories
# themselves must be what Debian makes them: real directories, root's or
# freerad's, writable by no one else.
treeDirectories=(mods-available mods-enabled policy.d sites-available)
declare -A fds=()
openTree() {
  local dir
  # shellcheck disable=SC2154 # the tool's
  openDirectory "fds[.]" "$raddb" && ownedBy "${fds[.]}" root freerad ||
    fail "$raddb is not laid out as Debian lays it out (a directory of root's or freerad's, writable by its owner only)"
  for dir in "${treeDirectories[@]}"; do
    openDirectory "fds[$dir]" "$raddb/$dir" "${fds[.]}" "$dir" && ownedBy "${fds[$dir]}" root freerad ||
      fail "$raddb/$dir is not laid out as Debian lays it out (a directory of root's or freerad's, writable by its owner only)"
  done
}
# inTree RELATIVE: inTree set to the path that reaches RADDB/RELATIVE
# through its directory's descriptor (no subshell: it is asked for often).
inTree() {
  local dir=.
  [[ "$1" != */* ]] || dir=${1%/*}
  inTree=/proc/self/fd/${fds[$dir]:?}/${1##*/}
}
# placeInTree RELATIVE [LINK] [MODE OWNER:GROUP]: RADDB/RELATIVE's content
# from stdin (or a symbolic link to LINK), as writeAt makes it, in the stage
# the tool's stage function makes the first time.
placeInTree() {
  local rel=$1 dir=.
  [[ "$rel" != */* ]] || dir=${rel%/*}
  stage
  if [[ -n "${2:-}" ]]; then
    linkAt "${fds[$dir]}" "${rel##*/}" "$2"
  else
    writeAt "${fds[$dir]}" "${rel##*/}" "${3:-}" "${4:-}"
  fi
}
# What freerad's directories hold is read as their owner, with a time
# limit: a name swapped for a link to a file of root's, or a FIFO, gives
# root's run nothing.
readInTree() {
  local dir=.
  [[ "$1" != */* ]] || dir=${1%/*}
  inTree "$1"
  asOwnerOfDescriptor "${fds[$dir]}" cat -- "$inTree"
}
# hashOf RELATIVE: RADDB/RELATIVE's content hash, "link:TARGET", "other" or
# "none".
hashOf() {
  local path
  inTree "$1"
  path=$inTree
  if [[ -L "$path" ]]; then
    echo "link:$(readlink "$path")"
  elif [[ -f "$path" ]]; then
    readInTree "$1" | sha256sum | cut -d ' ' -f 1
  elif [[ -e "$path" ]]; then
    echo other
  else
    echo none
  fi
}

# shippedText FILE: a shipped file as it goes into RADDB. The spool writer's
# module names its script where the package puts it; from another copy of
# these files (a source tree), that copy's own.
shippedText() {
  if [[ "$1" == "$radbridgeFiles/layouts/single/mods-available/radbridge-spool" ]]; then
    sed "s|/usr/share/radbridge/freeradius/radbridge-spool-file.pl|$radbridgeFiles/radbridge-spool-file.pl|" "$1"
  else
    cat "$1"
  fi
}

# ---- the servers' configuration ----

# openDictionary: dictionaryFd set to a descriptor on the shipped
# radbridge-dictionary (the workers' and replayers' -D), so that the
# servers' owner reads it wherever this copy of the files lives.
openDictionary() {
  local dictionary=$radbridgeFiles/radbridge-dictionary
  [[ -f "$dictionary/dictionary" ]] ||
    fail "$dictionary/dictionary is missing: the shipped files are not all around $(readlink -f "$0")"
  # shellcheck disable=SC2034 # for the caller, which hands it to freeradius
  exec {dictionaryFd}<"$dictionary"
}

# checkServer RADDB NAME [DICTIONARY]: freeradius -C of the server NAME in
# RADDB, as the services will start it, as RADDB's owner (the server loads
# modules from a configuration that is the owner's to write), within two
# minutes; with DICTIONARY, a descriptor from openDictionary, as its -D. On
# failure the end of the check's output, and the tool stops.
checkServer() {
  local out dictionaryOption=()
  [[ -z "${3:-}" ]] || dictionaryOption=(-D "/proc/self/fd/$3")
  if ! out=$(limit=120 asOwnerOf "$1" freeradius -C "${dictionaryOption[@]}" -d "$1" -n "$2" -l stdout 2>&1); then
    echo "$out" | tail -n 20 >&2
    fail "freeradius -C -n $2 failed"
  fi
}

# newSecret: 32 letters and digits, from /dev/urandom (letters and digits
# only: it goes into the configuration as it is).
newSecret() { head -c 64 /dev/urandom | base64 -w 0 | tr -dc 'A-Za-z0-9' | head -c 32; }

# isAddress TEXT: TEXT is a literal IPv4 or IPv6 address (addresses go into
# the configuration, certificates and file names as they are).
isAddress() { [[ "$1" =~ ^([0-9]{1,3}(\.[0-9]{1,3}){3}|[0-9A-Fa-f:]*:[0-9A-Fa-f:.]*)$ ]]; }

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What root's radbridge-spool and radbridge-scale-out do in directories that
# freerad may write (the spools, and Debian's /etc/freeradius/3.0 tree):
# freerad, as a compromised server or helper would, plants symbolic links, a
# FIFO and a link to /dev/zero where root's commands look, and none of them
# may make root write, chown or disclose a file of root's, or hang. Also the
# --status figures of configured and empty spools, set-aside records and the
# textfile collector's file. Run as root, with the freerad user of Debian's
# freeradius package.
#
#   root-safety.sh RADBRIDGE
# shellcheck source=../lib/raddb.sh
source "$(dirname "$0")/../lib/raddb.sh"
beginTest root-safety "$@"

radbridge=$(realpath "$1")
contrib=$(contribDir)
asFreerad() { setpriv --reuid=freerad --regid=freerad --clear-groups -- "$@"; }
spool() { bash "$contrib/tools/radbridge-spool" -d "$raddb" "$@"; }
# A file of root's that freerad must not get to: a program root runs.
victim() {
  printf '#!/bin/sh\necho root only\n' >"$work/$1"
  chmod 700 "$work/$1"
}
untouched() {
  [[ "$(stat -c '%U:%G %a' "$work/$1")" == "root:root 700" && "$(cat "$work/$1")" == $'#!/bin/sh\necho root only' ]]
}

mkdir -m 755 "$work/a"
makeRaddb "$work/a" "$radbridge" "" 2
raddb=$work/a/raddb
# A record as the spool's writer lays it out, and one the replayer is done with.
record() {
  printf '%s\n\tUser-Name = "%s"\n\tAcct-Status-Type = Start\n\t%s = %s\n\n' "$(date -d "@$2" '+%a %b %e %T %Y')" "$1" \
    "${3:-Timestamp}" "$2"
}
spools=$work/a/log/radacct/radbridge
asFreerad mkdir -p "$spools/spool-1" "$spools/spool-2"

# ---- --set-aside: a set-aside symlink to root's program ----
now=$(date +%s)
{ record "done" $((now - 600)) Donestamp; record poison $((now - 300)); record behind $((now - 200)); } |
  asFreerad tee "$spools/spool-1/detail.work" >/dev/null
victim program
asFreerad ln -s "$work/program" "$spools/spool-1/set-aside"
out=$(spool --set-aside 1 2>&1) && status=0 || status=$?
check "--set-aside with set-aside a link to root's program: refused ($status: $out)" [ "$status" = 1 ]
check "--set-aside: root's program neither written nor given away" untouched program
check "--set-aside: the work file as it was" grep -q poison "$spools/spool-1/detail.work"
asFreerad rm "$spools/spool-1/set-aside"
# The same as freerad could have it: the work file a link to root's program.
asFreerad mv "$spools/spool-1/detail.work" "$work/a/log/work.saved"
victim program2
asFreerad ln -s "$work/program2" "$spools/spool-1/detail.work"
spool --set-aside 1 >/dev/null 2>&1 || true
check "--set-aside with detail.work a link to root's program: the program untouched" untouched program2
asFreerad rm "$spools/spool-1/detail.work"
asFreerad mv "$work/a/log/work.saved" "$spools/spool-1/detail.work"
out=$(spool --set-aside 1 2>&1) && status=0 || status=$?
check "--set-aside of a spool as laid out ($status)" [ "$status" = 0 ]
check "--set-aside: the record set aside, the replayer's own file" \
  bash -c "grep -q poison '$spools/spool-1/set-aside' && [ \"\$(stat -c %U '$spools/spool-1/set-aside')\" = freerad ] &&
    ! grep -q poison '$spools/spool-1/detail.work' && grep -q behind '$spools/spool-1/detail.work' &&
    [ \"\$(stat -c %U '$spools/spool-1/detail.work')\" = freerad ]"

# ---- --status: a FIFO and a link to /dev/zero among the spool's files ----
asFreerad mkfifo "$spools/spool-2/detail-fifo"
asFreerad ln -s /dev/zero "$spools/spool-2/detail-zero"
record other $((now - 100)) | asFreerad tee "$spools/spool-2/detail-spool" >/dev/null
start=$(date +%s)
out=$(RADBRIDGE_SPOOL_TIMEOUT=60 timeout 120 bash "$contrib/tools/radbridge-spool" -d "$raddb" --status 2>&1) && status=0 || status=$?
check "--status with a FIFO and a link to /dev/zero in a spool: done ($status, $(($(date +%s) - start)) s)" [ "$status" = 0 ]
echo "$out" | sed 's/^/    /'
row() { awk -v k="$1" '$1 == k { print $2, $3, $5 }' <<<"$out"; }
check "--status: spool 1 holds the one record not set aside nor done, and one set aside" \
  [ "$(row 1)" = "1 $(($(record behind $((now - 200)) | wc -c))) 1" ]
check "--status: spool 2 holds its one regular file's record" [ "$(row 2 | cut -d' ' -f1)" = 1 ]
check "--status: the set-aside record named" grep -q "^spool 1: 1 record(s) set aside in $spools/spool-1/set-aside\$" <<<"$out"
# A spool configured whose directory the server has not made yet.
printf 'name = radbridge-replay-3\n' >"$work/a/raddb/radbridge-replay-3.conf"
out=$(spool --status 2>&1)
check "--status: a configured spool without a record yet is listed with 0" [ "$(row 3)" = "0 0 0" ]
rm "$work/a/raddb/radbridge-replay-3.conf"
# The work file a FIFO.
asFreerad mv "$spools/spool-2/detail-spool" "$work/a/log/spool.saved"
asFreerad rm "$spools/spool-2/detail-fifo"
asFreerad mkfifo "$spools/spool-2/detail.work"
start=$(date +%s)
out=$(timeout 120 bash "$contrib/tools/radbridge-spool" -d "$raddb" --status 2>&1) && status=0 || status=$?
check "--status with detail.work a FIFO: done ($status, $(($(date +%s) - start)) s)" [ "$status" = 0 ]
asFreerad rm "$spools/spool-2/detail.work"
asFreerad mv "$work/a/log/spool.saved" "$spools/spool-2/detail-spool"

# ---- --status --textfile: node_exporter's textfile collector format ----
mkdir -m 755 "$work/textfile"
spool --status --textfile "$work/textfile/radbridge-spool.prom" >/dev/null 2>&1
prom=$work/textfile/radbridge-spool.prom
sed 's/^/    /' "$prom"
check "--textfile: records, bytes, oldest age and set-aside records per spool" bash -c "
  grep -qx 'radbridge_spool_records{spool=\"1\"} 1' '$prom' && grep -qx 'radbridge_spool_records{spool=\"2\"} 1' '$prom' &&
  grep -qx 'radbridge_spool_set_aside_records{spool=\"1\"} 1' '$prom' &&
  grep -qx 'radbridge_spool_bytes{spool=\"2\"} $(record other $((now - 100)) | wc -c)' '$prom' &&
  age=\$(sed -n 's/^radbridge_spool_oldest_age_seconds{spool=\"2\"} //p' '$prom') && [ \"\$age\" -ge 100 -a \"\$age\" -lt 400 ]"
check "--textfile: each metric with its HELP and TYPE, every line a comment or a sample" bash -c "
  [ \$(grep -c '^# TYPE radbridge_spool_[a-z_]* gauge\$' '$prom') = \$(grep -c '^# HELP ' '$prom') ] &&
  ! grep -vE '^(# (HELP|TYPE) .*|radbridge_spool_[a-z_]+(\\{spool=\"[0-9]+\"\\})? [0-9]+)\$' '$prom'"
check "--textfile: no temporary file left beside it" [ "$(ls -A "$work/textfile")" = radbridge-spool.prom ]
chmod 775 "$work/textfile"
chgrp freerad "$work/textfile"
check "--textfile into a directory freerad may write: refused" bash -c "! bash '$contrib/tools/radbridge-spool' -d '$raddb' --status --textfile '$work/textfile/x.prom' 2>/dev/null"

# ---- laying out the spools: a policy.d swapped for a link ----
mkdir -m 700 "$work/elsewhere"
mv "$work/a/raddb/policy.d" "$work/a/policy.d"
ln -s "$work/elsewhere" "$work/a/raddb/policy.d"
cp -a "$work/a/policy.d/." "$work/elsewhere/"
rm "$work/elsewhere/radbridge-spool-shards"
check "radbridge-spool N with policy.d a link: refused" bash -c "! bash '$contrib/tools/radbridge-spool' -d '$work/a/raddb' 2 2>/dev/null"
check "radbridge-spool N with policy.d a link: nothing written through it" [ ! -e "$work/elsewhere/radbridge-spool-shards" ]
rm "$work/a/raddb/policy.d"
mv "$work/a/policy.d" "$work/a/raddb/policy.d"

# ---- radbridge-scale-out: names freerad planted in sites-available ----
contribTools=$contrib/tools contribFront=$contrib/layouts/front
cp "$contribFront/radbridge-front.conf" "$contribFront/radbridge-worker.conf" "$contribFront/proxy-radbridge.conf" "$work/a/raddb/"
cp "$contribFront/policy.d/radbridge-front" "$work/a/raddb/policy.d/"
cp "$contribFront/sites-available/radbridge-front" "$work/a/raddb/sites-available/"
testPaths "$work/a" "$work/a/raddb/radbridge-front.conf"
testPaths "$work/a" "$work/a/raddb/radbridge-worker.conf"
sites=$work/a/raddb/sites-available
victim sudoers
asFreerad ln -s "$work/sudoers" "$sites/.radbridge-worker.new"
victim worker
asFreerad ln -s "$work/worker" "$sites/radbridge-worker"
out=$(bash "$contribTools/radbridge-scale-out" -d "$work/a/raddb" 2 2>&1) && status=0 || status=$?
check "radbridge-scale-out with planted links: laid out ($status: $(tail -n 3 <<<"$out"))" [ "$status" = 0 ]
check "radbridge-scale-out: the file .radbridge-worker.new led to untouched" untouched sudoers
check "radbridge-scale-out: the file radbridge-worker led to untouched" untouched worker
check "radbridge-scale-out: the link radbridge-worker replaced by root's file, root:freerad 0640" \
  bash -c "[ ! -L '$sites/radbridge-worker' ] && [ \"\$(stat -c '%U:%G %a' '$sites/radbridge-worker')\" = 'root:freerad 640' ]"
check "radbridge-scale-out: no stage left behind" \
  bash -c "! find '$work' -name '.radbridge-scale-out.*' -o -name '.radbridge-spool.*' | grep ."
# The site it copies from a link to a root-only file: not read as root.
mv "$sites/radbridge" "$work/a/radbridge.site"
{
  echo 'server radbridge {'
  echo '# root only'
  echo '}'
} >"$work/root-only"
chmod 600 "$work/root-only"
asFreerad ln -s "$work/root-only" "$sites/radbridge"
out=$(bash "$contribTools/radbridge-scale-out" -d "$work/a/raddb" 2 2>&1) && status=0 || status=$?
check "radbridge-scale-out with sites-available/radbridge a link to a root-only file: refused ($status)" [ "$status" = 1 ]
check "radbridge-scale-out: that file's text not copied where freerad reads" bash -c "! grep -rq 'root only' '$work/a/raddb'"
rm "$sites/radbridge"
mv "$work/a/radbridge.site" "$sites/radbridge"
# sites-available itself swapped for a link.
mv "$sites" "$work/a/sites.saved"
rm -rf "$work/elsewhere"
mkdir -m 700 "$work/elsewhere"
cp -a "$work/a/sites.saved/." "$work/elsewhere/"
rm "$work/elsewhere/radbridge-worker"
ln -s "$work/elsewhere" "$sites"
check "radbridge-scale-out with sites-available a link: refused" \
  bash -c "! bash '$contribTools/radbridge-scale-out' -d '$work/a/raddb' 2 >/dev/null 2>&1"
check "radbridge-scale-out with sites-available a link: nothing written through it" [ ! -e "$work/elsewhere/radbridge-worker" ]

echo "root safety: $passes passed, $failures failed"
[[ "$failures" == 0 ]]

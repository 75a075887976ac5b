# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# shellcheck disable=SC2154 # contrib and scratch are runner.sh's
# radbridge-spool's functions, case by case (root-safety.sh and the
# FreeRADIUS tests run the whole command).
# shellcheck source=../../contrib/freeradius/tools/radbridge-spool
source "$contrib/tools/radbridge-spool"

# branches POLICY: patterns and spools set to the policy's branches in
# order (the last one, else, with an empty pattern that matches anything).
branches() {
  local line
  patterns=() spools=()
  while read -r line; do
    if [[ "$line" =~ ^(if|elsif)\ \(\&control:Tmp-String-9\ =~\ /(.*)/\)\ \{$ ]]; then
      patterns+=("${BASH_REMATCH[2]}")
    elif [[ "$line" == "else {" ]]; then
      patterns+=("")
    elif [[ "$line" =~ ^\&Tmp-Integer-9\ :=\ ([0-9]+)$ ]]; then
      spools+=("${BASH_REMATCH[1]}")
    fi
  done <<<"$1"
}
# shardOf HEX: shard set to the spool of an event whose Acct-Session-Id's
# md5 begins with HEX: the first branch that matches (no subshell: it is
# asked 256 times a policy).
shardOf() {
  local i
  shard=
  for i in "${!patterns[@]}"; do
    [[ "$1" =~ ${patterns[i]} ]] && { shard=${spools[i]}; return; }
  done
}

# Every first byte of the md5 goes to spool byte % N + 1: each spool gets
# its share, and one session always the same spool.
testShardPolicySpreadsEveryFirstByte() {
  local n byte want hex wrong
  for n in 2 3 4 7 16; do
    branches "$(shardPolicy "$n")"
    equal "branches for $n spools" "${#patterns[@]} ${spools[*]}" "$n $(seq -s ' ' 1 "$n")"
    wrong=
    for ((byte = 0; byte < 256; ++byte)); do
      want=$((byte % n + 1))
      printf -v hex %02x "$byte"
      shardOf "$hex"
      [[ "$shard" == "$want" ]] || wrong+=" $hex:$shard/$want"
    done
    equal "$n spools: bytes in the wrong spool" "$wrong" ""
  done
}

testShardPolicyForOneSpoolIsConstant() {
  equal "the policy for one spool" "$(shardPolicy 1 | grep -c 'Tmp-String-9') $(shardPolicy 1 | grep -c ':= 1$')" "0 1"
}

testConfiguredSpools() {
  raddb=$scratch/raddb
  mkdir -p "$raddb" "$scratch/root/spool-2" "$scratch/root/spool-10" "$scratch/root/spool-x"
  touch "$raddb/radbridge-replay-1.conf" "$raddb/radbridge-replay-2.conf" "$raddb/radbridge-replay-0.conf" \
    "$raddb/radbridge-replay.conf"
  equal "the spools listed" "$(configuredSpools "$scratch/root" | tr '\n' ' ')" "1 2 10 "
}

testReplayerConf() {
  equal "radbridge-replay-3.conf" "$(replayerConf 3 4)" "# Replayer 3 of 4, written by radbridge-spool.
name = radbridge-replay-3
radbridge_spool_shard = 3
\$INCLUDE radbridge-replay.conf"
}

testArgumentsRefused() {
  local arguments
  for arguments in "--textfile x 2" "-x" "--status --textfile"; do
    # shellcheck disable=SC2086 # the words of each case
    refused "radbridge-spool $arguments" parseArguments $arguments
  done
  refused "a time limit of 0" env RADBRIDGE_SPOOL_TIMEOUT=0 bash "$contrib/tools/radbridge-spool" --status
  refused "0 spools" layOut 0
  refused "257 spools" layOut 257
}

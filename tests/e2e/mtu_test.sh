#!/usr/bin/env bash
# The path MTU search on emulated paths: a 1006-byte link behind the second
# router is found and blamed on that router, a path of 1500-byte links is
# limited by the local interface, and in both cases the measurement then runs
# with the size found and reaches the destination.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
need_lab

# run_lab LINKS: runs the tool across the path from a clean route cache (a
# path MTU cached by another socket would make the kernel refuse DF probes
# itself) and leaves its output, status and the lab's names in $WORK.
run_lab() {
    rm -f "$WORK"/{out,err,status,names,hops}
    # shellcheck disable=SC2016
    bash "$LAB" "$1" -- bash -c '
        ip route flush cache
        printf "%s\n" "$LAB_NAMES" > "$0/names"
        printf "%s\n" "$LAB_HOPS" > "$0/hops"
        "$1" -q 2 -Q 6 -w 2 -i 51 "$LAB_DEST" > "$0/out" 2> "$0/err"
        echo $? > "$0/status"' "$WORK" "$TERVALIN" > "$WORK/lab.out" 2> "$WORK/lab.err"
    echo "lab exit status $?" >> "$WORK/lab.err"
}

# check_run NAME WANT_MTU_LINE WANT_SIZES_LINE HOPS
check_run() {
    local name=$1 want_mtu=$2 want_sizes=$3 hops=$4
    local status header mtu sizes summary
    status=$(cat "$WORK/status" 2>/dev/null)
    header=$(sed -n 1p "$WORK/out" 2>/dev/null)
    mtu=$(sed -n 2p "$WORK/out" 2>/dev/null)
    sizes=$(sed -n 3p "$WORK/out" 2>/dev/null)
    summary=$(tail -n 1 "$WORK/out" 2>/dev/null)
    local detail=("stdout:" "$(cat "$WORK/out" 2>/dev/null)" "stderr:" "$(tail -c 2000 "$WORK/err" 2>/dev/null)"
        "lab:" "$(tail -n 20 "$WORK/lab.err")")

    local ok=1
    [[ "$header" == "tervalin to "* ]] || ok=0
    [ "$mtu" = "$want_mtu" ] || ok=0
    report "$name: mtu line" $ok "want: $want_mtu" "got:  $mtu" "${detail[@]}"

    ok=1
    [ "$sizes" = "$want_sizes" ] || ok=0
    [ "$status" = 0 ] || ok=0
    [[ "$summary" =~ ^$hops\ hops,\ rtt\  ]] || ok=0
    grep -q 'being fragmented' "$WORK/err" 2>/dev/null && ok=0
    report "$name: measurement with that size reaches the destination" $ok \
        "want: $want_sizes / status 0 / summary of $hops hops" \
        "got:  $sizes / status $status / $summary" "${detail[@]}"
}

# A 1006-byte last link: the second router refuses larger DF probes with the
# next-hop MTU, and is named by its host name and the address it answers from.
run_lab "10mbit/1ms/1500 10mbit/1ms/1500 10mbit/1ms/1006"
read -r -a names < "$WORK/names" 2>/dev/null || names=()
read -r -a addrs < "$WORK/hops" 2>/dev/null || addrs=()
check_run "1006-byte link" " mtu limited to 1006 bytes at ${names[1]:-r2} (${addrs[1]:-?})" \
    " doing 2 probes at each of 6 sizes (64 to 1006 by 188)" 3

# Links of 1500 bytes throughout: the local interface is the limit.
run_lab "10mbit/1ms/1500 10mbit/1ms/1500"
check_run "1500-byte links" " mtu limited to 1500 bytes at local host" \
    " doing 2 probes at each of 6 sizes (64 to 1500 by 284)" 2

finish

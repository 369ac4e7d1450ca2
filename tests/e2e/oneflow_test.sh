#!/usr/bin/env bash
# The adaptive mode behind a per-flow load balancer whose branches differ:
# hop 2 is r2 (10 Mbit/s in, 10 Mbit/s out) or r2b (40 Mbit/s in, 5.714
# Mbit/s out), and r1 hashes each flow's addresses and ports onto one of
# them. Every probe of the run goes in one UDP flow, so the whole run takes
# one branch, whichever its ports give:
#   - every hop answers from one address: no "->" lines, no "?" flag;
#   - links 2 and 3 read the rates of the branch that hop 2's address names
#     (198.18.2.2 for r2, 198.19.2.2 for r2b), within generous bounds;
#   - a capture on the source's link holds one pair of UDP ports, those the
#     header names, and a distinct non-zero IP identification per probe
#     (over IPv6, which has none, a distinct tag in the first payload word).
# All of it over IPv4 and over IPv6 (the lab hashes both on the 5-tuple;
# the kernel gives every probe of the IPv6 flow the same flow label).
#
# The destination answers from 198.18.3.2 whichever branch a probe took,
# and its answers come back over r2 either way. r2b's two links take as long
# per byte as r2's (1/40 + 1/5.714 = 1/10 + 1/10 per Mbit/s), so a probe to
# the destination spends as much per byte on its way back as on its way out,
# and either branch reads true at every hop.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
need_lab
need_cmd tcpdump timeout

details() {
    printf '%s\n' "stdout:" "$(cat "$WORK/out" 2>/dev/null)" "stderr:" "$(tail -n 5 "$WORK/err" 2>/dev/null)" \
        "lab:" "$(tail -n 5 "$WORK/lab.err")"
}

# One family's run and its checks: FAMILY (4 or 6), then the addresses of
# hop 1, of hop 2 through r2 and through r2b, and of the destination.
oneflow_case() {
    local fam=$1 a1=$2 a2=$3 a2b=$4 a3=$5
    local status ok flow sport dport hosts hop2 branch line rate got k probes n ports ids zero
    local -a RATES TOLS
    rm -f "$WORK"/{cap,tcpdump.err,out,err,status,wire}
    # The capture writes to standard output, so that the shell, not tcpdump
    # (which may change its user), opens the file; in immediate mode, since
    # otherwise the kernel hands packets over in blocks, and the last probes
    # may still wait in one when the capture stops (a run under the
    # sanitizers captured 197 of its 198 probes, 203 having met the filter).
    # shellcheck disable=SC2016
    timeout 150 bash "$LAB" --ecmp 2 --branch "40mbit/1ms/1500 5714kbit/1ms/1500" \
        "10mbit/1ms/1500 10mbit/1ms/1500 10mbit/1ms/1500" -- bash -c '
        dir=$0; tool=$1; fam=$2
        dest=$LAB_DEST; [ "$fam" = 6 ] && dest=$LAB_DEST6
        tcpdump -i dn -nn -U --immediate-mode -w - "udp and dst host $dest" > "$dir/cap" 2> "$dir/tcpdump.err" &
        cap=$!
        for _ in $(seq 50); do grep -q "listening on" "$dir/tcpdump.err" 2>/dev/null && break; sleep 0.1; done
        timeout 100 "$tool" -n --adaptive --budget 60 "$dest" > "$dir/out" 2> "$dir/err"
        echo $? > "$dir/status"
        sleep 0.2
        kill -INT "$cap"
        wait "$cap"' "$WORK" "$TERVALIN" "$fam" > "$WORK/lab.out" 2> "$WORK/lab.err"

    status=$(cat "$WORK/status" 2>/dev/null)
    ok=1
    [ "$status" = 0 ] || ok=0
    grep -Eq '^3 hops, rtt .*, bottleneck .*, pipe [0-9]+ bytes$' "$WORK/out" || ok=0
    grep -Eq '^ adaptive: [0-9]+ probes in .*; ' "$WORK/out" || ok=0
    flow=$(sed -n 's/^ adaptive: one flow, UDP ports \([0-9]*\) to \([0-9]*\)$/\1 \2/p' "$WORK/out")
    read -r sport dport <<< "$flow"
    [ -n "${sport:-}" ] && [ "${dport:-}" = 33434 ] || ok=0
    report "IPv$fam adaptive run: status 0, summary, and the flow's ports named" $ok "$(details)"

    # Host lines: " N ADDRESS" (flag blank) or " N?ADDRESS".
    hosts=$(grep -E '^ ?[0-9]+[ ?][0-9]' "$WORK/out")
    hop2=$(sed -n 's/^ 2 \([0-9a-f.:]*\)$/\1/p' <<< "$hosts")
    ok=1
    grep -q -- '->' "$WORK/out" && ok=0
    grep -Eq '^ ?[0-9]+\?' <<< "$hosts" && ok=0
    [ "$(sed -n 's/^ 1 //p' <<< "$hosts")" = "$a1" ] || ok=0
    [ "$(sed -n 's/^ 3 //p' <<< "$hosts")" = "$a3" ] || ok=0
    [ "$hop2" = "$a2" ] || [ "$hop2" = "$a2b" ] || ok=0
    report "IPv$fam: every hop answers from one address (hop 2: ${hop2:-none})" $ok "$(details)"

    # The branch taken, from hop 2's address: each link's rate (kbit/s) and
    # how far off it may read: lib.sh's bound for gross faults, and more for
    # the links behind the balancer (a fast link behind a slower one reads
    # less precisely). Each bound still tells the branches apart (40 against
    # 10 Mbit/s on link 2, 5.714 against 10 on link 3).
    if [ "$hop2" = "$a2b" ]; then
        branch=r2b RATES=(10000 40000 5714) TOLS=("$BW_BOUND" 0.35 0.25)
    else
        branch=r2 RATES=(10000 10000 10000) TOLS=("$BW_BOUND" 0.2 0.2)
    fi
    ok=1
    got=""
    k=0
    while read -r line; do
        if [[ "$line" =~ ^\|\ +([0-9.]+)\ (Mb/s|Kb/s) ]]; then
            rate=${BASH_REMATCH[1]}
            [ "${BASH_REMATCH[2]}" = Mb/s ] && rate=$(awk -v v="$rate" 'BEGIN { print v * 1000 }')
            got="$got link $((k + 1)): $rate kbit/s;"
            [ "$k" -lt 3 ] && awk -v r="$rate" -v t="${RATES[$k]}" -v e="${TOLS[$k]}" \
                'BEGIN { exit !(r >= (1 - e) * t && r <= (1 + e) * t) }' || ok=0
        else
            ok=0
            got="$got unreadable: $line;"
        fi
        k=$((k + 1))
    done < <(grep '^ |  ' "$WORK/out")
    [ "$k" = 3 ] || ok=0
    report "IPv$fam: links read the branch taken ($branch: ${RATES[*]} kbit/s)" $ok "$got" "$(details)"

    # Every probe on the wire: "ID SPORT DPORT" per datagram. Over IPv4 from
    # tcpdump's verbose lines (the IP header's line, then the addresses and
    # ports); over IPv6 the ID is the tag, the first word after the UDP
    # header, and the ports are read from the hex dump of the packet (the
    # IPv6 header is 40 bytes: ports at hex digits 81 and 85, tag at 97).
    if [ "$fam" = 4 ]; then
        tcpdump -r "$WORK/cap" -nn -v 2> /dev/null | awk '
            / IP \(/ { id = ""; if (match($0, /, id [0-9]+,/)) id = substr($0, RSTART + 5, RLENGTH - 6); next }
            id != "" && / > / { split($1, s, "."); split($3, d, "."); sub(/:$/, "", d[5]); print id, s[5], d[5]; id = "" }' \
            > "$WORK/wire"
    else
        tcpdump -r "$WORK/cap" -nn -x 2> /dev/null | awk '
            function dec(h,    v, i) { v = 0; for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1; return v }
            function flush() {
                if (hex != "") {
                    tag = substr(hex, 97, 8)
                    print (tag ~ /^0+$/ ? 0 : tag), dec(substr(hex, 81, 4)), dec(substr(hex, 85, 4))
                }
                hex = ""
            }
            /^[^ \t]/ { flush(); next }
            /0x[0-9a-f]+:/ { for (i = 2; i <= NF; i++) hex = hex $i }
            END { flush() }' > "$WORK/wire"
    fi
    probes=$(sed -n 's/^ adaptive: \([0-9]*\) probes in .*/\1/p' "$WORK/out")
    n=$(wc -l < "$WORK/wire")
    ports=$(awk '{ print $2, $3 }' "$WORK/wire" | sort -u)
    ids=$(awk '{ print $1 }' "$WORK/wire" | sort -u | wc -l)
    # Compared as text: a hex tag such as 0e5a1b2c would equal 0 as a number.
    zero=$(awk '$1 == "0"' "$WORK/wire" | wc -l)
    ok=1
    [ "$n" -ge "${probes:-1}" ] && [ "$n" -gt 0 ] || ok=0
    [ "$ports" = "${sport:-} ${dport:-}" ] || ok=0
    [ "$ids" = "$n" ] && [ "$zero" = 0 ] || ok=0
    report "IPv$fam capture: $n datagrams, one pair of ports, a distinct $([ "$fam" = 4 ] && echo identification || echo tag) each" $ok \
        "rounds' probes: ${probes:-?}; ports seen: $(tr '\n' ';' <<< "$ports"); distinct ids: $ids; zero ids: $zero" \
        "tcpdump: $(tail -n 3 "$WORK/tcpdump.err" 2>/dev/null)"
}

while IFS='|' read -r fam a1 a2 a2b a3; do
    with_late_retry oneflow_case "$fam" "$a1" "$a2" "$a2b" "$a3"
done <<'EOF'
4|198.18.1.2|198.18.2.2|198.19.2.2|198.18.3.2
6|2001:2:0:1::2|2001:2:0:2::2|2001:2:0:1002::2|2001:2:0:3::2
EOF
finish

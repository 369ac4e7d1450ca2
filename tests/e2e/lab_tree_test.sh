#!/usr/bin/env bash
# The lab's tree (lab.sh --fork): a trunk of links from the source, then
# branches that fork at the trunk's last router, each with links and a
# destination of its own.  Shown from outside tervalin, over IPv4 and IPv6,
# with hand-made UDP probes (lab/probe.py), ping and the name service:
#   1. what the command is told (LAB_DESTS, LAB_DESTS6, LAB_DEST, the path to
#      the first branch's destination) and the names of the new nodes follow
#      the address plan of lab/README.md;
#   2. every branch's destination answers, and a walk of time to live 1, 2,
#      ... towards it meets the trunk's routers (the same for every branch),
#      then the branch's own, each answering time exceeded from the address
#      of the link it was reached over, and at the end the destination's
#      port unreachable;
#   3. a branch's links delay what crosses them: the fastest round trip to a
#      node of a branch lies above the fork router's by twice the one-way
#      delays of the branch's links up to it (plus their serialisation);
#   4. every node past the source runs a link emulator, and when the lab ends
#      its namespaces, their /etc/netns folders and its emulators are gone.
# Bounds: the fastest of 20 pings moves by a busy machine's noise of tens of
# microseconds, and a stall can only make it later: a branch's delay must
# show within -0.2 / +1 ms, which a branch without its delay (-2 ms or more),
# the delay of another branch (1 ms or more apart here) or a delay counted
# twice (+2 ms or more) all miss.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
PROBE="$SOURCE_DIR/lab/probe.py"

need_lab
need_netns iptables
need_cmd python3 ping getent

# The tree: a trunk of two links, three branches of one or two links, each
# link of its own one-way delay (branch b's links at 20 Mbit/s).
TRUNK="20mbit/1ms/1500 20mbit/1ms/1500"
FORKS=("20mbit/2ms/1500" "20mbit/1ms/1500 20mbit/3ms/1500" "20mbit/5ms/1500 20mbit/0.5ms/1500")
RATE_BPS=20000000

# The address plan (lab/README.md): links numbered from the source outward,
# the trunk's first (1..N), then branch 1's, branch 2's, ...; link L is
# 198.18.L.0/24 and 2001:2:0:L::/64, the node after it .2 and ::2; the fork
# router is rN, branch b's router at hop i fb-r-i (f<b>r<i>), its
# destination dst<b>.  Per branch: WALK4/WALK6[b] the addresses answering at
# hops 1, 2, ..., NAMES[b] the nodes' names, DELAYS[b] the one-way delays
# (ms) of its links.
read -r -a trunk <<< "$TRUNK"
N=${#trunk[@]}
addr() { if [ "$1" = 6 ]; then echo "2001:2:0:$2::2"; else echo "198.18.$2.2"; fi; }
delay_ms() { awk -v d="$(cut -d/ -f2 <<< "$1")" 'BEGIN { u = d ~ /us$/ ? 1e-3 : d ~ /ms$/ ? 1 : 1e3; sub(/[a-z]+$/, "", d); print d * u }'; }
declare -a WALK4 WALK6 NAMES DELAYS
trunk4="" trunk6="" trunknames=""
for ((i = 1; i <= N; i++)); do
    trunk4+=" $(addr 4 "$i")" trunk6+=" $(addr 6 "$i")" trunknames+=" r$i"
done
L=$N DESTS4="" DESTS6=""
for ((b = 1; b <= ${#FORKS[@]}; b++)); do
    read -r -a items <<< "${FORKS[$((b - 1))]}"
    WALK4[b]=$trunk4 WALK6[b]=$trunk6 NAMES[b]=$trunknames DELAYS[b]=""
    for ((j = 1; j <= ${#items[@]}; j++)); do
        L=$((L + 1))
        WALK4[b]+=" $(addr 4 "$L")" WALK6[b]+=" $(addr 6 "$L")" DELAYS[b]+=" $(delay_ms "${items[$((j - 1))]}")"
        if [ "$j" -eq "${#items[@]}" ]; then NAMES[b]+=" dst$b"; else NAMES[b]+=" f${b}r$((N + j))"; fi
    done
    DESTS4+="${DESTS4:+ }$(addr 4 "$L")" DESTS6+="${DESTS6:+ }$(addr 6 "$L")"
done
# Every node past the source, by name, with its addresses (IPv4 and IPv6) as
# the node after its link towards the source: "NAME A4 A6" lines.
NODELIST=""
for ((b = 1; b <= ${#FORKS[@]}; b++)); do
    read -r -a nm <<< "${NAMES[$b]}"; read -r -a a4 <<< "${WALK4[$b]}"; read -r -a a6 <<< "${WALK6[$b]}"
    for ((i = 0; i < ${#nm[@]}; i++)); do NODELIST+="${nm[$i]} ${a4[$i]} ${a6[$i]}"$'\n'; done
done
NODELIST=$(sort -u <<< "$NODELIST" | sed '/^$/d')
NNODES=$(( $(grep -c . <<< "$NODELIST") + 1 ))   # and the source
MAXHOPS=0
for ((b = 1; b <= ${#FORKS[@]}; b++)); do
    h=$(wc -w <<< "${WALK4[$b]}"); [ "$h" -le "$MAXHOPS" ] || MAXHOPS=$h
done

details() { printf '%s\n' "lab tree:" "$(tail -n 5 "$WORK/tree.err")"; }
within() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { print (v != "" && v + 0 == v && v >= lo && v <= hi) ? 1 : 0 }'; }
# fastest FILE: the fastest round trip (ms) among ping's replies, and how many came.
fastest() {
    awk '/time=/ { split($0, a, "time="); t = a[2] + 0; if (n == 0 || t < m) m = t; n++ }
         END { printf "%s %d\n", (n ? m : ""), n }' "$1" 2>/dev/null
}

tree_lab() {
    rm -f "$WORK"/tree.* "$WORK"/walk.* "$WORK"/ping.*
    local forkargs=() f
    for f in "${FORKS[@]}"; do forkargs+=(--fork "$f"); done
    # In the source namespace: the command's environment, the lab's namespaces
    # (named after LAB_NS, its source's) with their processes and hosts
    # files, each node's addresses by name, a walk of TTL 1..MAXHOPS to every
    # branch's destination (3 probes each) and 20 pings of every node.
    PROBE=$PROBE DIR=$WORK DESTS4=$DESTS4 DESTS6=$DESTS6 MAXHOPS=$MAXHOPS NODELIST=$NODELIST LASTDST=dst${#FORKS[@]} \
        bash "$LAB" "${forkargs[@]}" "$TRUNK" -- bash -c '
        env | grep "^LAB_" > "$DIR/tree.env"
        pfx=${LAB_NS%h0}
        ip netns list | awk -v p="$pfx" "index(\$1, p) == 1 { print \$1 }" > "$DIR/tree.netns"
        while read -r ns; do
            for p in $(ip netns pids "$ns"); do
                echo "$ns $p $(tr "\0" " " < "/proc/$p/cmdline" 2>/dev/null)"
            done
            echo "$ns hosts $(grep -cw "$LASTDST" "/etc/netns/$ns/hosts" 2>/dev/null)"
        done < "$DIR/tree.netns" > "$DIR/tree.procs"
        while read -r name _; do
            echo "$name $(getent ahosts "$name" | awk "{ print \$1 }" | sort -u | tr "\n" " ")"
        done <<< "$NODELIST" > "$DIR/tree.names"
        for f in 4 6; do
            dests=$DESTS4; [ $f = 6 ] && dests=$DESTS6
            b=0
            for d in $dests; do
                b=$((b + 1))
                for ((t = 1; t <= MAXHOPS; t++)); do
                    python3 "$PROBE" --ttl $t --count 3 --interval 0.01 --wait 0.5 "$d" > "$DIR/walk.$f.$b.$t"
                done
            done
            while read -r _ a4 a6; do
                a=$a4; [ $f = 6 ] && a=$a6
                ping -$f -n -c 20 -i 0.02 -W 1 "$a" > "$DIR/ping.$f.$a"
            done <<< "$NODELIST"
        done' > "$WORK/tree.out" 2> "$WORK/tree.err" < /dev/null
    echo "lab exit status $?" >> "$WORK/tree.err"

    # ---- 1. what the command is told, and the names -------------------------
    local first4=${WALK4[1]# } first6=${WALK6[1]# } firstnames=${NAMES[1]# }
    # Table: variable | value wanted
    while IFS='|' read -r var want; do
        got=$(sed -n "s/^$var=//p" "$WORK/tree.env" 2>/dev/null)
        report "the command's $var is \"$want\"" "$([ "$got" = "$want" ] && echo 1 || echo 0)" \
            "got \"$got\"" "$(details)"
    done <<EOF
LAB_DESTS|$DESTS4
LAB_DESTS6|$DESTS6
LAB_DEST|${DESTS4%% *}
LAB_DEST6|${DESTS6%% *}
LAB_HOPS|$first4
LAB_HOPS6|$first6
LAB_NAMES|$firstnames
EOF
    while read -r name a4 a6; do
        got=$(awk -v n="$name" '$1 == n { $1 = ""; print }' "$WORK/tree.names" 2>/dev/null)
        report "the source's hosts file names $name at $a4 and $a6" \
            "$([[ " $got " == *" $a4 "* && " $got " == *" $a6 "* ]] && echo 1 || echo 0)" \
            "getent ahosts $name: ${got:-nothing}" "$(details)"
    done <<< "$NODELIST"

    # ---- 2. the destinations answer; the walk towards each ------------------
    local fam b hops t want type lasttype lastcode
    for fam in 4 6; do
        # IPv4: time exceeded 11/0, port unreachable 3/3; ICMPv6: 3/0 and 1/4.
        if [ $fam = 4 ]; then lasttype=3 lastcode=3 type=11; else lasttype=1 lastcode=4 type=3; fi
        for ((b = 1; b <= ${#FORKS[@]}; b++)); do
            if [ $fam = 4 ]; then read -r -a hops <<< "${WALK4[$b]}"; else read -r -a hops <<< "${WALK6[$b]}"; fi
            read -r -a names <<< "${NAMES[$b]}"
            local dest=${hops[-1]} bad=""
            # Every probe of each TTL answered by the hop of that TTL (the
            # destination itself for TTLs past it) with the error wanted.
            for ((t = 1; t <= MAXHOPS; t++)); do
                if [ "$t" -lt ${#hops[@]} ]; then want="${hops[$((t - 1))]} $type 0"; else want="$dest $lasttype $lastcode"; fi
                got=$(awk '$1 ~ /^[0-9]+$/ { print $4, $5, $6 }' "$WORK/walk.$fam.$b.$t" 2>/dev/null | sort | uniq -c |
                    awk '{ $1 = $1 "x"; print }' | tr '\n' ';')
                [ "$got" = "3x $want;" ] || bad+=" TTL $t: want 3x $want, got ${got:-nothing};"
            done
            report "IPv$fam branch $b: TTL 1..$MAXHOPS towards $dest meet ${names[*]} at ${hops[*]}" \
                "$([ -z "$bad" ] && echo 1 || echo 0)" "$bad" "$(details)"
            read -r _ n < <(fastest "$WORK/ping.$fam.$dest")
            report "IPv$fam branch $b: dst$b ($dest) answers ping" "$([ "${n:-0}" -ge 18 ] && echo 1 || echo 0)" \
                "${n:-0} of 20 replies" "$(details)"
        done
    done

    # ---- 3. a branch's links delay what crosses them ------------------------
    # The fastest ping of each node of a branch against the fork router's:
    # twice the one-way delays of the branch's links up to the node, and the
    # serialisation of a 56-byte ping (84 bytes on the line over IPv4, 104
    # over IPv6) on each of those links in both directions.
    local fork4 fork6 base nb delays bytes wantms ms diff
    fork4=$(addr 4 "$N") fork6=$(addr 6 "$N")
    for fam in 4 6; do
        if [ $fam = 4 ]; then base=$fork4 bytes=84; else base=$fork6 bytes=104; fi
        read -r forkms nb < <(fastest "$WORK/ping.$fam.$base")
        for ((b = 1; b <= ${#FORKS[@]}; b++)); do
            if [ $fam = 4 ]; then read -r -a hops <<< "${WALK4[$b]}"; else read -r -a hops <<< "${WALK6[$b]}"; fi
            read -r -a names <<< "${NAMES[$b]}"
            read -r -a delays <<< "${DELAYS[$b]}"
            for ((t = N + 1; t <= ${#hops[@]}; t++)); do
                wantms=$(awk -v d="${delays[*]:0:$((t - N))}" -v s="$bytes" -v r="$RATE_BPS" 'BEGIN {
                    k = split(d, a, " "); w = 0; for (i = 1; i <= k; i++) w += 2 * a[i] + 2 * s * 8 / r * 1000; printf "%.3f", w }')
                read -r ms n < <(fastest "$WORK/ping.$fam.${hops[$((t - 1))]}")
                diff=$(awk -v a="$ms" -v b="$forkms" 'BEGIN { if (a != "" && b != "") printf "%.3f", a - b }')
                report "IPv$fam branch $b: ${names[$((t - 1))]} lies $wantms ms (-0.2 / +1) beyond the fork router r$N" \
                    "$(( nb >= 18 && n >= 18 && $(within "$diff" "$(awk -v w="$wantms" 'BEGIN { print w - 0.2 }')" \
                        "$(awk -v w="$wantms" 'BEGIN { print w + 1 }')") ))" \
                    "fastest ${ms:-?} ms (${n:-0} replies) against r$N's ${forkms:-?} ms ($nb replies): ${diff:-?} ms" \
                    "$(details)"
                noise "IPv$fam ${names[$((t - 1))]}: ${diff:-?} ms beyond r$N, want $wantms"
            done
        done
    done

    # ---- 4. an emulator in every node; nothing left behind ------------------
    local nns nemu ns stale
    nns=$(grep -c . "$WORK/tree.netns" 2>/dev/null)
    # Every namespace but the source's holds a link emulator, and every one
    # has a hosts file of its own that names the last branch's destination.
    nemu=$(awk '$2 ~ /^[0-9]+$/ && /tervalin-linkemu/ { print $1 }' "$WORK/tree.procs" 2>/dev/null | sort -u | grep -c .)
    report "the lab's $NNODES namespaces, each with its own hosts file, and an emulator in all but the source's" \
        "$(( nns == NNODES && nemu == NNODES - 1 &&
             $(awk '$2 == "hosts" && $3 >= 1' "$WORK/tree.procs" 2>/dev/null | grep -c .) == NNODES ))" \
        "$nns namespaces, $nemu with an emulator" "$(cat "$WORK/tree.procs" 2>/dev/null)" "$(details)"
    stale=""
    while read -r ns; do
        [ -n "$ns" ] || continue
        ip netns list | awk '{ print $1 }' | grep -qxF "$ns" && stale+=" namespace $ns;"
        [ -e "/etc/netns/$ns" ] && stale+=" /etc/netns/$ns;"
    done < "$WORK/tree.netns"
    while read -r _ p _; do
        [[ $p =~ ^[0-9]+$ ]] || continue
        grep -qs tervalin-linkemu "/proc/$p/cmdline" && stale+=" emulator $p;"
    done < "$WORK/tree.procs"
    report "after the lab: none of its namespaces, /etc/netns folders or emulators left" \
        "$([ "${nns:-0}" -gt 0 ] && [ -z "$stale" ] && echo 1 || echo 0)" "${stale:-nothing was listed}" "$(details)"
}
with_late_retry tree_lab

finish

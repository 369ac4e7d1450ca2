#!/usr/bin/env bash
# The probe methods (-I ICMP echo, -T TCP SYN, -U UDP to one port) with the
# real binary on lab paths, each run captured on the source's link:
#   - a destination silent to UDP (--firewall udp) is reached by -I, by -T to
#     a closed port (RST) and by -T -p to a listening one (SYN-ACK), over both
#     families, hop by hop and adaptive: the destination's host line and the
#     summary, no "partial", status 0, the last link's rate within lib.sh's
#     bound for gross faults; the default UDP run there still ends in stars;
#   - never a connection: every SYN-ACK is answered by an RST from the
#     source's own stack, no segment with ACK or data leaves the source but a
#     SYN, and the destination holds no connection afterwards (ss there);
#   - the wire: echo requests of one identifier and one checksum, SYNs of one
#     port pair (the port given, or 80) whose bytes above the headers are
#     data, UDP of one port pair (the port given, or 53) and one checksum,
#     every probe of a run telling itself apart (sequence number, or its
#     checksum-compensating payload for the echo);
#   - one flow: behind --ecmp every probe of -I, -T and -U passes one branch's
#     router alone (a counting rule on each), over both families, where the
#     default UDP run's changing ports pass both;
#   - a destination at the kernel's ICMP limits (--ratelimit): every echo
#     request that reaches it is answered, where its port unreachables miss
#     probes and the UDP run says it is rate-limited;
#   - a TCP or fixed-port UDP probe too small for its headers (-M) is refused.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
need_lab
need_cmd tcpdump python3 ss timeout
WIRE="$SOURCE_DIR/tests/e2e/methods_wire.py"

# The lab's command: runs every row of the table file $2 ("NAME|FAMILY|
# METHOD|PORT|OPTIONS") to the destination of FAMILY, each under a capture of
# the source's link, and keeps NAME.out, .err, .status, .pcap; NAME.ss, the
# destination's TCP sockets after the run; with --ecmp K as $3, NAME.branches,
# the packets from the source that each of hop K's two routers took in
# ("rK N" and "rKb N", counted by a rule of their own in the raw table).
# The capture writes to standard output, so that the shell, not tcpdump
# (which may change its user), opens the file; in immediate mode, so that
# the last probes are not left in a block when it stops.
# shellcheck disable=SC2016
RUNNER='
dir=$0 tool=$1 table=$2 ecmp=${3:-}
p=${LAB_NS%h0}
set -- $LAB_HOPS
last=${p}h$#
printf "%s %s %s %s\n" "$LAB_SRC" "$LAB_DEST" "$LAB_SRC6" "$LAB_DEST6" > "$dir/addrs"
routers=()
[ -n "$ecmp" ] && routers=("h$ecmp" "h${ecmp}b")
for r in "${routers[@]}"; do
    ip netns exec "$p$r" iptables -w -t raw -I PREROUTING -s "$LAB_SRC"
    ip netns exec "$p$r" ip6tables -w -t raw -I PREROUTING -s "$LAB_SRC6"
done
while IFS="|" read -r name fam method port opts; do
    dest=$LAB_DEST; [ "$fam" = 6 ] && dest=$LAB_DEST6
    for r in "${routers[@]}"; do
        ip netns exec "$p$r" iptables -w -t raw -Z PREROUTING
        ip netns exec "$p$r" ip6tables -w -t raw -Z PREROUTING
    done
    tcpdump -i dn -nn -U --immediate-mode -s 2000 -w - > "$dir/$name.pcap" 2> "$dir/$name.tcpdump" &
    cap=$!
    for _ in $(seq 50); do grep -q "listening on" "$dir/$name.tcpdump" 2>/dev/null && break; sleep 0.1; done
    read -r -a args <<< "$opts"
    timeout 60 "$tool" "${args[@]}" "$dest" > "$dir/$name.out" 2> "$dir/$name.err"
    echo $? > "$dir/$name.status"
    sleep 0.3
    kill -INT "$cap"
    wait "$cap"
    ip netns exec "$last" ss -Htan > "$dir/$name.ss"
    for r in "${routers[@]}"; do
        t=iptables; [ "$fam" = 6 ] && t=ip6tables
        echo "$r $(ip netns exec "$p$r" $t -w -t raw -L PREROUTING -v -n -x | awk "NR == 3 { print \$1 }")"
    done > "$dir/$name.branches"
done < "$table"
'

# lab_runs LABEL TABLE [ECMP_HOP] -- LAB_OPTIONS... LINKS: one lab, every row
# of TABLE (text) run in it.
lab_runs() {
    local label=$1 table=$2 ecmp=$3
    shift 4
    printf '%s\n' "$table" > "$WORK/$label.table"
    timeout 200 bash "$LAB" "$@" -- bash -c "$RUNNER" "$WORK" "$TERVALIN" "$WORK/$label.table" "$ecmp" \
        > "$WORK/$label.lab.out" 2> "$WORK/$label.lab.err"
    echo "lab exit status $?" >> "$WORK/$label.lab.err"
    read -r SRC4 DEST4 SRC6 DEST6 < "$WORK/addrs" 2>/dev/null
}

details() {
    printf '%s\n' "stdout:" "$(head -c 2500 "$WORK/$run.out" 2>/dev/null)" "stderr (last lines):" \
        "$(tail -c 600 "$WORK/$run.err" 2>/dev/null | tr '\r' '\n' | tail -n 4)" \
        "lab:" "$(tail -n 4 "$WORK/$lab.lab.err")"
}

# wire RUN FAMILY: the run's capture, a packet a line (methods_wire.py).
wire() {
    local src=$SRC4 dst=$DEST4
    [ "$2" = 6 ] && src=$SRC6 dst=$DEST6
    python3 "$WIRE" "$WORK/$1.pcap" "$src" "$dst" 2> "$WORK/$1.wire.err"
}

# link_rate RUN K: link K's rate in kbit/s from the text report's link lines.
link_rate() {
    grep '^ |  ' "$WORK/$1.out" 2>/dev/null | sed -n "$2p" |
        awk '{ r = $2; if ($3 ~ /^Mb\/s/) r *= 1000; else if ($3 !~ /^Kb\/s/) r = "none"; print r }'
}

# ---- the checks, by what a row's method promises ----------------------------

# reach_checks FAMILY: the run reached the destination, hop 3, and read the
# last link (5 Mbit/s) within lib.sh's bound.
reach_checks() {
    local fam=$1 dest=$DEST4 ok rate line
    [ "$fam" = 6 ] && dest=$DEST6
    ok=1
    [ "$(cat "$WORK/$run.status" 2>/dev/null)" = 0 ] || ok=0
    grep -qx " 3 $dest" "$WORK/$run.out" || ok=0
    grep -Eq '^3 hops, rtt ' "$WORK/$run.out" || ok=0
    grep -q partial "$WORK/$run.out" && ok=0
    report "$run: reaches the destination, its summary, status 0" $ok "$(details)"
    rate=$(link_rate "$run" 3)
    ok=$(awk -v r="${rate:-none}" -v b="$BW_BOUND" 'BEGIN { print (r != "none" && r >= (1 - b) * 5000 && r <= (1 + b) * 5000) ? 1 : 0 }')
    report "$run: the destination's link reads 5 Mbit/s" "$ok" "measured: ${rate:-none} kbit/s" "$(details)"
    # The distance from the truth, for the record (lib.sh's link_error, the
    # rate alone).
    line=$(awk -v r="${rate:-none}" 'BEGIN { if (r == "none") print "none"; else printf "%+.1f %%", (r - 5000) / 50 }')
    echo "     error $run: link 3: $line"
    noise "error $run: link 3: $line"
}

# wire_checks METHOD PORT FAMILY: the run's probes on the wire.
wire_checks() {
    local method=$1 port=$2 fam=$3 facts ok n other ids seqs cks pairs wrong undata withdata bare
    case $method in
    icmp)
        # out icmp TTL LEN TYPE/CODE ID SEQ CHECKSUM: one identifier, one
        # checksum, a sequence number of its own each, nothing else sent.
        facts=$(wire "$run" "$fam" | awk -v req="$([ "$fam" = 6 ] && echo 128/0 || echo 8/0)" '
            $1 != "out" { next }
            { n++ } $2 != "icmp" || $5 != req { other++; next }
            { id[$6]; seq[$7]; ck[$8] }
            END { printf "%d %d %d %d %d\n", n, other, length(id), length(seq), length(ck) }')
        read -r n other ids seqs cks <<< "$facts"
        ok=1
        [ "${n:-0}" -gt 0 ] && [ "$other" = 0 ] && [ "$ids" = 1 ] && [ "$cks" = 1 ] && [ "$seqs" = "$n" ] || ok=0
        report "$run wire: $n echo requests, one identifier, one checksum, a sequence number each" $ok \
            "packets out, other than echo requests, identifiers, sequence numbers, checksums: $facts"
        ;;
    tcp)
        # out tcp TTL LEN tcp SPORT DPORT SEQ ACK FLAGS PAYLOAD: the SYNs of
        # one port pair, to PORT, a sequence number each; every byte above
        # the IP and TCP headers is the SYN's data.
        facts=$(wire "$run" "$fam" | awk -v port="$port" -v hdr="$([ "$fam" = 6 ] && echo 60 || echo 40)" '
            $1 != "out" { next }
            $2 != "tcp" { other++; next }
            $10 != "S" { next }
            { n++; pair[$6 " " $7]; seq[$8]; if ($7 != port) wrong++
              if ($11 != $4 - hdr) undata++; if ($4 > hdr) withdata++; else bare++ }
            END { printf "%d %d %d %d %d %d %d %d\n", n, other, length(pair), wrong, length(seq), undata, withdata, bare }')
        read -r n other pairs wrong seqs undata withdata bare <<< "$facts"
        ok=1
        [ "${n:-0}" -gt 0 ] && [ "$other" = 0 ] && [ "$pairs" = 1 ] && [ "$wrong" = 0 ] && [ "$seqs" = "$n" ] ||
            ok=0
        report "$run wire: $n SYNs to port $port, one port pair, a sequence number each" $ok \
            "SYNs, other protocols out, port pairs, to another port, sequence numbers: $facts"
        ok=1
        [ "${undata:-1}" = 0 ] && [ "${withdata:-0}" -gt 0 ] || ok=0
        report "$run wire: a SYN's bytes above its headers are data ($withdata SYNs carry some, $bare none)" $ok \
            "SYNs whose payload is not all their bytes above the headers: ${undata:-?}"
        ;;
    udp-fixed)
        facts=$(wire "$run" "$fam" | awk -v port="$port" '
            $1 != "out" { next }
            { n++ } $2 != "udp" { other++; next }
            { pair[$6 " " $7]; ck[$8]; if ($7 != port) wrong++ }
            END { printf "%d %d %d %d %d\n", n, other, length(pair), wrong, length(ck) }')
        read -r n other pairs wrong cks <<< "$facts"
        ok=1
        [ "${n:-0}" -gt 0 ] && [ "$other" = 0 ] && [ "$pairs" = 1 ] && [ "$wrong" = 0 ] && [ "$cks" = 1 ] || ok=0
        report "$run wire: $n datagrams to port $port, one port pair, one checksum" $ok \
            "packets out, other than UDP, port pairs, to another port, checksums: $facts"
        ;;
    esac
}

# no_connection_checks FAMILY OPEN: every SYN-ACK that came in is followed
# by the source's RST (its sequence number the SYN-ACK's acknowledgement, the
# ports the other way), the source sends no segment but a SYN or a bare RST
# (no ACK, no data, no FIN), and the destination holds no socket but a
# listener. OPEN 1: the port listens, and SYN-ACKs came; 0: none came.
no_connection_checks() {
    local fam=$1 open=$2 facts ok held synacks rsts unanswered bad
    facts=$(wire "$run" "$fam" | awk '
        $2 != "tcp" { next }
        $1 == "in" && $10 ~ /S/ && $10 ~ /A/ { synacks++; open[$7 " " $6 " " $9] = 1; next }
        $1 == "out" && $10 == "R" && $11 == 0 { if (($6 " " $7 " " $8) in open) { delete open[$6 " " $7 " " $8]; rst++ }; next }
        $1 == "out" && !($10 == "S") { bad++ }
        END { printf "%d %d %d %d\n", synacks, rst, length(open), bad }')
    read -r synacks rsts unanswered bad <<< "$facts"
    ok=1
    [ "$unanswered" = 0 ] && [ "$bad" = 0 ] || ok=0
    if [ "$open" = 1 ]; then [ "${synacks:-0}" -gt 0 ] || ok=0; else [ "${synacks:-0}" = 0 ] || ok=0; fi
    report "$run: $synacks SYN-ACKs, each followed by the source's RST ($rsts), nothing else but SYNs leaves it" $ok \
        "SYN-ACKs, RSTs after them, SYN-ACKs with no RST after, other segments out: $facts"
    held=$(awk '$1 != "LISTEN"' "$WORK/$run.ss" 2>/dev/null)
    ok=1
    [ -e "$WORK/$run.ss" ] && [ -z "$held" ] || ok=0
    report "$run: the destination holds no connection afterwards" $ok "ss: $held"
}

# ---- a destination silent to UDP ------------------------------------------
FIXED="-n -q 3 -Q 6 -m 1500 -i 51 -w 2"
ADAPTIVE="-n --adaptive --budget 10 -m 1500"
SILENT_TABLE=""
for fam in 4 6; do
    for mode in fixed adaptive; do
        opts=$FIXED
        [ $mode = adaptive ] && opts=$ADAPTIVE
        SILENT_TABLE+="$fam-$mode-icmp|$fam|icmp|-|-$fam $opts -I
$fam-$mode-tcp-closed|$fam|tcp|80|-$fam $opts -T
$fam-$mode-tcp-open|$fam|tcp|8080|-$fam $opts -T -p 8080
"
    done
    SILENT_TABLE+="$fam-udp|$fam|udp|-|-$fam -n -q 1 -Q 2 -m 1500 -i 51 -w 2 -l 4
"
done

silent_case() {
    lab=silent
    lab_runs silent "${SILENT_TABLE%$'\n'}" "" -- --firewall udp --listen 8080 \
        "10mbit/1ms/1500 10mbit/1ms/1500 5mbit/1ms/1500"
    local fam method port opts dest ok
    while IFS='|' read -r run fam method port opts; do
        dest=$DEST4
        [ "$fam" = 6 ] && dest=$DEST6
        if [ "$method" = udp ]; then
            # As ever: no answer from the destination, so no host line and no
            # summary, and stars where it would be.
            ok=1
            grep -q "^ 3 $dest" "$WORK/$run.out" && ok=0
            grep -Eq 'hops, rtt ' "$WORK/$run.out" && ok=0
            grep -Eq '^ 3  \*' "$WORK/$run.out" || ok=0
            report "$run: the default UDP run does not reach the destination" $ok "$(details)"
            continue
        fi
        reach_checks "$fam"
        wire_checks "$method" "$port" "$fam"
        [ "$method" = tcp ] && no_connection_checks "$fam" "$([ "$port" = 8080 ] && echo 1 || echo 0)"
    done < "$WORK/silent.table"
}
with_late_retry silent_case

# ---- one flow behind a per-flow balancer, and the fixed UDP port ----------
ECMP_TABLE=""
for fam in 4 6; do
    ECMP_TABLE+="$fam-ecmp-icmp|$fam|icmp|-|-$fam -n -q 2 -Q 4 -m 1000 -i 51 -w 2 -I
$fam-ecmp-tcp|$fam|tcp|80|-$fam -n -q 2 -Q 4 -M $((fam == 6 ? 60 : 40)) -m 1000 -i 51 -w 2 -T
$fam-ecmp-udp-fixed|$fam|udp-fixed|53|-$fam -n -q 2 -Q 4 -m 1000 -i 51 -w 2 -U
$fam-ecmp-udp-fixed-port|$fam|udp-fixed|5353|-$fam -n -q 2 -Q 4 -m 1000 -i 51 -w 2 -U -p 5353
$fam-ecmp-udp|$fam|udp|-|-$fam -n -q 2 -Q 4 -m 1000 -i 51 -w 2
"
done
lab=ecmp
lab_runs ecmp "${ECMP_TABLE%$'\n'}" 2 -- --ecmp 2 "10mbit/1ms/1500 10mbit/1ms/1500 10mbit/1ms/1500"
while IFS='|' read -r run fam method port opts; do
    read -r _ a _ b < <(tr '\n' ' ' < "$WORK/$run.branches" 2>/dev/null)
    ok=1
    [ "$(cat "$WORK/$run.status" 2>/dev/null)" = 0 ] || ok=0
    if [ "$method" = udp ]; then
        # The counting tells the branches apart: ports that change spread.
        [ "${a:-0}" -gt 0 ] && [ "${b:-0}" -gt 0 ] || ok=0
        report "$run: the default run's changing ports take both branches ($a and $b packets)" $ok "$(details)"
        continue
    fi
    { [ "${a:-0}" -gt 0 ] && [ "${b:-x}" = 0 ]; } || { [ "${b:-0}" -gt 0 ] && [ "${a:-x}" = 0 ]; } || ok=0
    report "$run: every probe takes one branch (r2 $a packets, r2b $b)" $ok "$(details)"
    wire_checks "$method" "$port" "$fam"
done < "$WORK/ecmp.table"

# ---- a destination at the kernel's ICMP limits ----------------------------
# Echo replies are not limited; port unreachables are, and the adaptive UDP
# run paces itself to them, so it misses some and says so.
LIMIT_TABLE="4-limit-icmp|4|icmp|-|-4 -n --adaptive --budget 10 -m 1000 -I
4-limit-udp|4|udp|-|-4 -n --adaptive --budget 10 -m 1000 --method=udp
6-limit-icmp|6|icmp|-|-6 -n -q 4 -Q 4 -m 1300 -i 51 -w 2 -I"
lab=limit
lab_runs limit "$LIMIT_TABLE" "" -- --ratelimit 3 "10mbit/1ms/1500 10mbit/1ms/1500 5mbit/1ms/1500"
while IFS='|' read -r run fam method port opts; do
    # Probes that reached the destination (hop 3), and its answers.
    facts=$(wire "$run" "$fam" | awk '
        $1 == "out" && $3 >= 3 { sent++ }
        $1 == "in" && ($5 == "0/0" || $5 == "129/0" || $5 == "3/3" || $5 == "1/4") { answered++ }
        END { printf "%d %d\n", sent, answered }')
    read -r sent answered <<< "$facts"
    ok=1
    [ "$(cat "$WORK/$run.status" 2>/dev/null)" = 0 ] || ok=0
    if [ "$method" = icmp ]; then
        [ "${sent:-0}" -gt 0 ] && [ "$answered" = "$sent" ] || ok=0
        grep -q 'rate-limited' "$WORK/$run.out" && ok=0
        report "$run: every one of $sent echo requests to the destination is answered, no rate limit noted" $ok \
            "sent, answered: $facts" "$(details)"
    else
        [ "${sent:-0}" -gt 0 ] && [ "${answered:-0}" -lt "$sent" ] || ok=0
        grep -q 'rate-limited' "$WORK/$run.out" || ok=0
        report "$run: the destination answers $answered of $sent UDP probes, and the run notes the limit" $ok \
            "sent, answered: $facts" "$(details)"
    fi
done <<< "$LIMIT_TABLE"

# ---- probes too small for their headers -----------------------------------
# Refused before anything is sent, so no lab: a namespace with loopback alone.
isolated_ns "tvmeth$$"
while IFS='|' read -r opts dest want; do
    read -r -a args <<< "$opts"
    ip netns exec "tvmeth$$" timeout 20 "$TERVALIN" "${args[@]}" "$dest" > "$WORK/err.out" 2> "$WORK/err.err"
    status=$?
    ok=1
    if [ -n "$want" ]; then
        [ "$status" = 1 ] && [ "$(cat "$WORK/err.err")" = "$want" ] || ok=0
        report "$opts $dest: refused, status 1" $ok "status $status" "stderr: $(cat "$WORK/err.err")"
    else
        grep -q 'min packet size' "$WORK/err.err" && ok=0
        report "$opts $dest: the least size is taken" $ok "status $status" "stderr: $(cat "$WORK/err.err")"
    fi
done <<'EOF'
-n -T -M 39|198.18.1.2|tervalin: min packet size must be >=40 for tcp
-n -T -M 40|198.18.1.2|
-n -T -M 59|2001:2:0:1::2|tervalin: min packet size must be >=60 for tcp over IPv6
-n -T -M 60|2001:2:0:1::2|
-n -U -M 53|2001:2:0:1::2|tervalin: min packet size must be >=54 for udp-fixed over IPv6
EOF
finish

#!/usr/bin/env bash
# Faults of the path: a link that loses a quarter of the probes crossing it
# still gives the right estimates and a loss piece on the hops behind it; a
# destination that stops answering in the middle of a run leaves star lines
# for the hops it should have answered, no summary, and exit status 0.
set -uo pipefail

# ---- inner part of case 2: runs in the source namespace of the lab ----------
# Makes the destination (the lab's last node, PREFIXhN) drop every ICMP packet
# it sends, then runs the tool. No probe reaches the destination before hop
# 3 (the sizes are given, so there is no path MTU search): to the tool the
# destination falls silent in the middle of its run, with the rule in place
# before the run starts and no race with it.
if [ "${1:-}" = --silence-dest ]; then
    work=$2 tool=$3
    shift 3
    printf '%s\n' "$LAB_HOPS" > "$work/hops"
    printf '%s\n' "$LAB_SRC" > "$work/src"
    read -r -a hops <<< "$LAB_HOPS"
    dest_ns="${LAB_NS%h0}h${#hops[@]}"
    ip netns exec "$dest_ns" iptables -w -t raw -A OUTPUT -p icmp -j DROP && echo yes > "$work/silenced"
    "$tool" -n "$@" "$LAB_DEST" > "$work/out" 2> "$work/err"
    echo $? > "$work/status"
    exit 0
fi

source "$(dirname "$0")/lib.sh"
need_lab
SELF="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"

details() {
    printf '%s\n' "stdout:" "$(cat "$WORK/out" 2>/dev/null)" "stderr (last lines):" \
        "$(tr '\r' '\n' < "$WORK/err" 2>/dev/null | tail -n 5)" "lab:" "$(tail -n 8 "$WORK/lab.err")"
}

# ---- 1. a link that loses 25 % of the probes ---------------------------------
# Link 2 loses a quarter of what crosses it towards the destination, so hops 2
# and 3 lose about 10 of their 40 probes each (each costing a 2 s wait), hop 1
# none. A lost probe is not repeated: a size keeps the fastest of about 6 of
# its 8 probes (8 at each of 5 sizes; with 5 at each of 8 sizes, about 3.75
# left a size, runs on the loaded machine read links up to 20 % off).
# Each link is slower than the one before it: a fast link behind a slow one
# reads with a wide spread from run to run at few probes (its small slope is
# the difference of two large ones), which is not what this case is about.
RATES=(20000 10000 5000)   # kbit/s
DELAYS=(1 2 0.5)            # ms, one way
loss_case() {
    rm -f "$WORK"/{out,err,status,hops,trace}
    # shellcheck disable=SC2016
    bash "$LAB" "20mbit/1ms/1500 10mbit/2ms/1500/25% 5mbit/0.5ms/1500" -- bash -c '
        dir=$0; tool=$1; shift 2
        printf "%s\n" "$LAB_HOPS" > "$dir/hops"
        "$tool" -n -D "$dir/trace" "$@" "$LAB_DEST" > "$dir/out" 2> "$dir/err"
        echo $? > "$dir/status"' "$WORK" "$TERVALIN" -- -q 8 -Q 5 -i 51 -w 2 -m 1500 \
        > "$WORK/lab.out" 2> "$WORK/lab.err"
    echo "lab exit status $?" >> "$WORK/lab.err"

    status=$(cat "$WORK/status" 2>/dev/null)
    read -r -a addrs < "$WORK/hops" 2>/dev/null || addrs=()
    # The link lines in order, one per hop (none given up: losing half of 40
    # probes at a 25 % loss rate happens about once in 3000 hops).
    mapfile -t links < <(grep '^ |  ' "$WORK/out")
    ok=1
    [ "$status" = 0 ] && grep -q '^3 hops, rtt ' "$WORK/out" && [ "${#links[@]}" = 3 ] || ok=0
    for k in 1 2 3; do
        grep -qx "$(printf '%2d %s' $k "${addrs[$((k - 1))]:-none}")" "$WORK/out" || ok=0
    done
    report "loss: the run reaches the destination, status 0, every hop measured" $ok "status $status" "$(details)"

    # The loss piece: none on hop 1, on hops 2 and 3 the share of their 40 probes
    # lost. Its count is binomial (40, 0.25): 10 on average, 2 to 19 all but
    # about once in 10000 runs, so 5 % to 47 %.
    ok=1
    [[ "${links[0]:-x}" != *dropped* ]] || ok=0
    losses=""
    for k in 2 3; do
        if [[ "${links[$((k - 1))]:-}" =~ ,\ \ ([0-9]+)%\ dropped$ ]]; then
            pct=${BASH_REMATCH[1]}
            losses="$losses hop $k: $pct %;"
            [ "$pct" -ge 5 ] && [ "$pct" -le 47 ] || ok=0
        else
            ok=0
        fi
    done
    report "loss: hops 2 and 3 report about a quarter dropped, hop 1 nothing" $ok "$losses" "$(details)"

    # Estimates from the fitted per-hop line in the trace file, within lib.sh's
    # bounds for gross faults: a lost probe counted as a sample (a time of 0 or of
    # the 2 s wait) or a loss that shifted the pairing of sizes between hops
    # moves a link far outside them.
    check_links loss "$WORK/trace"
}
with_late_retry loss_case

# ---- 2. a destination that stops answering mid-run ---------------------------
# The destination drops every ICMP packet it would send. Hops 1 and 2
# (routers) answer as usual; hop 3 (the destination) and hop 4
# (probes that reach the destination too) get nothing and are given up after
# their 8 probes of 2 s each, and the run ends at the maximum time-to-live 4.
rm -f "$WORK"/{out,err,status,hops,silenced,src}
bash "$LAB" "20mbit/1ms/1500 10mbit/1ms/1500 10mbit/1ms/1500" -- \
    bash "$SELF" --silence-dest "$WORK" "$TERVALIN" -q 2 -Q 4 -i 51 -w 2 -l 4 -m 1500 \
    > "$WORK/lab.out" 2> "$WORK/lab.err"
echo "lab exit status $?" >> "$WORK/lab.err"
status=$(cat "$WORK/status" 2>/dev/null)
read -r -a addrs < "$WORK/hops" 2>/dev/null || addrs=()
ok=1
[ "$status" = 0 ] && [ "$(cat "$WORK/silenced" 2>/dev/null)" = yes ] || ok=0
grep -q ' hops, rtt ' "$WORK/out" && ok=0
# Header, sizes, hop 0 (named by the address the routers of hops 1 and 2
# answered to, though neither the destination nor an MTU search did), then
# hops 1 and 2 with link and host lines, then the star lines of hops 3 and
# 4, and nothing after them.
got=$(sed -n '3,$p' "$WORK/out" | sed -E 's/^ \|  .*/LINK/' | tr '\n' '|')
want=" 0 $(cat "$WORK/src" 2>/dev/null)|LINK| 1 ${addrs[0]:-?}|LINK| 2 ${addrs[1]:-?}| 3  *| 4  *|"
[ "$got" = "$want" ] || ok=0
report "silenced destination: hops 3 and 4 get star lines, no summary, status 0" $ok \
    "status ${status:-?}, silenced: $(cat "$WORK/silenced" 2>/dev/null)" "want: $want" "got:  $got" "$(details)"

# ---- 3. sends the local host refuses -----------------------------------------
# Probes larger than the outgoing interface allows, and a local firewall that
# refuses every probe (the send fails with EPERM), whether met by the path MTU
# search or by the measurement: one message naming the cause, status 1, and
# no stream of repeats.
rm -f "$WORK"/{big,fw,fwmtu}.{out,err,status}
# shellcheck disable=SC2016
bash "$LAB" "20mbit/1ms/1500" -- bash -c '
    dir=$0; tool=$1
    "$tool" -n -q 1 -m 3000 "$LAB_DEST" > "$dir/big.out" 2> "$dir/big.err"; echo $? > "$dir/big.status"
    iptables -w -A OUTPUT -p udp -j DROP || exit 1
    "$tool" -n -q 1 -m 1500 "$LAB_DEST" > "$dir/fw.out" 2> "$dir/fw.err"; echo $? > "$dir/fw.status"
    "$tool" -n -q 1 "$LAB_DEST" > "$dir/fwmtu.out" 2> "$dir/fwmtu.err"; echo $? > "$dir/fwmtu.status"
    iptables -w -D OUTPUT -p udp -j DROP' "$WORK" "$TERVALIN" > "$WORK/lab.out" 2> "$WORK/lab.err"
ok=1
[ "$(cat "$WORK/big.status" 2>/dev/null)" = 1 ] || ok=0
grep -Eqx 'tervalin: a [0-9]+-byte probe does not fit the outgoing interface; use a smaller -m' "$WORK/big.err" || ok=0
report "too big for the interface: one message, status 1" $ok \
    "status $(cat "$WORK/big.status" 2>/dev/null)" "stderr: $(tr '\r' '\n' < "$WORK/big.err" | tail -n 3)"
for kind in fw fwmtu; do
    ok=1
    want="tervalin: cannot send probes to $(awk 'NR == 1 { print $3 }' "$WORK/$kind.out" 2>/dev/null): Operation not permitted
tervalin: 10 sends in a row failed; stopping"
    [ "$(cat "$WORK/$kind.status" 2>/dev/null)" = 1 ] || ok=0
    [ "$(tr '\r' '\n' < "$WORK/$kind.err" | grep -v '^ *[0-9]*: ')" = "$want" ] || ok=0
    report "firewalled sends ($kind): one message naming the cause, status 1" $ok \
        "status $(cat "$WORK/$kind.status" 2>/dev/null)" "stderr: $(head -c 400 "$WORK/$kind.err")" \
        "lab: $(tail -n 4 "$WORK/lab.err")"
done

finish

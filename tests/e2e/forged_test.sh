#!/usr/bin/env bash
# Forged answers: an attacker in the first router's namespace (lab/forge.py)
# answers the probes with forged ICMP errors from an address on no path,
# 198.18.99.9 and 2001:2:0:99::9, while the tool measures a two-link path,
# over IPv4 and IPv6, in the default and the adaptive mode:
#   - on the path, it sees each probe as it arrives and answers it at once,
#     before the router's own answer, with a time exceeded whose quote says
#     more fragments follow and 65535 bytes (fragment), a fragmentation
#     needed or packet too big whose MTU is no smaller than the probe, or
#     below the family's least, 68 or 1280 (mtu), and a port unreachable as
#     if it were the destination (unreach); the default mode meets each kind
#     in a run of its own, the adaptive mode all of them at once;
#   - off the path (blind), it floods 3000 guessed forgeries a second of all
#     four kinds (the plain time exceeded too), with source ports around the
#     process's own, the destination ports of the mode and IP identifications
#     (over IPv6, first payload words) counted from 1. The default run keeps
#     its wire format, which an off-path sender can largely guess, so its
#     forgeries carry a length none of its probes has (100 bytes): what a
#     match on the whole quote refuses; the adaptive run's carry its own
#     sizes in turn, which only identifiers that cannot be guessed tell
#     apart.
# Every run must end with status 0 at the real destination after 2 hops,
# read both links within lib.sh's bounds of their truth, as the same path
# reads without the attacker (each family's and mode's first run, a
# control), lose no probe (a forged answer taken in place of the probe's
# own reads as a drop), name the forger's address in no hop of its report,
# and count the answers it ignored in the JSON document's "ignored_answers".
#
# The source namespace takes no path MTU from fragmentation needed
# (net.ipv4.ip_no_pmtu_disc=3): the kernel would otherwise learn the forged
# MTU itself and fragment the probes, which no tool above it can undo. It
# keeps what a packet too big teaches it, at least 1280 bytes, so the IPv6
# runs send no more than that (-m 1280); the IPv4 runs search the MTU, which
# the forged reports of 40 bytes aim at.
set -uo pipefail

# ---- inner part: runs in the source namespace of the lab --------------------
# --inner WORK TOOL FORGER FAMILY: each line of WORK/cases.FAMILY,
# "NAME|TOOL OPTIONS|FORGER MODE AND OPTIONS" (no forger for a control), one
# run after the other; leaves NAME.{out,err,json,status,forge} in WORK.
if [ "${1:-}" = --inner ]; then
    work=$2 tool=$3 forger=$4 fam=$5
    tpid="" fpid=""
    inner_cleanup() {
        for p in $fpid $tpid; do kill -TERM "$p" 2>/dev/null; done
        for p in $fpid $tpid; do wait "$p" 2>/dev/null; done
    }
    trap inner_cleanup EXIT
    trap 'exit 130' INT TERM
    sysctl -q -w net.ipv4.ip_no_pmtu_disc=3
    dest=$LAB_DEST src=$LAB_SRC
    [ "$fam" = 6 ] && dest=$LAB_DEST6 src=$LAB_SRC6
    # The lab names its nodes PREFIXh0 (the source) .. PREFIXhN.
    router_ns="${LAB_NS%h0}h1"
    # The forger's packets (DSCP 11) leave the router unheld by its link
    # emulator: they neither load the emulated line nor wait on it, so they
    # come before the router's own answers, and the links read as without
    # them.
    ip netns exec "$router_ns" iptables -w -t mangle -I OUTPUT -m dscp --dscp 11 -j ACCEPT || exit 3
    ip netns exec "$router_ns" ip6tables -w -t mangle -I OUTPUT -m dscp --dscp 11 -j ACCEPT || exit 3
    while IFS='|' read -r name topts fopts; do
        ip route flush cache 2>/dev/null
        ip -6 route flush cache 2>/dev/null
        rm -f "$work/go" "$work/ready"
        mkfifo "$work/go"
        # The tool waits on a pipe until the forger is ready: the blind one
        # guesses source ports around the one the process id gives.
        # shellcheck disable=SC2086
        bash -c 'read -r _ < "$0"; exec "$@"' "$work/go" "$tool" -n $topts --json="$work/$name.json" "$dest" \
            > "$work/$name.out" 2> "$work/$name.err" &
        tpid=$!
        if [ -n "$fopts" ]; then
            ident=$(((tpid & 0xffff) | 0x8000))
            lo=$((ident > 32768 ? ident - 1 : ident)) hi=$((ident < 65535 ? ident + 1 : ident))
            # shellcheck disable=SC2086
            ip netns exec "$router_ns" python3 "$forger" ${fopts//@SPORT@/$lo-$hi} \
                --to "$src" --dest "$dest" --victim "$src" --ready "$work/ready" > "$work/$name.forge" 2>&1 &
            fpid=$!
            for _ in $(seq 200); do [ -s "$work/ready" ] && break; sleep 0.05; done
        fi
        echo go > "$work/go"
        wait "$tpid"
        echo $? > "$work/$name.status"
        tpid=""
        if [ -n "$fpid" ]; then
            kill -TERM "$fpid" 2>/dev/null
            wait "$fpid"
            fpid=""
        fi
    done < "$work/cases.$fam"
    exit 0
fi

# ---- outer part ------------------------------------------------------------
source "$(dirname "$0")/lib.sh"
need_lab
need_netns dscp
need_cmd python3 mkfifo ip6tables
SELF="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
FORGER="$SOURCE_DIR/lab/forge.py"
LINKS="20mbit/1ms/1500 5mbit/2ms/1500"
RATES=(20000 5000)   # kbit/s
DELAYS=(1 2)         # ms, one way

# Cases: NAME|TOOL OPTIONS|FORGER ARGUMENTS (@SPORT@: the guessed source
# ports). The first of each mode is its control, without the forger.
DEFAULT="-q 5 -Q 8 -i 51 -w 2"
ADAPTIVE="--adaptive --precision 20 --budget 20 -i 51 -w 2"
BLIND="blind --kinds te,unreach,fragment,mtu --rate 3000 --sport @SPORT@"
cases() {  # FAMILY
    local fam=$1 m="" sizes
    [ "$fam" = 6 ] && m="-m 1280"
    # The adaptive run's sizes: 64 bytes on by 32 up to the MTU.
    sizes=$(seq -s, 64 32 "$([ "$fam" = 6 ] && echo 1280 || echo 1500)")
    cat <<EOF
default|$DEFAULT $m|
default-fragment|$DEFAULT $m|onpath --kinds fragment
default-mtu|$DEFAULT $m|onpath --kinds mtu
default-unreach|$DEFAULT $m|onpath --kinds unreach
default-blind|$DEFAULT $m|$BLIND --ids 1-1 --size 100
adaptive|$ADAPTIVE $m|
adaptive-onpath|$ADAPTIVE $m|onpath --kinds fragment,mtu,unreach
adaptive-blind|$ADAPTIVE $m|$BLIND --ports 1 --ids 1-100 --size $sizes
EOF
    # Fragmentation needed for every probe with an MTU below IPv4's least.
    [ "$fam" = 4 ] && echo "default-mtu40|$DEFAULT|onpath --kinds mtu --mtu 40"
}

# summary JSON: "status hops reached_address ignored forger_named loss bw1 d1 bw2 d2"
# from one destination's JSON document (loss: the largest of the links' loss
# ratios; bandwidth in kbit/s, delay in ms; "none" for what it lacks).
summary() {
    python3 - "$1" <<'EOF' 2>/dev/null || echo "none none none none none none none none none none"
import json, sys
try:
    d = json.load(open(sys.argv[1]))
except Exception:
    print("none " * 10)
    sys.exit(0)
hops = d.get("hops") or []
last = hops[-1] if hops else {}
named = any(a in json.dumps(hops) for a in ("198.18.99.9", "2001:2:0:99::9"))
losses = [(h.get("link") or {}).get("loss_ratio") for h in hops]
out = [d.get("run", {}).get("exit_status", "none"), len(hops),
       last.get("address") if last.get("reached") else "none",
       d.get("ignored_answers", "none"), "yes" if named else "no",
       max(x for x in losses if x is not None) if any(x is not None for x in losses) else "none"]
for k in (0, 1):
    link = (hops[k].get("link") or {}) if k < len(hops) else {}
    bw, delay = link.get("bandwidth_bps"), link.get("delay_s")
    out += ["%.1f" % (bw / 1000) if bw else "none", "%.4f" % (delay * 1000) if delay is not None else "none"]
print(" ".join(str(x) for x in out))
EOF
}

details() {
    printf '%s\n' "stdout:" "$(cat "$WORK/$case.out" 2>/dev/null)" "stderr (last lines):" \
        "$(tr '\r' '\n' 2>/dev/null < "$WORK/$case.err" | tail -n 4 | cut -c 1-200)" \
        "forger: $(tr '\n' ' ' 2>/dev/null < "$WORK/$case.forge")" "lab:" "$(tail -n 4 "$WORK/lab.err")"
}

# family_case FAMILY: one lab, every case of the family in turn, then the checks.
family_case() {
    local fam=$1 dest
    cases "$fam" > "$WORK/cases.$fam"
    rm -f "$WORK"/*.{out,err,json,status,forge}
    bash "$LAB" "$LINKS" -- bash -c 'printf "%s %s\n" "$LAB_DEST" "$LAB_DEST6" > "$0/dests"; exec bash "$@"' \
        "$WORK" "$SELF" --inner "$WORK" "$TERVALIN" "$FORGER" "$fam" > "$WORK/lab.out" 2> "$WORK/lab.err"
    echo "lab exit status $?" >> "$WORK/lab.err"
    read -r d4 d6 < "$WORK/dests" 2>/dev/null
    dest=$d4
    [ "$fam" = 6 ] && dest=$d6
    while IFS='|' read -r case _ fopts; do
        local label="IPv$fam $case" status hops reached ignored named loss bw1 d1 bw2 d2 ok sent
        read -r _ hops reached ignored named loss bw1 d1 bw2 d2 <<< "$(summary "$WORK/$case.json")"
        status=$(cat "$WORK/$case.status" 2>/dev/null)
        ok=1
        [ "$status" = 0 ] && grep -q '^2 hops, rtt ' "$WORK/$case.out" || ok=0
        [ "$hops" = 2 ] && [ "$reached" = "${dest:-?}" ] || ok=0
        report "$label: status 0, the destination reached after 2 hops" $ok \
            "status ${status:-none}, $hops hops in the JSON, reached ${reached}" "$(details)"
        ok=1
        for k in 1 2; do
            local bw=$bw1 d=$d1
            [ $k = 2 ] && bw=$bw2 d=$d2
            awk -v b="$bw" -v t="${RATES[$((k - 1))]}" -v d="$d" -v td="${DELAYS[$((k - 1))]}" -v bb="$BW_BOUND" \
                -v db="$DELAY_BOUND_MS" 'BEGIN { exit !(b != "none" && d != "none" &&
                    b > (1 - bb) * t && b < (1 + bb) * t && d > td - db && d < td + db) }' || ok=0
            link_error "$label: link $k" "$bw" "${RATES[$((k - 1))]}" "$( [ "$d" = none ] && echo 0 || echo "$d")" \
                "${DELAYS[$((k - 1))]}"
        done
        # The path loses nothing: a forged answer that stands in for a probe's
        # own makes the probe read as dropped.
        awk -v l="$loss" 'BEGIN { exit !(l != "none" && l <= 0.05) }' || ok=0
        report "$label: both links near their truth, no loss" $ok \
            "link 1: $bw1 kbit/s $d1 ms, link 2: $bw2 kbit/s $d2 ms (want ${RATES[*]} kbit/s, ${DELAYS[*]} ms)" \
            "largest loss ratio $loss (want at most 0.05)" "$(details)"
        [ -n "$fopts" ] || continue
        # The forger was at work, and the tool says how much of it it ignored.
        sent=$(sed -n 's/^sent \([0-9]*\) in.*/\1/p' "$WORK/$case.forge" 2>/dev/null)
        ok=1
        [ "${sent:-0}" -ge 10 ] || ok=0
        [[ "$ignored" =~ ^[0-9]+$ ]] && [ "$ignored" -gt 0 ] || ok=0
        report "$label: the forger sent ${sent:-none}, the tool ignored some (ignored_answers: $ignored)" $ok \
            "$(details)"
        # A blind forgery can still meet the default run's probes, whose wire
        # format stays as it is: only the adaptive run's carry what cannot
        # be guessed.
        [ "$case" = default-blind ] && continue
        ok=1
        [ "$named" = no ] && ! grep -Eq '198\.18\.99\.9|2001:2:0:99::9' "$WORK/$case.out" || ok=0
        report "$label: no hop of the report names the forger" $ok "$(details)"
    done < "$WORK/cases.$fam"
}
for fam in 4 6; do
    with_late_retry family_case "$fam"
done

finish

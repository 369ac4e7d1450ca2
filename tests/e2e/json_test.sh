#!/usr/bin/env bash
# The JSON report on emulated paths: a chain of three links, a silent router,
# a multipath hop, a destination that answers host unreachable, and a run
# interrupted by SIGINT. Each run writes its document with --json=FILE beside
# the text report; the document must validate against
# docs/tervalin.schema.json, agree with the text report of the same run hop
# by hop and in the summary, and read the lab's truth. The chain is run once
# more with --json alone: standard output must then be the document alone.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

need_lab
need_cmd python3 jq env
python3 -c 'import jsonschema' 2>/dev/null || skip "needs python3-jsonschema (scripts/deps.sh)"
SCHEMA="$SOURCE_DIR/docs/tervalin.schema.json"

# run_lab NAME LAB_OPTIONS LINKS TOOL_OPTIONS...: runs the tool numerically
# across the path with --json=NAME.json; leaves NAME.out, .err, .status,
# .json and .hops in $WORK.
run_lab() {
    local name=$1 labopts=$2 links=$3
    shift 3
    # shellcheck disable=SC2086,SC2016
    bash "$LAB" $labopts "$links" -- bash -c '
        dir=$0; name=$1; tool=$2; shift 3
        printf "%s\n" "$LAB_HOPS" > "$dir/$name.hops"
        "$tool" -n --json="$dir/$name.json" "$@" "$LAB_DEST" > "$dir/$name.out" 2> "$dir/$name.err"
        echo $? > "$dir/$name.status"' "$WORK" "$name" "$TERVALIN" -- "$@" \
        > "$WORK/$name.lab.out" 2> "$WORK/$name.lab.err"
    echo "lab exit status $?" >> "$WORK/$name.lab.err"
}

details() {
    printf '%s\n' "stdout:" "$(cat "$WORK/$1.out" 2>/dev/null)" "stderr (last 400 bytes):" \
        "$(tail -c 400 "$WORK/$1.err" 2>/dev/null | tr '\r' '\n' | tail -n 4)" \
        "lab:" "$(tail -n 5 "$WORK/$1.lab.err" 2>/dev/null)"
}

# The checks every document gets, in Python: the schema, the exit status, and
# agreement with the text report. Each hop of the document stands in the
# text in order, as a star line or as a link line and its host line (with
# -n); the link line's figures are the document's to the digits it prints;
# other routers' lines and their counts, the summary line and the MTU line
# match too. With --rates, --delays and --hops, the lab's truth as well.
# Prints one "ok NAME" or "FAIL NAME: DETAIL" line per check.
cat > "$WORK/check.py" <<'EOF'
import argparse, json, re, sys
import jsonschema

ap = argparse.ArgumentParser()
ap.add_argument("schema"); ap.add_argument("doc"); ap.add_argument("text"); ap.add_argument("status", type=int)
ap.add_argument("--hops", default=""); ap.add_argument("--rates", default=""); ap.add_argument("--delays", default="")
# The truth within these bounds: check() passes lib.sh's for gross faults.
ap.add_argument("--bw-tol", type=float); ap.add_argument("--delay-tol", type=float)
a = ap.parse_args()

def say(name, ok, detail=""):
    print(("ok " if ok else "FAIL ") + name + ("" if ok or not detail else ": " + detail))

try:
    doc = json.load(open(a.doc))
except Exception as e:
    say("the document reads as JSON", False, str(e)); sys.exit(0)
errors = list(jsonschema.Draft202012Validator(json.load(open(a.schema))).iter_errors(doc))
say("the document validates against the schema", not errors, "; ".join(e.message for e in errors[:3]))
say("the document has the run's exit status", doc["run"]["exit_status"] == a.status,
    f'{doc["run"]["exit_status"]} != {a.status}')
lines = open(a.text).read().split("\n")

UNITS = {"b/s": 1, "Kb/s": 1e3, "Mb/s": 1e6, "us": 1e-6, "ms": 1e-3, "sec": 1}

def near(printed, value):
    """Whether value (SI) is what a printed figure such as "2.0 Mb/s" or "500 us" shows, to its last digit."""
    if printed.startswith("??"):
        return value is None
    if value is None:
        return False
    num, unit = printed.split()
    digits = len(num.split(".")[1]) if "." in num else 0
    # Rounded to the last digit; Kb/s figures are rounded up by up to one.
    return abs(value / UNITS[unit] - float(num)) <= 10 ** -digits * (1.01 if unit == "Kb/s" else 0.6)

FIG = r"(\?\? b/s|[0-9.]+ [KM]?b/s)"
TIME = r"([0-9.]+ (?:us|ms|sec))"
at = 0
def find(pred):
    global at
    for i in range(at, len(lines)):
        if pred(lines[i]):
            at = i + 1
            return lines[i]
    return None

for h in doc["hops"]:
    t = h["ttl"]
    name = f"hop {t}"
    if h["link"] is None:
        got = find(lambda l: l == f"{t:2d}  *" or (h["reference"] and l.startswith(f"{t:2d}")))
        say(f"{name}: a star line, no figures", h["reference"] or (got is not None and not h["measured"]), str(got))
        continue
    host = f"{t:2d}{'?' if h['other_addresses'] else ' '}{h['address']}"
    got = find(lambda l: l == host)
    if got is None:
        say(f"{name}: its host line {host!r}", False, "not found in order"); continue
    link_line = lines[at - 2]
    m = re.match(r"^ \|  +" + FIG + r"(?: \[[^]]*\])?,   " + TIME + r"(?: \[[^]]*\])? \(" + TIME + r"\)(.*)$", link_line)
    if not m:
        say(f"{name}: its link line", False, link_line); continue
    L = h["link"]
    rest = m.group(4)
    checks = [("bandwidth", near(m.group(1), L["bandwidth_bps"])),
              ("delay", near(m.group(2), L["delay_s"])),
              ("rtt", near(m.group(3), L["rtt_largest_s"])),
              ("span", (f"spans {L['links']} links" in rest) == (L["links"] > 1)),
              ("loss", (re.search(r",  (\d+)% dropped", rest) or [None, None])[1] ==
                       (str(int(L["loss_ratio"] * 100 + 1e-9)) if L["loss_ratio"] and L["loss_ratio"] > 0.01 else None))]
    bad = [c for c, ok in checks if not ok]
    say(f"{name}: the link line shows the document's figures", not bad, f"{bad} in {link_line!r} vs {L}")
    arrows = [l for l in lines[:at - 2] if l.startswith(" " * 24 + "-> ")]
    for o in h["other_addresses"]:
        want = " " * 24 + f"-> {o['address']} ({o['answers']})       "
        say(f"{name}: other router {o['address']} with its count", want in arrows, str(arrows))

s = doc["summary"]
sl = [l for l in lines if re.match(r"^(partial: )?\d+ hops, rtt ", l)]
if s["hops"] is None:
    say("no summary line, none in the document", not sl or sl == ["partial: no hop measured"], str(sl))
else:
    m = re.match(r"^(partial: )?(\d+) hops, rtt " + TIME + r" \(" + TIME + r"\), bottleneck +" + FIG + r", pipe (-?\d+) bytes$",
                 sl[-1] if sl else "")
    ok = bool(m) and (bool(m.group(1)) == s["partial"] and int(m.group(2)) == s["hops"] and near(m.group(3), s["rtt_s"])
                      and near(m.group(4), s["rtt_largest_s"]) and near(m.group(5), s["bottleneck_bandwidth_bps"])
                      and int(m.group(6)) == (s["pipe_bytes"] or 0))
    say("the summary line shows the document's summary", ok, f"{sl} vs {s}")

mtu = doc["mtu"]
if mtu is not None and mtu["finished"]:
    if mtu["found"]:
        want = f" mtu limited to {mtu['size_bytes']} bytes at " + {"local": "local host", "unknown": "??"}.get(
            mtu["limited_at"], (mtu["router"] or {}).get("address") or "")
    else:
        want = f" can't find path mtu - using {mtu['size_bytes']} bytes."
    say("the MTU line shows the document's search", want in lines, want)

# The lab's truth.
if a.hops:
    want = a.hops.split()
    got = [h["address"] for h in doc["hops"] if h["measured"]]
    say("the measured hops are the lab's", got == want, f"{got} vs {want}")
if a.rates:
    links = [h for h in doc["hops"] if h["link"]]
    rates = [float(r) * 1e3 for r in a.rates.split()]
    delays = [float(d) * 1e-3 for d in a.delays.split()]
    for h in links:
        k = h["ttl"] - 1
        span = range(k - h["link"]["links"] + 1, k + 1)
        # A line over several links: their times per byte and delays add up.
        rate = 1 / sum(1 / rates[i] for i in span)
        delay = sum(delays[i] for i in span)
        bw = h["link"]["bandwidth_bps"]
        ok = bw is not None and abs(bw - rate) <= a.bw_tol * rate and abs(h["link"]["delay_s"] - delay) <= a.delay_tol
        say(f"hop {h['ttl']}: the link reads the lab's {rate / 1e3:g} kbit/s and {delay * 1e3:g} ms", ok,
            f"{bw} bit/s, {h['link']['delay_s']} s")
EOF

# check NAME [CHECK.PY OPTIONS...]: the common checks of one run, as reports.
check() {
    local name=$1 line
    shift
    while IFS= read -r line; do
        case $line in
        "ok "*) report "$name: ${line#ok }" 1 ;;
        "FAIL "*) report "$name: ${line#FAIL }" 0 "$(details "$name")" ;;
        *) report "$name: checker output" 0 "$line" ;;
        esac
    done < <(python3 "$WORK/check.py" "$SCHEMA" "$WORK/$name.json" "$WORK/$name.out" \
        "$(cat "$WORK/$name.status" 2>/dev/null || echo -1)" \
        --bw-tol "$BW_BOUND" --delay-tol "$(awk -v d="$DELAY_BOUND_MS" 'BEGIN { print d / 1000 }')" "$@" 2>&1)
}

# q NAME FILTER: jq over the run's document.
q() { jq -c "$2" "$WORK/$1.json" 2>/dev/null; }

LINKS3="20mbit/1ms/1500 5mbit/2ms/1500 10mbit/0.5ms/1500"

# ---- 1. a chain of three links, and the same with --json alone -------------
chain_case() {
    run_lab chain "" "$LINKS3" -q 4 -Q 8 -i 51 -w 2
    check chain --hops "$(cat "$WORK/chain.hops" 2>/dev/null)" --rates "20000 5000 10000" --delays "1 2 0.5"
    report "chain: status 0, destination reached, no error" \
        "$([ "$(cat "$WORK/chain.status" 2>/dev/null)" = 0 ] &&
            [ "$(q chain '[.summary.reached, .error, .summary.bottleneck_hop, (.hops | length)]')" = '[true,null,2,3]' ] &&
            echo 1)" "$(details chain)"
}
with_late_retry chain_case

# shellcheck disable=SC2016
bash "$LAB" "$LINKS3" -- bash -c '"$1" -n --json -q 2 -Q 4 -i 51 -w 2 -m 1500 "$LAB_DEST" > "$0/alone.json" 2> "$0/alone.err"
    echo $? > "$0/alone.status"' "$WORK" "$TERVALIN" > "$WORK/alone.lab.out" 2> "$WORK/alone.lab.err"
ok=$(python3 "$SOURCE_DIR/tests/json_schema_check.py" "$SCHEMA" "$WORK/alone.json" > /dev/null 2>&1 &&
    [ "$(cat "$WORK/alone.status" 2>/dev/null)" = 0 ] &&
    [ "$(jq -c '[.run.mode, .summary.reached, .mtu, (.hops | length)]' "$WORK/alone.json")" = '["default",true,null,3]' ] &&
    echo 1)
report "--json alone: standard output is one valid document of the run" "$ok" \
    "$(head -c 600 "$WORK/alone.json" 2>/dev/null)" "$(tail -n 3 "$WORK/alone.lab.err")"

# ---- 2. a silent router ----------------------------------------------------
# 4 probes at each of 4 sizes (2 a size read hop 3's line over two links at
# +71 % and +0.94 ms in one run beside scripts/busy-load), each of the silent
# hop's 16 costing a wait of 2 s: the bandwidth within 30 %, which still tells
# a line over both links (3.33 Mbit/s, 2.5 ms) from one over the last alone.
silent_case() {
    run_lab silent "--silent 2" "$LINKS3" -q 4 -Q 4 -i 51 -w 2 -m 1500
    check silent --rates "20000 5000 10000" --delays "1 2 0.5" --bw-tol 0.3
    report "silent: hop 2 unanswered without figures, hop 3's link spans 2 links" \
        "$([ "$(q silent '[.hops[1] | .answered, .measured, .address, .link]')" = '[false,false,null,null]' ] &&
            [ "$(q silent '.hops[2].link.links')" = 2 ] && echo 1)" "$(details silent)"
}
with_late_retry silent_case

# ---- 3. equal-cost multipath at hop 2 --------------------------------------
run_lab ecmp "--ecmp 2" "20mbit/1ms/1500 20mbit/1ms/1500 20mbit/1ms/1500" -q 2 -Q 4 -i 51 -w 2 -m 1500
check ecmp
first=$(q ecmp '.hops[1].address' | tr -d '"')
others=$(q ecmp '[.hops[1].other_addresses[].address] | join(" ")' | tr -d '"')
ok=1
[[ $first =~ ^198\.1[89]\.2\.2$ ]] || ok=0
[[ $others =~ ^198\.1[89]\.2\.2$ ]] && [ "$others" != "$first" ] || ok=0
[ "$(q ecmp '.hops[1] | .probes_sent == .answers_from_address + (.other_addresses | map(.answers) | add)')" = true ] ||
    ok=0
report "ecmp: hop 2 named by its first router, the other listed with its count" $ok \
    "first $first, others $others" "$(details ecmp)"

# ---- 4. a destination that answers host unreachable ------------------------
run_lab unreach "--unreach" "20mbit/1ms/1500 5mbit/2ms/1500" -q 2 -Q 4 -i 51 -w 2 -l 3
check unreach
report "unreach: status 0, not reached, no summary, the search found no MTU" \
    "$([ "$(cat "$WORK/unreach.status" 2>/dev/null)" = 0 ] &&
        [ "$(q unreach '[.summary.reached, .summary.hops, .error, .mtu.found, .mtu.size_bytes]')" = '[false,null,null,false,1500]' ] &&
        [ "$(q unreach '[.hops[] | .measured] | .[1:] | all(. == false)')" = true ] && echo 1)" "$(details unreach)"

# ---- 5. an interrupted run -------------------------------------------------
# As in interrupt_test.sh: signal_in_hop2.sh sends SIGINT 0.4 s into hop 2,
# which takes 32 probes 150 ms apart, once it has made sure the tool is there.
# shellcheck disable=SC2016
CASE='bash "$HELPER" INT "$DIR/int" -- "$TOOL" -n --json="$DIR/int.json" -q 4 -Q 8 -i 150 -w 2 -m 1500 "$LAB_DEST"'
HELPER="$SOURCE_DIR/tests/e2e/signal_in_hop2.sh" TOOL=$TERVALIN DIR=$WORK \
    bash "$LAB" "$LINKS3" -- bash -c "$CASE" > "$WORK/int.lab.out" 2> "$WORK/int.lab.err"
check int
report "interrupted: status 130, the error and the partial summary of hop 1" \
    "$([ "$(cat "$WORK/int.status" 2>/dev/null)" = 130 ] &&
        [ "$(q int '[.error.status, .error.message, .summary.partial, .summary.hops, .summary.signal, .summary.interrupted_at_hop, (.hops | length)]')" = '[130,"tervalin: interrupted at hop 2",true,1,"SIGINT",2,1]' ] &&
        echo 1)" "where: $(cat "$WORK/int.where" 2>/dev/null || echo "in hop 2, as intended")" "$(details int)"

finish

#!/usr/bin/env bash
# Several destinations side by side, on the lab's tree (lab.sh --fork): a
# trunk of two links from the source to r2, then three branches, each to a
# destination of its own. Every link has its own figures, so that a link read
# on the wrong branch, or a trunk figure taken from the wrong path, misses its
# truth. All runs in one lab, one after another:
#   1. --targets (a comment line, a blank line, the three destinations and a
#      name the lab's resolver fails at once): status 2 and the count on
#      standard error; the unknown host said; each destination's report, hop
#      by hop, the trunk's hops marked "(shared by 3 paths)" and no other;
#      the trunk's link lines the same in the three reports (measured once);
#      every link near its truth; the closing table, a row a destination in
#      the order given, the unknown one not measured;
#   2. the same list with --json: one document a line, each valid against
#      the published schema, shared_paths 3 on the trunk's hops and absent
#      elsewhere, the failed destination with its error;
#   3. fewer probes than three separate runs: the UDP probes leaving the
#      source, counted by a firewall rule, against the sum of three runs of
#      one destination each with --adaptive (the per-path " adaptive: N
#      probes" lines count a shared hop on every path, so they are not used);
#   4. SIGINT in the middle of the first of two destinations (--parallel 1):
#      status 130, its partial report, the second "not started".
# Accuracy bounds are lib.sh's, for gross faults; the runs settle links to
# 20 % (--precision 20) to stay short, which changes no figure's accuracy,
# only how many rounds a link gets.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
need_lab
need_netns iptables
need_cmd env python3 split

# The tree. A path's links are the trunk's and then its branch's; links are
# numbered from the source outward, the trunk's first, then each branch's in
# turn, and the node after link L answers from 198.18.L.2 (lab/README.md).
TRUNK="20mbit/0.5ms/1500 10mbit/2ms/1500"
FORKS=("5mbit/1ms/1500 3mbit/0.5ms/1500" "8mbit/3ms/1500 2mbit/1.5ms/1500" "6mbit/2ms/1500")
UNKNOWN=nowhere.invalid
PRECISION=20
# Probes at which the interrupt is sent: within the rounds of the first
# destination (its discovery and first round end at 12 probes), well before
# it could be done (at least 9 rounds of 3 sizes at each of its 4 hops).
SIGNAL_AT=40
FIRST_DONE_AT=108
# The run of several destinations must send at most this share of what the
# three separate runs sent: with every hop probed alike, it probes 7 hops
# where they probe 11 (the trunk's 2 hops three times over), a share near
# 0.65 (0.65 to 0.75 seen: a link may want a few rounds more in one run
# than in another); probing the shared hops again for each path makes it
# about 1.
MANY_SHARE=0.9

kbit() { awk -v r="${1%%/*}" 'BEGIN { u = r ~ /gbit$/ ? 1e6 : r ~ /mbit$/ ? 1e3 : 1; sub(/[a-z]+$/, "", r); print r * u }'; }
ms() { awk -v d="$(cut -d/ -f2 <<< "$1")" 'BEGIN { u = d ~ /us$/ ? 1e-3 : d ~ /ms$/ ? 1 : 1e3; sub(/[a-z]+$/, "", d); print d * u }'; }

# Per path b (0, 1, 2): DEST[b], WALK[b] (the addresses answering at hops 1,
# 2, ...), RATES_OF[b] (kbit/s) and DELAYS_OF[b] (ms, one way) of its links,
# BOTTLENECK[b] (the hop after its slowest link).
read -r -a trunk <<< "$TRUNK"
NTRUNK=${#trunk[@]}
declare -a DEST WALK RATES_OF DELAYS_OF BOTTLENECK
L=$NTRUNK
for b in "${!FORKS[@]}"; do
    read -r -a items <<< "$TRUNK ${FORKS[$b]}"
    WALK[b]="" RATES_OF[b]="" DELAYS_OF[b]=""
    for i in "${!items[@]}"; do
        if [ "$i" -lt "$NTRUNK" ]; then a=198.18.$((i + 1)).2; else L=$((L + 1)) a=198.18.$L.2; fi
        WALK[b]+="${WALK[b]:+ }$a"
        RATES_OF[b]+="${RATES_OF[b]:+ }$(kbit "${items[$i]}")"
        DELAYS_OF[b]+="${DELAYS_OF[b]:+ }$(ms "${items[$i]}")"
    done
    DEST[b]=$a
    BOTTLENECK[b]=$(tr ' ' '\n' <<< "${RATES_OF[b]}" | awk 'NR == 1 || $1 < m { m = $1; h = NR } END { print h }')
done
SRC_ADDR=198.18.1.1

# The runs, in the source namespace: each run's stdout, stderr, status and
# the probes that left for the lab's addresses (a firewall rule that counts
# UDP towards 198.18.0.0/15: not the resolver's query to 127.0.0.1) in
# $WORK/NAME.{out,err,status,sent}.
cat > "$WORK/runs.sh" <<'EOF'
dir=$1 tool=$2 precision=$3 unknown=$4 signal_at=$5
read -r d1 d2 d3 <<< "$LAB_DESTS"
printf '# the branches of the lab, then a name that no one knows\n%s\n\n  %s\n%s   # the last branch\n%s\n' \
    "$d1" "$d2" "$d3" "$unknown" > "$dir/targets"
iptables -w -I OUTPUT -p udp -d 198.18.0.0/15 -m comment --comment probes
sent() { iptables -w -L OUTPUT -v -x -n | awk '/probes/ { print $1; exit }'; }
run() {
    local name=$1
    shift
    iptables -w -Z OUTPUT
    timeout -k 5 90 "$tool" "$@" > "$dir/$name.out" 2> "$dir/$name.err"
    echo $? > "$dir/$name.status"
    sent > "$dir/$name.sent"
}
run many -n -m 1500 --precision "$precision" --targets "$dir/targets"
run json -n -m 1500 --precision "$precision" --targets "$dir/targets" --json
run single1 -n -m 1500 --precision "$precision" --adaptive "$d1"
run single2 -n -m 1500 --precision "$precision" --adaptive "$d2"
run single3 -n -m 1500 --precision "$precision" --adaptive "$d3"

# SIGINT once signal_at probes have left (a background job of a script
# starts with SIGINT ignored: env gives it back its default).
iptables -w -Z OUTPUT
env --default-signal=INT "$tool" -n -m 1500 --adaptive --parallel 1 "$d1" "$d2" > "$dir/int.out" 2> "$dir/int.err" &
pid=$!
n=0
for _ in $(seq 1500); do
    n=$(sent)
    [ "${n:-0}" -ge "$signal_at" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
done
echo "${n:-0}" > "$dir/int.sent"
kill -INT "$pid" 2>/dev/null
wait "$pid"
echo $? > "$dir/int.status"
EOF

# details NAME: a run's outputs and the lab's last words, for a failure.
details() {
    printf '%s\n' "$1: status $(cat "$WORK/$1.status" 2>/dev/null), probes $(cat "$WORK/$1.sent" 2>/dev/null)" \
        "stdout:" "$(cat "$WORK/$1.out" 2>/dev/null)" "stderr:" "$(tail -n 5 "$WORK/$1.err" 2>/dev/null)" \
        "lab:" "$(tail -n 5 "$WORK/lab.err" 2>/dev/null)"
}

# report_of FILE DEST: DEST's report in FILE, from its header line to its
# closing adaptive line.
report_of() {
    awk -v h="tervalin to $2 (" 'index($0, h) == 1 { on = 1 } on { print } on && /^ adaptive: [0-9]+ probes in / { exit }' "$1"
}

# The text report of one destination of run "many", path b: hop by hop, its
# marks, its links near their truth. Leaves its trunk's link lines in
# TRUNK_LINES[b].
declare -a TRUNK_LINES
host_re='^ *([0-9]+)[ ?]([0-9a-f.:]+)(  \(shared by ([0-9]+) paths\))?$'
link_re='^ \|\ +([0-9.]+)\ ([KMG]b/s)\ \[([0-9.]+),\ ([0-9.?]+)\],\ +(-?[0-9.]+)\ (ms|us)\ \[(-?[0-9.]+),\ (-?[0-9.]+)\]'
check_path_report() {
    local b=$1 d=${DEST[$1]} text hosts="" marks="" want_hosts="0 $SRC_ADDR" want_marks="" links=0 ok line
    local -a walk rates delays
    read -r -a walk <<< "${WALK[$b]}"
    read -r -a rates <<< "${RATES_OF[$b]}"
    read -r -a delays <<< "${DELAYS_OF[$b]}"
    for i in "${!walk[@]}"; do
        want_hosts+=", $((i + 1)) ${walk[$i]}"
        [ "$i" -lt "$NTRUNK" ] && want_marks+="${want_marks:+, }$((i + 1)): 3"
    done
    text=$(report_of "$WORK/many.out" "$d")
    TRUNK_LINES[b]=""
    local got="" acc=1
    while IFS= read -r line; do
        if [[ "$line" =~ $host_re ]]; then
            hosts+="${hosts:+, }${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
            [ -n "${BASH_REMATCH[4]}" ] && marks+="${marks:+, }${BASH_REMATCH[1]}: ${BASH_REMATCH[4]}"
        elif [[ "$line" =~ $link_re ]]; then
            local rate=${BASH_REMATCH[1]} delay=${BASH_REMATCH[5]} k=$links
            case ${BASH_REMATCH[2]} in Gb/s) rate=$(awk -v v="$rate" 'BEGIN { print v * 1e6 }') ;;
                Mb/s) rate=$(awk -v v="$rate" 'BEGIN { print v * 1e3 }') ;; esac
            [ "${BASH_REMATCH[6]}" = us ] && delay=$(awk -v v="$delay" 'BEGIN { print v / 1000 }')
            [ "$k" -lt "$NTRUNK" ] && TRUNK_LINES[b]+="$line"$'\n'
            links=$((links + 1))
            if [ "$k" -lt "${#rates[@]}" ]; then
                got+=" link $links: $rate kbit/s, $delay ms (truth ${rates[$k]}, ${delays[$k]});"
                awk -v r="$rate" -v t="${rates[$k]}" -v d="$delay" -v td="${delays[$k]}" -v b="$BW_BOUND" \
                    -v db="$DELAY_BOUND_MS" 'BEGIN { exit !(r > (1 - b) * t && r < (1 + b) * t && d > td - db && d < td + db) }' ||
                    acc=0
                link_error "path to $d: link $links" "$rate" "${rates[$k]}" "$delay" "${delays[$k]}"
            fi
        elif [[ "$line" == *"|"* ]]; then
            got+=" unreadable: $line;"
            acc=0
        fi
    done <<< "$text"
    ok=1
    [ "$hosts" = "$want_hosts" ] && [ "$links" = "${#walk[@]}" ] || ok=0
    grep -Eq "^${#walk[@]} hops, rtt .*, bottleneck .*, pipe [0-9]+ bytes\$" <<< "$text" || ok=0
    report "targets: the report to $d, hop by hop (${#walk[@]} hops, a link line each)" $ok \
        "hosts: $hosts" "want:  $want_hosts" "link lines: $links" "$(details many)"
    report "targets: the report to $d marks the trunk's hops shared by 3 paths, and no other" \
        "$([ -n "$text" ] && [ "$marks" = "$want_marks" ] && echo 1)" "marks: ${marks:-none}" "want:  $want_marks"
    [ "$links" = "${#walk[@]}" ] || acc=0
    report "targets: every link to $d near its truth" $acc "$got" "$(details many)"
}

# The table of a run: its rows as "DEST|HOPS|BOTTLENECK_HOP|ENDED" lines.
row_re='^ ([^ ]+) +([0-9]+|-)  ([0-9.]+ [KMG]?b/s at hop ([0-9]+)|-) +([0-9.]+ (s|ms|us)|-)  (.*)$'
table_rows() {
    local line
    sed -n '/^destinations: /,$p' "$1" | tail -n +3 | while IFS= read -r line; do
        if [[ "$line" =~ $row_re ]]; then
            echo "${BASH_REMATCH[1]}|${BASH_REMATCH[2]}|${BASH_REMATCH[4]:--}|${BASH_REMATCH[7]}"
        else
            echo "unreadable: $line"
        fi
    done
}

# The adaptive line's account of a report: " adaptive: N probes in T; WHY".
ended_of() { sed -n 's/^ adaptive: [0-9]* probes in [^;]*; //p' <<< "$1" | tail -n 1; }

# The documents of the --json run, judged in Python; prints "GROUP problem"
# lines: lines (one JSON document a line), paths (hop by hop to each
# destination, each given once), shared (shared_paths), trunk (the trunk's
# links the same in every document), error (the unknown destination's).
json_problems() {
    local args=() b
    for b in "${!DEST[@]}"; do args+=("${DEST[$b]}=${WALK[$b]// /,}"); done
    python3 - "$WORK/json.out" "$UNKNOWN" "$NTRUNK" "${args[@]}" <<'EOF'
import json, sys
path, unknown, ntrunk = sys.argv[1], sys.argv[2], int(sys.argv[3])
walks = dict((a.split("=")[0], a.split("=")[1].split(",")) for a in sys.argv[4:])
with open(path, encoding="utf-8") as f:
    lines = f.read().split("\n")
if lines[-1] == "":
    lines.pop()
else:
    print("lines: the last document ends without a newline")
docs = []
for i, line in enumerate(lines, 1):
    try:
        doc = json.loads(line)
    except ValueError as e:
        print(f"lines: line {i} is not one JSON document ({e}): {line[:80]}")
        continue
    if isinstance(doc, dict):
        docs.append(doc)
    else:
        print(f"lines: line {i} is not an object")
want = list(walks) + [unknown]
if len(lines) != len(want):
    print(f"lines: {len(lines)} lines, want {len(want)}")
given = [d.get("destination", {}).get("given") for d in docs]
if sorted(given) != sorted(want):
    print(f"paths: destinations given {given}, want each of {want} once")
trunk = {}
for d in docs:
    g = d.get("destination", {}).get("given")
    hops = [h for h in d.get("hops", []) if h.get("ttl", 0) >= 1]
    if g == unknown:
        err = d.get("error") or {}
        if "unknown host " + unknown not in (err.get("message") or "") or not err.get("status"):
            print(f"error: {g}: error {d.get('error')}")
        if d["run"]["exit_status"] == 0 or hops:
            print(f"error: {g}: exit status {d['run']['exit_status']}, {len(hops)} hops")
        continue
    if g not in walks:
        continue
    addrs = [h.get("address") for h in hops]
    if addrs != walks[g] or d.get("error") is not None or d["run"]["exit_status"] != 0 \
            or not d["summary"]["reached"] or not all(h.get("link") for h in hops):
        print(f"paths: {g}: hops {addrs}, want {walks[g]}; error {d.get('error')}, "
              f"reached {d['summary']['reached']}, links on {sum(1 for h in hops if h.get('link'))} hops")
    marks = [h.get("shared_paths") for h in hops]
    want_marks = [3 if i < ntrunk else None for i in range(len(walks[g]))]
    if marks != want_marks:
        print(f"shared: {g}: shared_paths by hop {marks}, want {want_marks}")
    for h in hops[:ntrunk]:
        link = h.get("link") or {}
        trunk.setdefault(h["ttl"], set()).add((link.get("bandwidth_bps"), link.get("delay_s")))
for ttl, figures in sorted(trunk.items()):
    if len(figures) != 1:
        print(f"trunk: hop {ttl}: the documents differ: {sorted(figures, key=str)}")
EOF
}

tree_case() {
    local b ok rows want_rows probes_many probes_json probes_singles
    local -a walk
    rm -f "$WORK"/*.out "$WORK"/*.err "$WORK"/*.status "$WORK"/*.sent "$WORK"/doc.*
    local -a forkargs=()
    for b in "${!FORKS[@]}"; do forkargs+=(--fork "${FORKS[$b]}"); done
    bash "$LAB" "${forkargs[@]}" "$TRUNK" -- bash "$WORK/runs.sh" "$WORK" "$TERVALIN" "$PRECISION" "$UNKNOWN" \
        "$SIGNAL_AT" > "$WORK/lab.out" 2> "$WORK/lab.err"

    # 1. The list, in text.
    report "targets: status 2, the count of destinations not measured on stderr" \
        "$([ "$(cat "$WORK/many.status" 2>/dev/null)" = 2 ] &&
            grep -qx "tervalin: 1 of 4 destinations could not be measured" "$WORK/many.err" && echo 1)" "$(details many)"
    # Said where one destination's run says it: on standard output with the
    # text report, on standard error with --json alone.
    report "targets: the unknown host said, and no report for it" \
        "$(grep -Eq ": unknown host ${UNKNOWN//./\\.}\$" "$WORK/many.out" &&
            ! grep -q "^tervalin to $UNKNOWN" "$WORK/many.out" && echo 1)" "$(details many)"
    for b in "${!DEST[@]}"; do check_path_report "$b"; done
    ok=1
    for b in "${!DEST[@]}"; do
        [ "$(grep -c . <<< "${TRUNK_LINES[$b]}")" = "$NTRUNK" ] && [ "${TRUNK_LINES[$b]}" = "${TRUNK_LINES[0]}" ] || ok=0
    done
    report "targets: the trunk's link lines the same in the three reports (measured once)" $ok \
        "$(for b in "${!DEST[@]}"; do printf '%s:\n%s' "${DEST[$b]}" "${TRUNK_LINES[$b]}"; done)"
    # The table: a row a destination in the order given, each measured one
    # with its report's hops, bottleneck hop and adaptive account.
    want_rows=""
    for b in "${!DEST[@]}"; do
        read -r -a walk <<< "${WALK[$b]}"
        want_rows+="${DEST[$b]}|${#walk[@]}|${BOTTLENECK[$b]}|$(ended_of "$(report_of "$WORK/many.out" "${DEST[$b]}")")"$'\n'
    done
    want_rows+="$UNKNOWN|-|-|unknown host $UNKNOWN"
    rows=$(table_rows "$WORK/many.out")
    report "targets: the table, a row a destination in the order given, the unknown one not measured" \
        "$(grep -qx "destinations: 4, measured 3, partial 0, not measured 1" "$WORK/many.out" &&
            [ "$rows" = "$want_rows" ] && echo 1)" "rows:" "$rows" "want:" "$want_rows" "$(details many)"

    # 2. The same list, with --json.
    report "json: status 2, the count and the unknown host on stderr, no text report" \
        "$([ "$(cat "$WORK/json.status" 2>/dev/null)" = 2 ] &&
            grep -qx "tervalin: 1 of 4 destinations could not be measured" "$WORK/json.err" &&
            grep -Eq ": unknown host ${UNKNOWN//./\\.}\$" "$WORK/json.err" &&
            ! grep -q '^destinations: ' "$WORK/json.out" && echo 1)" "$(details json)"
    local problems group
    # A checker that broke off (a document without a field it reads) says
    # so under "lines".
    problems=$(json_problems 2>&1) || problems=$(sed 's/^/lines: /' <<< "$problems")
    for group in "lines:one JSON document a line, one a destination" \
        "paths:each destination once, its hops in order to it, with their links" \
        "shared:shared_paths 3 on the trunk's hops, absent elsewhere" \
        "trunk:the trunk's links the same in every document" \
        "error:the unknown destination's document carries its error"; do
        report "json: ${group#*:}" "$(grep -q "^${group%%:*}: " <<< "$problems" || echo 1)" \
            "$(grep "^${group%%:*}: " <<< "$problems")" "$(details json)"
    done
    if grep -q . "$WORK/json.out" 2>/dev/null; then
        split -l 1 -d -a 2 --additional-suffix=.json "$WORK/json.out" "$WORK/doc."
        local check rc
        check=$(python3 "$SOURCE_DIR/tests/json_schema_check.py" "$SOURCE_DIR/docs/tervalin.schema.json" "$WORK"/doc.*.json 2>&1)
        rc=$?
        if [ "$rc" = 77 ]; then
            echo "skip json: every document valid against the schema ($check)"
        else
            report "json: every document valid against the schema" "$([ "$rc" = 0 ] && echo 1)" "$check"
        fi
    else
        report "json: every document valid against the schema" 0 "no documents" "$(details json)"
    fi

    # 3. The probes: the side-by-side runs against three separate ones.
    ok=1
    probes_singles=0
    for b in 1 2 3; do
        [ "$(cat "$WORK/single$b.status" 2>/dev/null)" = 0 ] || ok=0
        probes_singles=$((probes_singles + $(cat "$WORK/single$b.sent" 2>/dev/null || echo 0)))
    done
    report "separate runs: each of the three measured" $ok "$(details single1)" "$(details single2)" "$(details single3)"
    probes_many=$(cat "$WORK/many.sent" 2>/dev/null)
    probes_json=$(cat "$WORK/json.sent" 2>/dev/null)
    echo "     probes: side by side $probes_many (text), $probes_json (json); three separate runs $probes_singles"
    noise "probes: side by side $probes_many and $probes_json, separate $probes_singles"
    report "probes: side by side at most $MANY_SHARE of the separate runs' $probes_singles (the shared hops probed once)" \
        "$(awk -v m="${probes_many:-0}" -v j="${probes_json:-0}" -v s="$probes_singles" -v r="$MANY_SHARE" \
            'BEGIN { print (m > 0 && j > 0 && s > 0 && m <= r * s && j <= r * s) ? 1 : 0 }')" \
        "side by side: $probes_many (text), $probes_json (json)"

    # 4. The interrupt.
    local sent status text
    sent=$(cat "$WORK/int.sent" 2>/dev/null)
    status=$(cat "$WORK/int.status" 2>/dev/null)
    report "interrupted: signalled within the first destination's rounds, status 130" \
        "$([ "${sent:-0}" -ge "$SIGNAL_AT" ] && [ "${sent:-0}" -lt "$FIRST_DONE_AT" ] && [ "$status" = 130 ] &&
            grep -qx 'tervalin: interrupted' "$WORK/int.err" && echo 1)" "$(details int)"
    read -r -a walk <<< "${WALK[0]}"
    text=$(report_of "$WORK/int.out" "${DEST[0]}")
    ok=1
    [ "$(grep -c '^ |  .*\[[0-9.]*, [0-9.?]*\],  .*\[-\{0,1\}[0-9.]*, -\{0,1\}[0-9.]*\] (.*),  unsettled: interrupted$' \
        <<< "$text")" = "${#walk[@]}" ] || ok=0
    grep -Eq "^partial: ${#walk[@]} hops, rtt .*, bottleneck .*, pipe [0-9]+ bytes\$" <<< "$text" || ok=0
    grep -Eq "^ adaptive: [0-9]+ probes in .*; interrupted; ${#walk[@]} unsettled\$" <<< "$text" || ok=0
    ! grep -q "^tervalin to ${DEST[1]} " "$WORK/int.out" || ok=0
    report "interrupted: the first destination's partial report, every link unsettled, none of the second" $ok "$(details int)"
    # (The partial figures' bottleneck may lie at any hop.)
    want_rows="${DEST[0]}|${#walk[@]}|N|interrupted; ${#walk[@]} unsettled"$'\n'"${DEST[1]}|-|-|not started"
    rows=$(table_rows "$WORK/int.out")
    report "interrupted: the table, the first partial, the second not started" \
        "$(grep -qx "destinations: 2, measured 0, partial 1, not measured 1" "$WORK/int.out" &&
            [ "$(sed '1s/^\([^|]*|[^|]*|\)[0-9][0-9]*|/\1N|/' <<< "$rows")" = "$want_rows" ] && echo 1)" \
        "rows:" "$rows" "want:" "$want_rows" "$(details int)"
}
with_late_retry tree_case
finish

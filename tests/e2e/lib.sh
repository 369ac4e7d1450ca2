# Shared by the end-to-end tests (sourced): where things are, a work folder
# removed on exit, namespaces of the test's own removed on exit, and the count
# of passed and failed checks; need.sh's checks of what the machine offers.
source "$(dirname "${BASH_SOURCE[0]}")/need.sh"
: "${TERVALIN:?path of the tervalin binary}"
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
LAB="$SOURCE_DIR/lab/lab.sh"
if [ -z "${LINKEMU:-}" ] && [ -n "${BUILD_DIR:-}" ] && [ -x "$BUILD_DIR/lab/tervalin-linkemu" ]; then
    export LINKEMU="$BUILD_DIR/lab/tervalin-linkemu"
fi

WORK=$(mktemp -d)
chmod 755 "$WORK"
E2E_NAMESPACES=()

e2e_cleanup() {
    if declare -F test_cleanup >/dev/null; then test_cleanup; fi
    local ns
    for ns in "${E2E_NAMESPACES[@]}"; do
        ip netns del "$ns" 2>/dev/null
        rm -rf "/etc/netns/$ns"
    done
    rm -rf "$WORK"
}
trap e2e_cleanup EXIT
trap 'exit 130' INT TERM

passes=0
fails=0

# Accuracy in these tests is a check for gross faults, not a measure of how
# well the tool reads a link: that is the benchmark's (bench/README.md), on a
# lab that its gate has found punctual. A link's bandwidth must lie within
# BW_BOUND of the truth and its one-way delay within DELAY_BOUND_MS. The
# faults they must catch, planted by hand and seen to fail these tests:
#   - a reply's bytes left out of a sample: every link reads 25 to 27 % slow
#     on these paths (an answer is capped at 576 bytes, so the samples' sizes
#     spread over three quarters of the range) and its delay up to 150 us
#     long: the reason the bandwidth bound is 15 % and not looser;
#   - hops not differenced: the links behind the first read as the path so
#     far, their delays 1 ms or more long and the third link's rate 70 % low;
#   - a round trip not halved (links read from the report): the delay
#     doubled, 0.5 ms or more;
#   - a lost probe counted as a sample (a time of 0 or of the wait).
# A busy machine moves a link far less: see the worst figures that
# scripts/test.sh prints at its end from E2E_NOISE_LOG, and the README.
BW_BOUND=0.15
DELAY_BOUND_MS=0.3

# Every lab of a test appends its emulators' count of late releases to this
# file as it ends (lab/lab.sh): the evidence that a failed check met a late
# lab rather than a fault.
export LINKEMU_LATE="$WORK/late"

# lab_lateness: "N releases more than T us late, the worst W us" over the labs
# since the file was last cleared, or nothing when they were punctual.
lab_lateness() {
    awk '{ n += $1; if ($2 > w) w = $2; t = $3 }
        END { if (n > 0) printf "%d releases more than %d us late, the worst %d us", n, t, w }' \
        "$LINKEMU_LATE" 2>/dev/null
}

# with_late_retry COMMAND...: runs COMMAND (a function that builds its labs
# and reports its checks) once. When one of its checks failed and its labs
# released packets late, says so, voids that attempt's checks and runs it
# once more; on a punctual lab a failure stands at once.
with_late_retry() {
    local p0=$passes f0=$fails late
    rm -f "$LINKEMU_LATE"
    "$@"
    late=$(lab_lateness)
    noise "lab $1: ${late:-punctual}"
    [ "$fails" -gt "$f0" ] || return 0
    if [ -z "$late" ]; then
        echo "     (the lab was punctual: the failure stands)"
        return 0
    fi
    echo "LATE the lab was late ($late): the $((fails - f0)) failed check(s) above are void; once more"
    passes=$p0 fails=$f0
    rm -f "$LINKEMU_LATE"
    "$@"
    late=$(lab_lateness)
    noise "lab $1, once more: ${late:-punctual}"
}

# noise TEXT: with E2E_NOISE_LOG set (scripts/test.sh sets it), TEXT goes
# there after the test's name: what the load did to the lab and the links.
noise() {
    [ -z "${E2E_NOISE_LOG:-}" ] || echo "$(basename "$0" .sh) $*" >> "$E2E_NOISE_LOG"
}

# report NAME OK [DETAIL...]: counts a check; OK is 1 when it held.
report() {
    local name=$1 ok=$2
    shift 2
    if [ "$ok" = 1 ]; then
        passes=$((passes + 1))
        echo "ok   $name"
    else
        fails=$((fails + 1))
        echo "FAIL $name"
        [ $# -gt 0 ] && printf '     %s\n' "$@"
        noise "FAIL $name: ${1:-}"
    fi
    return 0
}

# link_error LABEL BW WANT_BW DELAY_MS WANT_DELAY_MS: one "error" line, the
# measured link's distance from its truth (kept in the log: the noise that the
# bounds above must stay well clear of).
link_error() {
    local line
    line=$(awk -v l="$1" -v b="$2" -v wb="$3" -v d="$4" -v wd="$5" 'BEGIN {
        if (b == "none") { printf "error %s: none", l; exit }
        printf "error %s: %+.1f %% %+.0f us", l, (b - wb) / wb * 100, (d - wd) * 1000 }')
    echo "     $line"
    noise "$line"
}

# finish: the closing line, and the test's status.
finish() {
    echo "$passes passed, $fails failed"
    [ "$fails" = 0 ]
}

# isolated_ns NAME: a namespace with only its loopback up, whose name service
# (its own hosts file, no nameserver) never leaves the machine; removed on exit.
isolated_ns() {
    local ns=$1
    E2E_NAMESPACES+=("$ns")
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    mkdir -p "/etc/netns/$ns"
    printf '127.0.0.1 localhost\n' > "/etc/netns/$ns/hosts"
    printf 'options attempts:1 timeout:1\n' > "/etc/netns/$ns/resolv.conf"
}

# check_links LABEL TRACE: each hop's bandwidth and one-way delay, from its
# fitted line in the trace file (type 5 records), against the configured RATES
# (kbit/s) and DELAYS (ms, one way), within BW_BOUND and DELAY_BOUND_MS. Leaves
# "hop bandwidth delay" lines in $estimates, prints each link's error (the
# load's noise, for the record), and the caller defines details() for the
# failure report.
check_links() {
    local label=$1 trace=$2 tol_bw=$BW_BOUND tol_delay=$DELAY_BOUND_MS
    local n=${#RATES[@]} k line bw delay want_bw want_delay ok
    estimates=$(awk -v n="$n" '$2 == 5 { if (!($1 in s1)) { s1[$1] = $3; v1[$1] = $4 } s2[$1] = $3; v2[$1] = $4 }
        END { for (h = 1; h <= n; h++) { if (!(h in s1) || s2[h] == s1[h]) { print h, "none"; continue }
              sl = (v2[h] - v1[h]) / (s2[h] - s1[h]); off = v1[h] - sl * s1[h]
              printf "%d %.6f %.6f\n", h, 8 / sl, off / 2 } }' "$trace" 2>/dev/null)
    for k in $(seq 1 "$n"); do
        line=$(awk -v h="$k" '$1 == h' <<< "$estimates")
        read -r _ bw delay <<< "$line"
        want_bw=${RATES[$((k - 1))]}
        want_delay=${DELAYS[$((k - 1))]}
        ok=$(awk -v bw="${bw:-none}" -v d="${delay:-0}" -v wb="$want_bw" -v wd="$want_delay" \
                 -v tb="$tol_bw" -v td="$tol_delay" 'BEGIN {
            if (bw == "none") { print 0; exit }
            eb = (bw - wb) / wb; ed = d - wd
            print ((eb < 0 ? -eb : eb) <= tb && (ed < 0 ? -ed : ed) <= td) ? 1 : 0 }')
        report "$label: link $k reads ${want_bw} kbit/s and ${want_delay} ms" "$ok" \
            "measured: ${bw:-?} kbit/s, ${delay:-?} ms one way" "$(details)"
        link_error "$label: link $k" "${bw:-none}" "$want_bw" "${delay:-0}" "$want_delay"
    done
}

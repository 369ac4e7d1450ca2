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
    fi
    return 0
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

# check_links LABEL TRACE BW_TOLERANCE DELAY_TOLERANCE_MS: each hop's bandwidth
# and one-way delay, from its fitted line in the trace file (type 5 records),
# against the configured RATES (kbit/s) and DELAYS (ms, one way), within a
# relative and an absolute tolerance. Leaves "hop bandwidth delay" lines in
# $estimates; the caller defines details() for the failure report.
check_links() {
    local label=$1 trace=$2 tol_bw=$3 tol_delay=$4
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
    done
}

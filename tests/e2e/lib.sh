# Shared by the end-to-end tests (sourced): where things are, a work folder
# removed on exit, namespaces of the test's own removed on exit, and the count
# of passed and failed checks.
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

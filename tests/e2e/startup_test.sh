#!/usr/bin/env bash
# Start-up seen from outside: exit statuses, the order of failures, the header
# line and the privilege given up, run in a namespace of our own that has no
# route anywhere (nothing leaves it, and name lookups stay inside).
set -uo pipefail
source "$(dirname "$0")/lib.sh"
need_netns
need_cmd setpriv

NS="tvstart$$"
isolated_ns "$NS"
printf '198.18.0.9 far.lab.test far\n' >> "/etc/netns/$NS/hosts"

BIN="$WORK/tervalin"
cp "$TERVALIN" "$BIN"
chmod 755 "$BIN"

# check NAME WANT_STATUS WANT_STDOUT WANT_STDERR -- COMMAND...
# WANT_* are exact texts; "*" accepts anything.
check() {
    local name=$1 want_status=$2 want_out=$3 want_err=$4
    shift 5
    local out err status
    out=$(ip netns exec "$NS" "$@" 2>"$WORK/err" </dev/null)
    status=$?
    err=$(cat "$WORK/err")
    local ok=1
    [ "$status" = "$want_status" ] || ok=0
    [ "$want_out" = "*" ] || [ "$out" = "$want_out" ] || ok=0
    [ "$want_err" = "*" ] || [ "$err" = "$want_err" ] || ok=0
    report "$name" $ok "status $status (want $want_status)" "stdout: $out" "want:   $want_out" \
        "stderr: $err" "want:   $want_err"
}

NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all)
# A raw socket refused for want of privilege: the system's line, then what to do.
NO_PRIVILEGE="tervalin: icmp socket: Operation not permitted
tervalin: raw sockets need root or the capability CAP_NET_RAW: run it as root,
tervalin: or give the binary the capability, as root: setcap cap_net_raw+ep /path/to/tervalin,
tervalin: or install the tervalin package, which does that"

check "no privilege: status 5 before any output" 5 "" "$NO_PRIVILEGE" -- \
    "${NOBODY[@]}" "$BIN" 198.18.0.9
check "--version needs neither privilege nor a host" 0 "*" "" -- "${NOBODY[@]}" "$BIN" --version
check "--help goes to standard output" 0 "*" "" -- "${NOBODY[@]}" "$BIN" --help -q 0
check "an unknown long option is refused" 1 "" "tervalin: unknown option --bogus" -- \
    "${NOBODY[@]}" "$BIN" 198.18.0.9 --bogus
check "a bad option comes before an unknown host" 1 "" "nprobes must be >0" -- \
    "$BIN" -q 0 no-such-host.invalid
check "unknown host on standard output with the invocation name" 1 "$BIN: unknown host no-such-host.invalid" "" -- \
    "$BIN" no-such-host.invalid
check "an unknown host comes before a socket failure" 1 "$BIN: unknown host no-such-host.invalid" "" -- \
    "${NOBODY[@]}" "$BIN" no-such-host.invalid
check "the all-ones address is not numeric" 1 "$BIN: unknown host 255.255.255.255" "" -- \
    "$BIN" 255.255.255.255
check "a source name is refused after the sockets opened" 1 "tervalin: unknown host far.lab.test" "" -- \
    "$BIN" -s far.lab.test 198.18.0.9
check "without privilege the socket failure comes before a bad source" 5 "" "$NO_PRIVILEGE" -- \
    "${NOBODY[@]}" "$BIN" -s far.lab.test 198.18.0.9
check "an all-ones source is refused" 1 "tervalin: unknown host 255.255.255.255" "" -- \
    "$BIN" -s 255.255.255.255 198.18.0.9
check "unusable sizes are refused after the header" 1 "tervalin to 198.18.0.9 (198.18.0.9)" \
    "tervalin: size step must be at least 4 bytes" -- "$BIN" -m 1500 -Q -3 198.18.0.9
check "sizes beyond the buffer are refused" 1 "tervalin to 198.18.0.9 (198.18.0.9)" \
    "tervalin: probe sizes must not exceed 32768 bytes" -- "$BIN" -m 100 -Q 300 198.18.0.9
check "a largest size beyond the buffer is refused as an option" 1 "" \
    "probe sizes must not exceed 32768 bytes" -- "$BIN" -m 40000 198.18.0.9

# A run that cannot reach anything: every probe fails at the send, so every hop
# is a star line; no summary, status 0. Its source is an address of this
# host (on the loopback alone, so that nothing is routed anywhere still).
ip -n "$NS" addr add 198.18.0.1/32 dev lo
HEADER_RUN_OUT=$'tervalin to far.lab.test (198.18.0.9) from 198.18.0.1\n doing 1 probes at each of 2 sizes (64 to 192 by 128)\n 0 localhost\n 1  *\n 2  *'
check "header with source, size line, hop 0 as localhost, no summary" 0 "$HEADER_RUN_OUT" "*" -- \
    "$BIN" -n -m 100 -Q 2 -q 1 -l 2 -w 2 -s 198.18.0.1 far.lab.test

# The hop before the first reported one, when nothing answers it, is a star.
check "an unanswered hop before the first reported one" 0 \
    $'tervalin to 198.18.0.9 (198.18.0.9)\n doing 1 probes at each of 2 sizes (64 to 192 by 128)\n 2  *\n 3  *' "*" -- \
    "$BIN" -n -f 3 -l 3 -m 100 -Q 2 -q 1 -w 2 198.18.0.9

# A numeric operand too long for the name buffer is shown in dotted-decimal form.
LONG="$(printf '0%.0s' $(seq 1 70))306.022.0.9"
check "an overlong numeric operand" 1 "tervalin to 198.18.0.9 (198.18.0.9)" "*" -- \
    "$BIN" -m 1500 -Q -3 "$LONG"

# Privilege: a setuid-root install run by nobody creates the trace file as nobody,
# and a trace path nobody may not write is refused.
chown root:root "$BIN"
chmod 4755 "$BIN"
mkdir "$WORK/open" "$WORK/closed"
chmod 777 "$WORK/open"
chmod 755 "$WORK/closed"
check "setuid install: trace file created" 0 "*" "*" -- \
    setpriv --reuid=65534 --regid=65534 --clear-groups "$BIN" -n -m 100 -Q 2 -q 1 -l 2 -w 2 -D "$WORK/open/trace" 198.18.0.9
owner=$(stat -c %u "$WORK/open/trace" 2>/dev/null)
[ "$owner" = 65534 ] && ok=1 || ok=0
report "trace file owned by the real user" $ok "owner is '$owner', want 65534"
check "setuid install: unwritable trace path refused" 1 "*" "$WORK/closed/trace: Permission denied" -- \
    setpriv --reuid=65534 --regid=65534 --clear-groups "$BIN" -n -m 100 -Q 2 -q 1 -l 2 -w 2 -D "$WORK/closed/trace" 198.18.0.9

finish

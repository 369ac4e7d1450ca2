#!/usr/bin/env bash
# After its sockets are open, the running process holds no privilege: checked
# in /proc/PID/status while it waits for replies that never come (its probes
# leave on a link whose far end never answers), for a setuid-root install, a file-capability
# install, and a run as root. The destination's name is looked up only after
# privilege is given up: a hosts file that only root may read names nothing
# for a setuid-root install run by another user. Without the capability
# the run says what to do, and a run of several destinations stops once. A
# source (-s) is taken only when it is an address of this host: a foreign
# one is refused before anything leaves (tcpdump at the link's far end), for
# every install and for root.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
need_netns veth
need_cmd setpriv setcap tcpdump

NS="tvpriv$$"
PID=""
CAP=""
test_cleanup() {
    [ -n "$PID" ] && kill "$PID" 2>/dev/null
    [ -n "$CAP" ] && kill "$CAP" 2>/dev/null
}
isolated_ns "$NS"
# A link whose far end has no address: probes leave and nothing ever answers.
ip -n "$NS" link add v0 type veth peer name v1
ip -n "$NS" addr add 198.18.0.1/24 dev v0
ip -n "$NS" link set v0 up
ip -n "$NS" link set v1 up
ip -n "$NS" neigh add 198.18.0.9 lladdr 02:00:00:00:00:09 dev v0 nud permanent
ip -n "$NS" addr add 2001:2::1/64 dev v0 nodad
ip -n "$NS" neigh add 2001:2::9 lladdr 02:00:00:00:00:09 dev v0 nud permanent
printf '198.18.0.9 silent.lab.example\n2001:2::9 silent6.lab.example\n' >> "/etc/netns/$NS/hosts"
ok() { report "$1" 1; }
bad() { report "$1" 0; }

# inspect NAME WANT_UID DESTINATION BINARY [RUNNER...]: starts the binary, waits
# until it is probing, and checks its ids and capability sets.
inspect() {
    local name=$1 want_uid=$2 dest=$3 bin=$4
    shift 4
    ip netns exec "$NS" "$@" "$bin" -n -m 100 -Q 2 -q 1 -l 2 -w 5 "$dest" >"$WORK/out" 2>&1 &
    PID=$!
    local i
    for i in $(seq 1 50); do
        grep -q 'doing 1 probes' "$WORK/out" 2>/dev/null && break
        sleep 0.1
    done
    local status
    status=$(cat "/proc/$PID/status" 2>/dev/null)
    kill "$PID" 2>/dev/null
    wait "$PID" 2>/dev/null
    PID=""
    if [ -z "$status" ]; then
        bad "$name: process gone before it could be inspected: $(cat "$WORK/out")"
        return
    fi
    local uids caps
    uids=$(awk '/^Uid:/ {print $2, $3, $4, $5}' <<<"$status")
    caps=$(awk '/^Cap(Inh|Prm|Eff|Amb):/ {printf "%s%s ", $1, $2}' <<<"$status")
    if [ "$uids" = "$want_uid $want_uid $want_uid $want_uid" ]; then ok "$name: user ids $uids"
    else bad "$name: user ids are '$uids', want all $want_uid"; fi
    if [ "$caps" = "CapInh:0000000000000000 CapPrm:0000000000000000 CapEff:0000000000000000 CapAmb:0000000000000000 " ]; then
        ok "$name: no capabilities"
    else bad "$name: capabilities left: $caps"; fi
}

cp "$TERVALIN" "$WORK/suid"
chown root:root "$WORK/suid"
chmod 4755 "$WORK/suid"
inspect "setuid-root install run by nobody" 65534 silent.lab.example "$WORK/suid" setpriv --reuid=65534 --regid=65534 --clear-groups

cp "$TERVALIN" "$WORK/fcap"
chmod 755 "$WORK/fcap"
setcap cap_net_raw+ep "$WORK/fcap"
inspect "capability install run by nobody" 65534 198.18.0.9 "$WORK/fcap" setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all

inspect "run as root" 0 198.18.0.9 "$TERVALIN"

# The same over IPv6: both families' sockets are opened before the drop.
inspect "IPv6: setuid-root install run by nobody" 65534 silent6.lab.example "$WORK/suid" setpriv --reuid=65534 --regid=65534 --clear-groups
inspect "IPv6: capability install run by nobody" 65534 2001:2::9 "$WORK/fcap" setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all

# Without the capability the same install cannot open its sockets, whatever
# the family, and says what to do after the system's line.
ADVICE="tervalin: raw sockets need root or the capability CAP_NET_RAW: run it as root,
tervalin: or give the binary the capability, as root: setcap cap_net_raw+ep /path/to/tervalin,
tervalin: or install the tervalin package, which does that"
NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all)
SUID_NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups)
for dest in 198.18.0.9 2001:2::9; do
    sock="icmp socket"
    [ "$dest" = 2001:2::9 ] && sock="icmp6 socket"
    out=$(ip netns exec "$NS" "${NOBODY[@]}" "$TERVALIN" "$dest" 2>&1)
    st=$?
    [ "$st" = 5 ] && [ "$out" = "tervalin: $sock: Operation not permitted
$ADVICE" ] && ok "no capability, $dest: status 5 and what to do" ||
        bad "no capability, $dest: want status 5 and the advice, got $st: $out"
done

# Several destinations, a list or operands: the one cause stops the run once,
# before any lookup, with status 5 (not 2, a failure of each).
printf '198.18.0.9\n2001:2::9\nsilent.lab.example\n' > "$WORK/targets"
chmod 644 "$WORK/targets"
for how in "--targets $WORK/targets" "--adaptive 198.18.0.9 2001:2::9"; do
    # shellcheck disable=SC2086
    out=$(ip netns exec "$NS" "${NOBODY[@]}" "$TERVALIN" -n $how 2>&1)
    st=$?
    [ "$st" = 5 ] && [ "$out" = "tervalin: icmp socket: Operation not permitted
$ADVICE" ] && ok "no capability, ${how%% *}: one stop, status 5" ||
        bad "no capability, ${how%% *}: want status 5 and the message once, got $st: $out"
done

# Sources. The namespace lets no program bind to an address it does not have.
ip netns exec "$NS" sysctl -qw net.ipv4.ip_nonlocal_bind=0 net.ipv6.ip_nonlocal_bind=0
# watch NAME COMMAND...: runs COMMAND in the namespace for at most 4 s (then
# ends it by its pid) while tcpdump listens at the link's far end; its output
# in $out, its status in $st, the UDP datagrams that left in $WORK/NAME.seen.
watch() {
    local name=$1
    shift
    ip netns exec "$NS" tcpdump -i v1 -nn -U --immediate-mode -w - udp > "$WORK/$name.pcap" 2> "$WORK/$name.tcpdump" &
    CAP=$!
    for _ in $(seq 50); do grep -q "listening on" "$WORK/$name.tcpdump" 2>/dev/null && break; sleep 0.1; done
    ip netns exec "$NS" "$@" > "$WORK/$name.out" 2>&1 &
    PID=$!
    for _ in $(seq 40); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
    kill "$PID" 2>/dev/null
    wait "$PID"
    st=$?
    PID=""
    sleep 0.3
    kill -INT "$CAP"
    wait "$CAP"
    CAP=""
    out=$(cat "$WORK/$name.out")
    tcpdump -nn -r "$WORK/$name.pcap" 2>/dev/null > "$WORK/$name.seen"
}
RUN=(-n -m 100 -Q 2 -q 1 -l 2 -w 2)
k=0
# refused LABEL SRC DEST... -- COMMAND...: a foreign source is refused before
# anything leaves, with status 1.
refused() {
    local label=$1 src=$2 dest=()
    shift 2
    while [ "$1" != -- ]; do dest+=("$1"); shift; done
    shift
    k=$((k + 1))
    watch "foreign$k" "$@" "${RUN[@]}" -s "$src" "${dest[@]}"
    local want="tervalin: source $src is not an address of this host (Cannot assign requested address)"
    [ "$st" = 1 ] && [ "$out" = "$want" ] && [ ! -s "$WORK/foreign$k.seen" ] &&
        ok "$label, -s $src to ${dest[0]}: refused, status 1, nothing sent" ||
        bad "$label, -s $src to ${dest[0]}: want status 1, '$want' and nothing sent" "got $st: $out" \
            "sent: $(head -3 "$WORK/foreign$k.seen")"
}
# taken LABEL SRC DEST -- COMMAND...: an address of this host is taken, and
# the probes leave from it.
taken() {
    local label=$1 src=$2 to=$3
    shift 4
    k=$((k + 1))
    watch "local$k" "$@" "${RUN[@]}" -s "$src" "$to"
    local sent others
    sent=$(wc -l < "$WORK/local$k.seen")
    others=$(grep -vc " $src\." "$WORK/local$k.seen")
    grep -qx "tervalin to $to ($to) from $src" <<< "$out" && [ "$sent" -gt 0 ] && [ "$others" = 0 ] &&
        ok "$label, -s $src: taken, $sent probes from it" ||
        bad "$label, -s $src: want the header from it and probes from it alone" "got $st: $out" \
            "sent: $(head -3 "$WORK/local$k.seen")"
}
for src_dest in "198.18.77.7 198.18.0.9" "2001:2::77 2001:2::9" "198.18.77.7 --targets $WORK/targets"; do
    # shellcheck disable=SC2086
    set -- $src_dest
    refused "capability install run by nobody" "$@" -- "${NOBODY[@]}" "$WORK/fcap"
    refused "setuid-root install run by nobody" "$@" -- "${SUID_NOBODY[@]}" "$WORK/suid"
    refused "root" "$@" -- "$TERVALIN"
done
# The link's broadcast address binds, but names no host; nor does an
# address on the link that is not this host's even where every program may
# bind to such addresses.
refused "capability install run by nobody, broadcast" 198.18.0.255 198.18.0.9 -- "${NOBODY[@]}" "$WORK/fcap"
ip netns exec "$NS" sysctl -qw net.ipv4.ip_nonlocal_bind=1
refused "capability install run by nobody, non-local binds allowed" 198.18.0.77 198.18.0.9 -- "${NOBODY[@]}" "$WORK/fcap"
ip netns exec "$NS" sysctl -qw net.ipv4.ip_nonlocal_bind=0
taken "capability install run by nobody" 198.18.0.1 198.18.0.9 -- "${NOBODY[@]}" "$WORK/fcap"
taken "capability install run by nobody" 2001:2::1 2001:2::9 -- "${NOBODY[@]}" "$WORK/fcap"
taken "setuid-root install run by nobody" 198.18.0.1 198.18.0.9 -- "${SUID_NOBODY[@]}" "$WORK/suid"

# With the hosts file readable by root alone, the setuid-root install run by
# nobody cannot name the destination: the lookup runs as nobody. Root can.
# (Were the name found, the run would probe a silent link: bounded here.)
chmod 600 "/etc/netns/$NS/hosts"
out=$(timeout 10 ip netns exec "$NS" setpriv --reuid=65534 --regid=65534 --clear-groups \
      "$WORK/suid" -n -m 100 -Q 2 -q 1 -l 2 -w 2 silent.lab.example 2>&1)
st=$?
[ "$st" = 1 ] && [ "$out" = "$WORK/suid: unknown host silent.lab.example" ] &&
    ok "setuid-root install looks the name up as nobody ($out)" ||
    bad "setuid-root install with a root-only hosts file: want status 1 and unknown host, got $st: $out"
inspect "root reads the root-only hosts file" 0 silent.lab.example "$TERVALIN"
chmod 644 "/etc/netns/$NS/hosts"

finish

#!/usr/bin/env bash
# After its sockets are open, the running process holds no privilege: checked
# in /proc/PID/status while it waits for replies that never come (its probes
# leave on a link whose far end never answers), for a setuid-root install, a file-capability
# install, and a run as root. The destination's name is looked up only after
# privilege is given up: a hosts file that only root may read names nothing
# for a setuid-root install run by another user.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
need_netns veth
need_cmd setpriv setcap

NS="tvpriv$$"
PID=""
test_cleanup() { [ -n "$PID" ] && kill "$PID" 2>/dev/null; }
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
# the family.
for dest in 198.18.0.9 2001:2::9; do
    out=$(ip netns exec "$NS" setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all "$TERVALIN" "$dest" 2>&1)
    [ $? = 5 ] && ok "no capability, $dest: status 5 ($out)" || bad "no capability, $dest: want status 5, got: $out"
done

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

# What an end-to-end test needs of this machine (sourced; lib.sh sources it).
# A check that fails ends the test at once with status 77, which ctest reports
# as skipped, and one line that says why. Each costs a few milliseconds.

# skip REASON...: ends the test as skipped.
skip() {
    echo "SKIP: $*"
    exit 77
}

need_root() {
    [ "$(id -u)" = 0 ] || skip "needs root (network namespaces, raw sockets)"
}

# need_cmd COMMAND...: each command is installed.
need_cmd() {
    local c
    for c in "$@"; do
        command -v "$c" >/dev/null 2>&1 || skip "needs $c (scripts/deps.sh)"
    done
}

# need_netns [FEATURE...]: a network namespace can be made and, inside a
# throwaway one, each feature works:
#   veth      a veth pair
#   iptables  a filter rule
#   dscp      the iptables dscp match
#   lab       the lab's filter rules: raw and mangle tables, the NFQUEUE
#             target, the addrtype match (iptables-restore), and the same
#             with the icmp6 match in IPv6 (ip6tables-restore)
need_netns() {
    need_root
    need_cmd ip
    local ns="tvneed$$" why="" f
    ip netns del "$ns" 2>/dev/null  # left by an earlier process of this id
    ip netns del "$ns" 2>/dev/null  # left by an earlier process of this id
    ip netns add "$ns" 2>/dev/null || skip "needs network namespaces (ip netns add failed)"
    for f in "$@"; do
        case $f in
        veth)
            ip -n "$ns" link add tvneed0 type veth peer name tvneed1 2>/dev/null || why="needs veth links"
            ;;
        iptables)
            command -v iptables >/dev/null 2>&1 || { why="needs iptables (scripts/deps.sh)"; break; }
            ip netns exec "$ns" iptables -w -A OUTPUT -o lo -j ACCEPT 2>/dev/null ||
                why="needs working iptables rules in a namespace"
            ;;
        dscp)
            command -v iptables >/dev/null 2>&1 || { why="needs iptables (scripts/deps.sh)"; break; }
            ip netns exec "$ns" iptables -w -A INPUT -p icmp -m dscp --dscp 11 2>/dev/null ||
                why="needs the iptables dscp match"
            ;;
        lab)
            command -v iptables-restore >/dev/null 2>&1 || { why="needs iptables (scripts/deps.sh)"; break; }
            printf '*raw\n-A OUTPUT -o lo -p icmp -j ACCEPT\nCOMMIT\n*mangle\n%s\nCOMMIT\n' \
                "-A PREROUTING -i lo -m addrtype ! --dst-type LOCAL -j NFQUEUE --queue-num 0" |
                ip netns exec "$ns" iptables-restore -w 2>/dev/null ||
                why="needs the iptables raw and mangle tables, the addrtype match and the NFQUEUE target"
            [ -n "$why" ] && break
            command -v ip6tables-restore >/dev/null 2>&1 || { why="needs ip6tables (scripts/deps.sh)"; break; }
            printf '*raw\n%s\nCOMMIT\n*mangle\n%s\nCOMMIT\n' \
                "-A OUTPUT -o lo -p ipv6-icmp -m icmp6 --icmpv6-type neighbour-solicitation -j ACCEPT" \
                "-A PREROUTING -i lo -m addrtype ! --dst-type LOCAL -j NFQUEUE --queue-num 0" |
                ip netns exec "$ns" ip6tables-restore -w 2>/dev/null ||
                why="needs the ip6tables raw and mangle tables, the icmp6 and addrtype matches and the NFQUEUE target"
            ;;
        *)
            # A mistake in the test, never a reason to skip it.
            ip netns del "$ns" 2>/dev/null
            echo "need_netns: unknown feature $f" >&2
            exit 2
            ;;
        esac
        [ -z "$why" ] || break
    done
    ip netns del "$ns" 2>/dev/null
    [ -z "$why" ] || skip "$why"
}

# need_lab: what lab/lab.sh needs: namespaces with veth links and its filter
# rules, and the link emulator, built or buildable (libnetfilter-queue).
need_lab() {
    need_netns veth lab
    need_cmd sysctl timeout
    local emu=${LINKEMU:-${BUILD_DIR:-$SOURCE_DIR/build}/lab/tervalin-linkemu}
    [ -x "$emu" ] || [ -e /usr/include/libnetfilter_queue/libnetfilter_queue.h ] ||
        skip "needs the lab's link emulator (libnetfilter-queue; scripts/deps.sh)"
}

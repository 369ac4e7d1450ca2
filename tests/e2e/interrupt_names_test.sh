#!/usr/bin/env bash
# Interrupts while the name service is silent: the lab's source namespace
# gets a name server that never answers (silent_dns.py on 127.0.0.1:53, with
# a resolver time-out of 5 s and 2 attempts: a lookup that reaches it stalls
# for 10 s) and a hosts file that names only the destination. Cases:
#   lookup-INT, lookup-TERM: the signal comes while the destination's name is
#     looked up (its query seen by the server). The run ends with 130 or 143
#     and "tervalin: interrupted", well before the lookup would have, and the
#     --json file keeps its previous content (INT) or stays absent (TERM):
#     never emptied, nothing left beside it.
#   reverse: the signal comes while hop 1's reverse name is looked up after
#     its probes: the lookup is abandoned, the run ends at once with a whole
#     document, and nothing more is asked of the name server.
#   report: the adaptive mode, whose report names its hops, gets the signal
#     while it probes, and a second one 0.5 s later if it is still running:
#     it ends at once (no second signal needed), with a whole document
#     (hops unnamed), text lines whole, and no query after the first signal.
#   full-D, full-json, full-svg: a report file on /dev/full: status 1 and
#     "/dev/full: No space left on device".
# Every stalled lookup takes 10 s, so the bound of 3 s from the signal to
# the exit (the promise is a second) catches a run that waits for one, with
# seconds of slack for a busy machine either way.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

need_lab
need_cmd env python3 setpriv

BOUND_S=3

cat > "$WORK/inner.sh" <<'EOF'
set -u
# The name service of this namespace: the silent server, a hosts file that
# names only the destination (rewritten in place: ip netns exec bound these
# very files over /etc).
printf 'nameserver 127.0.0.1\noptions timeout:5 attempts:2\n' > "/etc/netns/$LAB_NS/resolv.conf"
printf '127.0.0.1 localhost\n%s dst\n' "$LAB_DEST" > "/etc/netns/$LAB_NS/hosts"
python3 "$DNS" 127.0.0.1 "$DIR/dns.log" &
dns=$!
PID=""
trap 'kill "$dns" 2>/dev/null; [ -z "$PID" ] || kill -9 "$PID" 2>/dev/null' EXIT
for ((i = 0; i < 100; i++)); do grep -q listening "$DIR/dns.log" 2>/dev/null && break; sleep 0.05; done

now() { date +%s.%N; }
# start NAME ARGS...: the tool in the background (SIGINT back to its
# default, which a background job of a script has ignored), its outputs in
# NAME.out and NAME.err.
start() {
    local name=$1
    shift
    env --default-signal=INT "$TOOL" "$@" > "$DIR/$name.out" 2> "$DIR/$name.err" &
    PID=$!
}
# alive: the tool has not ended (an ended one not yet waited for is a zombie).
alive() { [ -e "/proc/$PID/stat" ] && [ "$(awk '{ print $3 }' "/proc/$PID/stat" 2>/dev/null)" != Z ]; }
# until_seen FILE PATTERN: waits (up to 20 s) until FILE has a line matching
# PATTERN; false when the tool ended first or it never came.
until_seen() {
    local i
    for ((i = 0; i < 400; i++)); do
        grep -Eq "$2" "$1" 2>/dev/null && return 0
        alive || return 1
        sleep 0.05
    done
    return 1
}
# gone_within NAME MS: waits up to MS milliseconds for the tool to end,
# noting when it was seen gone in NAME.t2; false when it still runs.
gone_within() {
    local i
    for ((i = 0; i < $2 / 20; i++)); do
        alive || { now > "$DIR/$1.t2"; return 0; }
        sleep 0.02
    done
    return 1
}
# signal NAME SIG: sends SIG now, noting when in NAME.t1.
signal() {
    now > "$DIR/$1.t1"
    kill -s "$2" "$PID"
}
# ended NAME: waits for the tool; its status, and the time it was seen gone
# unless gone_within saw it first.
ended() {
    wait "$PID"
    echo $? > "$DIR/$1.status"
    PID=""  # reaped: its pid is no longer ours to signal
    [ -f "$DIR/$1.t2" ] || now > "$DIR/$1.t2"
}

for sig in INT TERM; do
    name=lookup-$sig
    rm -f "$DIR/$name.json"
    [ "$sig" = INT ] && printf 'previous\n' > "$DIR/$name.json"
    start "$name" -q 2 -m 1500 --json="$DIR/$name.json" "slow-$sig.lab.test"
    if until_seen "$DIR/dns.log" " slow-$sig\.lab\.test$"; then signal "$name" "$sig"; else echo "no query seen" > "$DIR/$name.where"; fi
    ended "$name"
done

name=reverse
start "$name" -q 1 -Q 2 -m 1500 -w 2 --json="$DIR/$name.json" "$LAB_DEST"
if until_seen "$DIR/dns.log" ' ([0-9]+\.){4}in-addr\.arpa$'; then signal "$name" INT; else echo "no reverse query seen" > "$DIR/$name.where"; fi
ended "$name"

name=report
printf 'previous\n' > "$DIR/$name.json"
start "$name" --adaptive -m 1500 --json="$DIR/$name.json" -D "$DIR/$name.trace" "$LAB_DEST"
if until_seen "$DIR/$name.out" '^ adaptive: one flow'; then
    sleep 0.5
    # Stopped while its report is read: the signal only while it probes.
    kill -STOP "$PID"
    if grep -q '^ adaptive: [0-9]* probes in' "$DIR/$name.out"; then
        echo "the run had ended its probing" > "$DIR/$name.where"
    else
        signal "$name" INT
    fi
    kill -CONT "$PID"
    if [ -f "$DIR/$name.t1" ] && ! gone_within "$name" 500; then
        echo second > "$DIR/$name.second"
        kill -INT "$PID"
    fi
else
    echo "the probing never began" > "$DIR/$name.where"
fi
ended "$name"

for f in D json svg; do
    case $f in
    D) opt=(-D /dev/full) ;;
    json) opt=(--json=/dev/full) ;;
    svg) opt=(--svg=/dev/full) ;;
    esac
    "$TOOL" -n -q 1 -Q 2 -m 1500 -w 2 "${opt[@]}" "$LAB_DEST" > "$DIR/full-$f.out" 2> "$DIR/full-$f.err"
    echo $? > "$DIR/full-$f.status"
done

# As an ordinary user, with a setuid-root copy: the files are that user's,
# and one the user may not write is not replaced.
cp "$TOOL" "$DIR/suid"
chown root:root "$DIR/suid"
chmod 4755 "$DIR/suid"
mkdir "$DIR/open"
chmod 777 "$DIR/open"
printf 'kept\n' > "$DIR/open/ro.json"
chown 65534:65534 "$DIR/open/ro.json"
chmod 444 "$DIR/open/ro.json"
as_nobody() { (umask 022 && setpriv --reuid=65534 --regid=65534 --clear-groups "$DIR/suid" -n -q 1 -Q 2 -m 1500 -w 2 "$@" "$LAB_DEST"); }
as_nobody --json="$DIR/open/ro.json" > "$DIR/nobody-ro.out" 2> "$DIR/nobody-ro.err"
echo $? > "$DIR/nobody-ro.status"
as_nobody --json="$DIR/open/new.json" -D "$DIR/open/new.trace" > "$DIR/nobody-new.out" 2> "$DIR/nobody-new.err"
echo $? > "$DIR/nobody-new.status"
EOF

DNS="$(cd "$(dirname "$0")" && pwd)/silent_dns.py" TOOL=$TERVALIN DIR=$WORK \
    bash "$LAB" "10mbit/1ms/1500 10mbit/1ms/1500" -- bash "$WORK/inner.sh" > "$WORK/lab.out" 2> "$WORK/lab.err"
echo "lab exit status $?" >> "$WORK/lab.err"

details() {
    local n=$1
    printf '%s\n' "where: $(cat "$WORK/$n.where" 2>/dev/null || echo as intended)" \
        "status: $(cat "$WORK/$n.status" 2>/dev/null)" "stdout (end): $(tail -n 3 "$WORK/$n.out" 2>/dev/null)" \
        "stderr (end): $(tail -n 3 "$WORK/$n.err" 2>/dev/null)" "name server: $(tail -n 4 "$WORK/dns.log" 2>/dev/null)" \
        "lab: $(tail -n 3 "$WORK/lab.err")"
}
# took NAME: seconds from the signal to the exit, or nothing.
took() {
    [ -f "$WORK/$1.t1" ] && [ -f "$WORK/$1.t2" ] || return
    awk -v a="$(cat "$WORK/$1.t1")" -v b="$(cat "$WORK/$1.t2")" 'BEGIN { printf "%.2f", b - a }'
}
in_time() { awk -v t="${1:-99}" -v b="$BOUND_S" 'BEGIN { exit !(t < b) }'; }
# queries_after NAME: the queries the name server got after NAME's signal.
queries_after() {
    awk -v t="$(cat "$WORK/$1.t1" 2>/dev/null || echo 0)" '$1 != "listening" && $1 > t { print $2 }' "$WORK/dns.log"
}
# whole_document FILE STATUS: the file is one JSON document of a run that
# ended with STATUS, interrupted.
whole_document() {
    python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
assert d["run"]["exit_status"] == int(sys.argv[2]), d["run"]["exit_status"]
assert d["error"]["message"].startswith("tervalin: interrupted"), d["error"]' "$1" "$2" 2>/dev/null && echo 1
}

for c in "lookup-INT 130" "lookup-TERM 143"; do
    read -r name want <<< "$c"
    t=$(took "$name")
    noise "$name: signal to exit ${t:-?} s"
    report "$name: status $want and the message" \
        "$([ "$(cat "$WORK/$name.status" 2>/dev/null)" = "$want" ] && [ "$(cat "$WORK/$name.err")" = "tervalin: interrupted" ] && echo 1)" \
        "$(details "$name")"
    report "$name: ended within $BOUND_S s of the signal, the lookup abandoned (took ${t:-?} s)" "$(in_time "$t" && echo 1)" \
        "$(details "$name")"
    if [ "$name" = lookup-INT ]; then
        ok=$([ "$(cat "$WORK/$name.json" 2>/dev/null)" = previous ] && echo 1)
        report "$name: the JSON file keeps its previous content" "$ok" "it holds: $(head -c 80 "$WORK/$name.json" 2>/dev/null | od -c | head -n 2)"
    else
        report "$name: no JSON file is made" "$([ ! -e "$WORK/$name.json" ] && echo 1)" "$(ls -la "$WORK")"
    fi
    left=$(cd "$WORK" && ls -a | grep "^\.$name\.json\." | head -n 3)
    report "$name: nothing is left beside it" "$([ -z "$left" ] && echo 1)" "left: $left"
done

name=reverse
t=$(took $name)
noise "$name: signal to exit ${t:-?} s"
report "$name: status 130, ended within $BOUND_S s of the signal (took ${t:-?} s)" \
    "$([ "$(cat "$WORK/$name.status" 2>/dev/null)" = 130 ] && in_time "$t" && echo 1)" "$(details $name)"
report "$name: a whole document" "$(whole_document "$WORK/$name.json" 130)" "$(head -c 300 "$WORK/$name.json" 2>/dev/null)"
after=$(queries_after $name)
report "$name: no lookup after the signal" "$([ -z "$after" ] && echo 1)" "asked: $after"
report "$name: hop 1 shown by its address" "$(grep -q '^ 1 198\.18\.1\.2 (198\.18\.1\.2)$' "$WORK/$name.out" && echo 1)" "$(details $name)"

name=report
t=$(took $name)
noise "$name: signal to exit ${t:-?} s"
report "$name: status 130, ended within $BOUND_S s of the signal (took ${t:-?} s), no second signal needed" \
    "$([ "$(cat "$WORK/$name.status" 2>/dev/null)" = 130 ] && in_time "$t" && [ ! -f "$WORK/$name.second" ] && echo 1)" \
    "second signal: $(cat "$WORK/$name.second" 2>/dev/null || echo none)" "$(details $name)"
report "$name: a whole document in place of the previous content" "$(whole_document "$WORK/$name.json" 130)" \
    "$(head -c 300 "$WORK/$name.json" 2>/dev/null)"
ok=$([ "$(tail -c 1 "$WORK/$name.out" | od -An -c | tr -d ' ')" = '\n' ] &&
    grep -q '^ adaptive: [0-9]* probes in .*interrupted' "$WORK/$name.out" && echo 1)
report "$name: the text report whole, its lines ended" "$ok" "$(details $name)"
after=$(queries_after $name)
report "$name: no lookup after the signal" "$([ -z "$after" ] && echo 1)" "asked: $after"
report "$name: the hops shown by their addresses" \
    "$(grep -q '^ 1 198\.18\.1\.2 (198\.18\.1\.2)' "$WORK/$name.out" && echo 1)" "$(details $name)"

for f in D json svg; do
    name=full-$f
    ok=$([ "$(cat "$WORK/$name.status" 2>/dev/null)" = 1 ] &&
        [ "$(tail -n 1 "$WORK/$name.err")" = "/dev/full: No space left on device" ] && echo 1)
    report "$name: status 1 and the reason" "$ok" "$(details "$name")"
done

name=nobody-ro
ok=$([ "$(cat "$WORK/$name.status" 2>/dev/null)" = 1 ] &&
    [ "$(cat "$WORK/$name.err")" = "$WORK/open/ro.json: Permission denied" ] &&
    [ "$(cat "$WORK/open/ro.json")" = kept ] && echo 1)
report "$name: a file the user may not write is refused and kept" "$ok" "$(details $name)"
name=nobody-new
made=$(stat -c '%u %a' "$WORK/open/new.json" "$WORK/open/new.trace" 2>/dev/null | tr '\n' ' ')
left=$(cd "$WORK/open" && ls -A | grep -v '^\(ro\.json\|new\.json\|new\.trace\)$')
ok=$([ "$(cat "$WORK/$name.status" 2>/dev/null)" = 0 ] && [ "$made" = "65534 644 65534 644 " ] && [ -z "$left" ] && echo 1)
report "$name: the user's new files, mode 644 under umask 022, nothing else left" "$ok" \
    "owner and mode: $made" "left: $left" "$(details $name)"

finish

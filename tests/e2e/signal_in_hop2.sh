#!/usr/bin/env bash
# signal_in_hop2.sh SIGNAL NAME -- TOOL ARGS...: runs TOOL ARGS with standard
# output to NAME.out and standard error to NAME.err, and sends it SIGNAL while
# it measures hop 2; its exit status goes to NAME.status. Used by the tests
# of interrupts, in the lab's source namespace.
#
# Hop 2 must take a few seconds (the caller's -q, -Q and -i). The signal is
# due 0.4 s after hop 1's host line, so that hop 2 has sent some probes. At
# that moment the tool is stopped (SIGSTOP) and its report read: only when
# hop 1's line is there and nothing of hop 2 is does it get the signal (and
# SIGCONT); otherwise NAME.where says where it was and it runs on with no
# signal, so that a test never passes or fails on a signal that landed
# elsewhere than it assumes.
set -u
sig=$1 name=$2
shift 3
# A background job of a script starts with SIGINT ignored, which the tool
# would keep: env puts it back to the default and execs, so that $! is the
# tool's own pid.
env --default-signal=INT "$@" > "$name.out" 2> "$name.err" &
pid=$!
rm -f "$name.where"
where="hop 1's host line never came"
for ((i = 0; i < 1200; i++)); do
    kill -0 "$pid" 2>/dev/null || { where="the tool ended before hop 2"; break; }
    if grep -q "^ 1 " "$name.out"; then
        sleep 0.4
        where=""
        break
    fi
    sleep 0.05
done
if [ -z "$where" ]; then
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != "$(basename "$1" | cut -c1-15)" ]; then
        where="the tool ended before hop 2"
    else
        kill -STOP "$pid"
        if grep -Eq '^( 2 | 2  \*|[0-9]+ hops, )' "$name.out"; then
            where="past hop 2 when the signal was due: $(tail -n 1 "$name.out")"
        else
            kill -s "$sig" "$pid"
        fi
        kill -CONT "$pid"
    fi
fi
[ -z "$where" ] || echo "$where" > "$name.where"
wait "$pid"
echo $? > "$name.status"

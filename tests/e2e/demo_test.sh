#!/usr/bin/env bash
# scripts/demo.sh with the binaries already built (DEMO_BUILD), at few probes:
# -6 among the options (alone or among other letters) measures the built-in
# path over IPv6, its third link at 1400 bytes, each link line annotated with
# its truth; links that cannot carry IPv6 are refused with a message before
# any lab is built; a 6 that is the value of another option leaves the demo
# in IPv4.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
need_lab
DEMO="$SOURCE_DIR/scripts/demo.sh"
FEW="-n -q 2 -Q 6 -i 51 -w 2"

# run_demo OPTS LINKS: the demo's output, errors and status in $WORK.
run_demo() {
    DEMO_BUILD=$BUILD_DIR DEMO_OPTS=$1 DEMO_LINKS=$2 bash "$DEMO" > "$WORK/out" 2> "$WORK/err"
    echo $? > "$WORK/status"
}
details() { printf '%s\n' "status $(cat "$WORK/status")" "stdout:" "$(cat "$WORK/out")" "stderr:" "$(tail -n 15 "$WORK/err")"; }

# Refused: DEMO_OPTS | DEMO_LINKS | the link the message names.
while IFS='|' read -r opts links bad; do
    run_demo "$opts" "$links"
    ok=1
    [ "$(cat "$WORK/status")" = 2 ] || ok=0
    [ -s "$WORK/out" ] && ok=0
    grep -qF "link \"$bad\" of DEMO_LINKS has an MTU below 1280 bytes" "$WORK/err" || ok=0
    grep -q '^lab: ' "$WORK/err" && ok=0
    report "refused before the lab: DEMO_OPTS=\"$opts\" DEMO_LINKS=\"$links\"" $ok "$(details)"
done <<'EOF'
-6 -q 8|10mbit/1ms/1500 40mbit/0.5ms/1006|40mbit/0.5ms/1006
-n6 -q 8|10mbit/1ms/1279 10mbit/1ms/1500|10mbit/1ms/1279
-q 8 -6 -4 -6|2mbit/1ms/1500 2mbit/1ms/1500/5% 2mbit/1ms/600|2mbit/1ms/600
EOF

# -6 on the built-in path: IPv6 addresses throughout, the 1400-byte third link
# found at r2, and every link line with its truth.
run_demo "-6 $FEW" ""
ok=1
[ "$(cat "$WORK/status")" = 0 ] || ok=0
[ "$(sed -n 1p "$WORK/out")" = "tervalin -6 $FEW across the emulated path \"10mbit/1ms/1500 2mbit/5ms/1500 40mbit/0.5ms/1400\"" ] || ok=0
grep -qx 'tervalin to 2001:2:0:3::2 (2001:2:0:3::2)' "$WORK/out" || ok=0
grep -qx ' mtu limited to 1400 bytes at 2001:2:0:2::2' "$WORK/out" || ok=0
grep -q '^ *3  *2001:2:0:3::2$' "$WORK/out" || ok=0
report "-6: the built-in path over IPv6, with a 1400-byte third link" $ok "$(details)"
for truth in "10mbit, 1ms one-way, mtu 1500" "2mbit, 5ms one-way, mtu 1500" "40mbit, 0.5ms one-way, mtu 1400"; do
    n=$(grep -cF "[truth: $truth]" "$WORK/out")
    report "-6: one link line ends with [truth: $truth]" "$([ "$n" = 1 ] && echo 1)" "$(details)"
done

# -q6 asks for six probes: an IPv4 run, on a path IPv6 could not take.
run_demo "-q6 -n -Q 2 -i 51 -w 2" "10mbit/1ms/1006"
ok=1
[ "$(cat "$WORK/status")" = 0 ] || ok=0
grep -qx 'tervalin to 198.18.1.2 (198.18.1.2)' "$WORK/out" || ok=0
grep -q '^ doing 6 probes at each of 2 sizes (64 to 1006 by ' "$WORK/out" || ok=0
grep -qF '[truth: 10mbit, 1ms one-way, mtu 1006]' "$WORK/out" || ok=0
report "-q6: six probes a size over IPv4" $ok "$(details)"

finish

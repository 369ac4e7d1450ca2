#!/usr/bin/env bash
# The manual page: it renders without a warning from man or groff, and it has
# an entry for every option letter the option parser accepts, and for
# every long option of the parser.
set -uo pipefail
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
PAGE="$SOURCE_DIR/tervalin.1"

fails=0
check() {  # check NAME OK DETAIL
    if [ "$2" = 1 ]; then echo "ok   $1"; else echo "FAIL $1: $3"; fails=$((fails + 1)); fi
}

command -v man >/dev/null || { echo "FAIL man is not installed (scripts/deps.sh)"; exit 1; }

warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$PAGE" 2>&1 >/dev/null)
check "renders without warnings" "$([ -z "$warnings" ] && echo 1)" "$warnings"

# The option string handed to getopt: a string literal of the parser of ten
# or more option characters (letters, digits) and colons, colons among them.
optstring=$(grep -o '"[A-Za-z0-9:]\{10,\}"' "$SOURCE_DIR/src/core/settings.cpp" | grep ':' | tr -d '"' | head -n 1)
check "the parser's option string is found" "$([ -n "$optstring" ] && echo 1)" "none in src/core/settings.cpp"
letters=$(printf '%s' "$optstring" | tr -d ':' | fold -w 1)
for l in $letters; do
    # An option's own entry: .B \-x or .BI \-x " arg" at the start of a line.
    grep -q "^\.BI\? \\\\-$l\( \|\$\)" "$PAGE"
    check "option -$l has an entry" "$([ $? -eq 0 ] && echo 1)" "no .B/.BI line for \\-$l"
done
# The long options: the names of the parser's table ({"name", ...}).
longs=$(grep -o '{"[a-z-]*", *[a-z_]*argument' "$SOURCE_DIR/src/core/settings.cpp" | sed 's/{"\([a-z-]*\)".*/\1/')
check "the parser's long options are found" "$(printf '%s\n' $longs | grep -qx help && echo 1)" "$longs"
for long in $longs; do
    grep -q "^\.BI\? \\\\-\\\\-$long\( \|\$\)" "$PAGE"
    check "option --$long has an entry" "$([ $? -eq 0 ] && echo 1)" "no .B/.BI line for \\-\\-$long"
done

[ "$fails" -eq 0 ]

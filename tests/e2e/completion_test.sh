#!/usr/bin/env bash
# The bash completion (packaging/tervalin.bash-completion), loaded the way
# bash-completion loads it and asked as bash asks at a TAB: it offers every
# option of the parser (the table and optstring of src/core/settings.cpp,
# and the usage text of `tervalin --help` when TERVALIN names a binary), so
# that a new option left out of it fails here; file names after -D,
# --json=, --svg= and --targets; the method words after --method; nothing
# after an option that takes a number; known host names for the operand,
# also after --json, whose file comes only with "=".
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$(dirname "$0")/need.sh"
COMPLETION="$SOURCE_DIR/packaging/tervalin.bash-completion"
SETTINGS="$SOURCE_DIR/src/core/settings.cpp"
BASH_COMPLETION=/usr/share/bash-completion/bash_completion
[ -r "$BASH_COMPLETION" ] || skip "needs bash-completion (scripts/deps.sh)"

fails=0
check() {  # check NAME OK DETAIL
    if [ "$2" = 1 ]; then echo "ok   $1"; else echo "FAIL $1: $3"; fails=$((fails + 1)); fi
}

# A folder of files to complete, and host names in a known_hosts file and in
# the hosts file that bash's own host name completion reads.
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/home/.ssh" "$WORK/files/sub"
: > "$WORK/files/trace.txt"
: > "$WORK/files/targets.list"
echo "tvcomp-dest.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBx7" > "$WORK/home/.ssh/known_hosts"
echo "198.18.0.9 tvcomp-router.example" > "$WORK/hosts"
export HOME="$WORK/home" HOSTFILE="$WORK/hosts"
cd "$WORK/files" || exit 1

# Loaded as bash-completion does: its functions first, then the file.
source "$BASH_COMPLETION"
source "$COMPLETION"
check "the file registers _tervalin for tervalin" \
    "$(complete -p tervalin 2>/dev/null | grep -q -- '-F _tervalin tervalin$' && echo 1)" "$(complete -p tervalin 2>&1)"

# offered LINE: the completions at the end of LINE, one a line, sorted. The
# words are split as readline splits them: at blanks, and with each '=' or
# ':' a word of its own (COMP_WORDBREAKS).
offered() {
    local line=$1 w words=() raw=()
    read -r -a raw <<< "$line"
    for w in "${raw[@]}"; do
        while [[ $w =~ ^([^=:]*)([=:]+)(.*)$ ]]; do
            [ -n "${BASH_REMATCH[1]}" ] && words+=("${BASH_REMATCH[1]}")
            words+=("${BASH_REMATCH[2]}")
            w=${BASH_REMATCH[3]}
        done
        [ -n "$w" ] && words+=("$w")
    done
    [[ $line == *' ' ]] && words+=("")
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$((${#words[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _tervalin tervalin "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}" 2>/dev/null
    [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort
}

# LINE | the words offered, all of them (none: nothing is offered).
while IFS='|' read -r line want; do
    got=$(offered "$line")
    want=$(printf '%s\n' $want | sort)
    check "\"$line\" offers: $(echo ${want:-nothing})" "$([ "$got" = "$want" ] && echo 1)" "got: $(echo $got)"
done <<'EOF'
tervalin -D |sub targets.list trace.txt
tervalin -D tr|trace.txt
tervalin -nD tr|trace.txt
tervalin --json=tr|trace.txt
tervalin --svg=tr|trace.txt
tervalin --svg |sub targets.list trace.txt
tervalin --targets ta|targets.list
tervalin --targets=ta|targets.list
tervalin -q |
tervalin -nq |
tervalin -m |
tervalin --rate |
tervalin --precision=|
tervalin tvcomp-|tvcomp-dest.example tvcomp-router.example
tervalin -n -q 4 tvcomp-d|tvcomp-dest.example
tervalin --json tvcomp-d|tvcomp-dest.example
tervalin -D trace.txt tvcomp-r|tvcomp-router.example
tervalin --js|--json --json=
tervalin --sv|--svg=
tervalin --ta|--targets
tervalin --method |auto icmp tcp udp udp-fixed
tervalin --method=u|udp udp-fixed
tervalin -IT --method=i|icmp
tervalin -ID tr|trace.txt
tervalin -Tp |
tervalin -U tvcomp-d|tvcomp-dest.example
tervalin --me|--method
EOF

# Every option the program has. The parser's letters from its optstring and
# long names from its table ({"name", ..._argument ...}), as the manual
# page's check reads them; "svg" may be on its way into the table.
optstring=$(grep -o '"[A-Za-z0-9:]\{10,\}"' "$SETTINGS" | grep ':' | tr -d '"' | head -n 1)
letters=$(printf '%s' "$optstring" | tr -d ':' | fold -w 1)
check "the parser's option letters are found" "$([ -n "$letters" ] && echo 1)" "no optstring in $SETTINGS"
table=$(grep -o '{"[a-z-]*", *[a-z_]*argument' "$SETTINGS" | sed 's/{"\([a-z-]*\)", *\([a-z]*\)_argument/\1 \2/')
check "the parser's long options are found" "$(grep -q '^help no$' <<< "$table" && echo 1)" "$table"
# The usage text's entries ("  --name ..."), when the binary is at hand.
usage=""
if [ -x "${TERVALIN:-}" ]; then
    usage=$("$TERVALIN" --help | sed -n 's/^  --\([a-z-]*\).*/\1/p')
    check "the usage text's long options are found" "$(grep -qx help <<< "$usage" && echo 1)" "$usage"
fi

all=$(offered "tervalin -")
for l in $letters; do
    check "-$l is offered" "$(grep -qx -- "-$l" <<< "$all" && echo 1)" "not among: $(echo $all)"
done
# A name of the table or of the usage text: --name, or --name= when it takes
# a value; an optional value (--json) is offered both ways.
while read -r name arg; do
    [ -n "$name" ] || continue
    case $arg in
    optional) ok=$(grep -qx -- "--$name" <<< "$all" && grep -qx -- "--$name=" <<< "$all" && echo 1) ;;
    *) ok=$(grep -qx -- "--$name=\?" <<< "$all" && echo 1) ;;
    esac
    check "--$name is offered" "$ok" "not among: $(echo $all)"
done < <({ printf '%s\n' "$table"; printf '%s\n' $usage svg; } | awk '!seen[$1]++')

[ "$fails" -eq 0 ]

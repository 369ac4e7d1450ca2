#!/usr/bin/env bash
# The Debian package: the one TERVALIN_DEB names (scripts/test.sh builds it
# before the tests), or one built here by scripts/package.sh.
#   - Its files are exactly the expected ones, owned by root, none setuid;
#     the manual page and changelog gzipped without name or time stamp; its
#     control fields; its binary is the project's version.
#   - Its postinst never fails the install, and says what to do instead,
#     when setcap is missing or refused (a stand-in setcap, nothing installed).
#   - As root, on a machine without any tervalin package: dpkg -i grants
#     CAP_NET_RAW, an ordinary user (made for the test) measures a lab path
#     with the installed program and a copy without the capability may not,
#     and dpkg -r and dpkg -P each leave no file of the package behind.
# On any exit a package the test installed is purged and its user deleted;
# an installation that was there before is never touched (the test skips).
set -uo pipefail
source "$(dirname "$0")/lib.sh"
need_cmd dpkg-deb dpkg

INSTALLED=0 MADE_USER="" CAPTEST=""
test_cleanup() {
    [ -z "$CAPTEST" ] || rm -f "$CAPTEST"
    [ "$INSTALLED" = 0 ] || dpkg -P tervalin > /dev/null 2>&1
    if [ -n "$MADE_USER" ]; then
        userdel "$MADE_USER" 2>/dev/null
        groupdel "$MADE_USER" 2>/dev/null
    fi
}

# rest_skipped REASON: the checks that follow cannot run here; a failure so
# far still fails the test.
rest_skipped() {
    [ "$fails" = 0 ] || { echo "(the rest cannot run: $*)"; finish; exit 1; }
    skip "$@"
}

VERSION=$(sed -n 's/^project(tervalin VERSION \([0-9][0-9.]*\).*/\1/p' "$SOURCE_DIR/CMakeLists.txt")
ARCH=$(dpkg --print-architecture)
DEB=${TERVALIN_DEB:-}
if [ -z "$DEB" ]; then
    need_cmd cmake cpack dpkg-shlibdeps dpkg-buildflags
    DEB=$(bash "$SOURCE_DIR/scripts/package.sh" 2> "$WORK/package.err" | tail -n 1)
    [ -f "$DEB" ] || { echo "FAIL scripts/package.sh made no package"; tail -n 20 "$WORK/package.err"; exit 1; }
fi
echo "package: $DEB"
report "the file is named tervalin_${VERSION}_${ARCH}.deb" \
    "$([ -n "$VERSION" ] && [ "$(basename "$DEB")" = "tervalin_${VERSION}_${ARCH}.deb" ] && echo 1)" "$(basename "$DEB")"

# ---- what the package holds ------------------------------------------------
EXPECTED="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/tervalin
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/tervalin
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/tervalin/
-rw-r--r-- root/root ./usr/share/doc/tervalin/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tervalin/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/tervalin.1.gz"
listing=$(dpkg-deb -c "$DEB" | awk '$6 != "./" { print $1, $2, $6 }' | LC_ALL=C sort -k3)
report "dpkg-deb -c lists exactly the expected files, modes and owners" \
    "$([ "$listing" = "$EXPECTED" ] && echo 1)" "$(diff <(echo "$EXPECTED") <(echo "$listing"))"
# The package's paths, absolute: its files and its directories.
FILES=$(awk '$1 !~ /^d/ { print substr($3, 2) }' <<< "$EXPECTED")
DIRS=$(awk '$1 ~ /^d/ { d = substr($3, 2); print substr(d, 1, length(d) - 1) }' <<< "$EXPECTED")

control=$(dpkg-deb --ctrl-tarfile "$DEB" | tar -t | grep -vx './' | LC_ALL=C sort | tr '\n' ' ')
report "the control archive: control, md5sums and postinst alone" \
    "$([ "$control" = "./control ./md5sums ./postinst " ] && echo 1)" "$control"

# FIELD | what its value must match (extended regular expression).
while IFS='|' read -r field pattern; do
    value=$(dpkg-deb -f "$DEB" "$field")
    report "control field $field matches $pattern" "$(grep -Eq "$pattern" <<< "$value" && echo 1)" "$field: $value" "want: $pattern"
done <<EOF
Package|^tervalin$
Version|^${VERSION//./\\.}$
Architecture|^${ARCH}$
Section|^net$
Priority|^optional$
Maintainer|^[^<]+ <[^@> ]+@[^> ]+>$
Depends|(^|, )libcap2-bin(,|$)
Depends|(^|, )libcap2 \(>= [^)]+\)(,|$)
Depends|(^|, )libc6 \(>= [^)]+\)(,|$)
Description|^measure .{10,70}$
EOF

dpkg-deb -x "$DEB" "$WORK/root"
dpkg-deb -e "$DEB" "$WORK/control"
(cd "$WORK/root" && md5sum --quiet -c "$WORK/control/md5sums") > "$WORK/md5" 2>&1
status=$?
report "md5sums matches the files" "$([ "$status" = 0 ] && echo 1)" "$(cat "$WORK/md5")"
out=$("$WORK/root/usr/bin/tervalin" --version 2>&1 | head -n 1)
report "the packaged program is version $VERSION" "$([ "$out" = "tervalin $VERSION" ] && echo 1)" "$out"
for f in usr/share/bash-completion/completions/tervalin:packaging/tervalin.bash-completion \
         usr/share/doc/tervalin/copyright:packaging/copyright; do
    cmp -s "$WORK/root/${f%%:*}" "$SOURCE_DIR/${f#*:}"
    status=$?
    report "/${f%%:*} is ${f#*:}" "$([ "$status" = 0 ] && echo 1)"
done
# Gzipped with -n: no file name (flag bit 3) and a time stamp of 0, so that
# the same sources give the same package.
for f in usr/share/man/man1/tervalin.1.gz:tervalin.1 usr/share/doc/tervalin/changelog.gz:packaging/changelog; do
    gz="$WORK/root/${f%%:*}"
    read -r flags t0 t1 t2 t3 < <(od -An -tu1 -j3 -N5 "$gz")
    gzip -dc "$gz" | cmp -s - "$SOURCE_DIR/${f#*:}"
    same=$?
    report "/${f%%:*}: ${f#*:} gzipped, without name or time" \
        "$([ "$same" = 0 ] && [ $((flags & 8)) = 0 ] && [ "$t0$t1$t2$t3" = 0000 ] && echo 1)" \
        "same content: $([ "$same" = 0 ] && echo yes || echo no); flags $flags, time bytes $t0 $t1 $t2 $t3"
done
first=$(gzip -dc "$WORK/root/usr/share/doc/tervalin/changelog.gz" | head -n 1)
report "the changelog's newest entry is version $VERSION" \
    "$([[ $first == "tervalin ($VERSION) "* ]] && echo 1)" "$first"

# ---- the postinst where the capability cannot be granted -------------------
# A stand-in setcap on an otherwise empty PATH (the postinst needs only the
# shell's builtins): it logs its arguments and fails or succeeds.
# CASE | stand-in setcap (none, fails, works) | status | message wanted (1) or not (0)
mkdir -p "$WORK/path"
while IFS='|' read -r name setcap want_status want_message; do
    rm -f "$WORK/path/setcap" "$WORK/setcap.args"
    case $setcap in
    fails) printf '#!/bin/sh\necho "$*" > "%s"\necho "Failed to set capabilities on file (Operation not supported)" >&2\nexit 1\n' \
               "$WORK/setcap.args" > "$WORK/path/setcap" ;;
    works) printf '#!/bin/sh\necho "$*" > "%s"\n' "$WORK/setcap.args" > "$WORK/path/setcap" ;;
    esac
    [ -e "$WORK/path/setcap" ] && chmod 755 "$WORK/path/setcap"
    PATH="$WORK/path" /bin/sh "$WORK/control/postinst" configure > "$WORK/postinst.out" 2>&1
    status=$?
    out=$(cat "$WORK/postinst.out")
    ok=1
    [ "$status" = "$want_status" ] || ok=0
    message=0
    grep -qF 'setcap cap_net_raw+ep /usr/bin/tervalin' <<< "$out" && grep -qF 'chmod u+s /usr/bin/tervalin' <<< "$out" &&
        grep -q 'run tervalin as root' <<< "$out" && message=1
    [ "$message" = "$want_message" ] || ok=0
    [ "$want_message" = 1 ] || [ -z "$out" ] || ok=0
    args=$(cat "$WORK/setcap.args" 2>/dev/null)
    [ "$setcap" = none ] || [ "$args" = "cap_net_raw+ep /usr/bin/tervalin" ] || ok=0
    report "postinst configure, $name" $ok "status $status (want $want_status)" "setcap was given: $args" "output:" "$out"
done <<'EOF'
setcap missing: status 0 and what to do instead|none|0|1
setcap refused (no file capabilities there): status 0 and what to do instead|fails|0|1
setcap grants: status 0, silent|works|0|0
EOF

# ---- installed, run by an ordinary user, removed ---------------------------
[ "$fails" = 0 ] || rest_skipped "the package is faulty"
[ "$(id -u)" = 0 ] || rest_skipped "installing needs root"
state=$(dpkg-query -W -f='${db:Status-Status}' tervalin 2>/dev/null)
[ -z "$state" ] || [ "$state" = not-installed ] ||
    rest_skipped "a tervalin package is on this machine ($state): left alone"
for f in $FILES; do
    [ ! -e "$f" ] || rest_skipped "$f exists already: left alone"
done
need_cmd getcap setcap setpriv useradd userdel groupdel python3
need_lab
# Whether the file system of /usr/bin keeps file capabilities at all.
CAPTEST=$(mktemp /usr/bin/.tervalin-captest.XXXXXX 2>/dev/null)
if [ -z "$CAPTEST" ] || ! setcap cap_net_raw+ep "$CAPTEST" 2>/dev/null; then
    rest_skipped "the file system of /usr/bin keeps no file capabilities"
fi
rm -f "$CAPTEST"
CAPTEST=""

dirs_before=$(for d in $DIRS; do [ -d "$d" ] && echo "$d"; done)

# gone HOW: after dpkg HOW, no file of the package is left, nor a directory
# that the install made.
gone() {
    local left="" p
    for p in $FILES; do [ ! -e "$p" ] || left+=" $p"; done
    for p in $DIRS; do
        [ ! -e "$p" ] || grep -qx "$p" <<< "$dirs_before" || left+=" $p"
    done
    report "dpkg $1 leaves no file of the package" "$([ -z "$left" ] && echo 1)" "left:$left"
}

MADE_USER="tvpkg$$"
useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$MADE_USER" ||
    { MADE_USER=""; echo "FAIL useradd"; finish; exit 1; }
uid=$(id -u "$MADE_USER")
gid=$(id -g "$MADE_USER")

for how in -r -P; do
    INSTALLED=1
    dpkg -i "$DEB" > "$WORK/install.out" 2>&1
    status=$?
    report "dpkg -i: status 0, and the capability granted without a word ($how round)" \
        "$([ "$status" = 0 ] && ! grep -q 'could not be given' "$WORK/install.out" && echo 1)" \
        "status $status" "$(tail -n 15 "$WORK/install.out")"
    caps=$(getcap /usr/bin/tervalin 2>&1)
    report "getcap: /usr/bin/tervalin has cap_net_raw=ep, and nothing more" \
        "$(grep -Eqx '/usr/bin/tervalin (= )?cap_net_raw[=+]ep' <<< "$caps" && echo 1)" "$caps"

    if [ "$how" = -r ]; then
        # A short fixed run across two links as the ordinary user; then a
        # copy of the program without the capability, which must fail to
        # open its sockets (status 5): the run owed its privilege to the
        # capability alone.
        cp /usr/bin/tervalin "$WORK/nocap"
        chmod 755 "$WORK/nocap"
        # The picture goes to a folder of the user's own: the program opens
        # it with the user's rights, after giving up its capability.
        mkdir -p "$WORK/own" && chown "$uid:$gid" "$WORK/own"
        # shellcheck disable=SC2016
        bash "$LAB" "10mbit/1ms/1500 5mbit/2ms/1500" -- bash -c '
            dir=$0
            as_user=(setpriv --reuid="$1" --regid="$2" --clear-groups --inh-caps=-all)
            "${as_user[@]}" /usr/bin/tervalin -n -q 2 -Q 4 -i 51 -w 2 -m 1500 --svg="$dir/own/path.svg" "$LAB_DEST" > "$dir/user.out" 2> "$dir/user.err"
            echo $? > "$dir/user.status"
            "${as_user[@]}" "$dir/nocap" -n -q 2 -Q 4 -i 51 -w 2 -m 1500 "$LAB_DEST" > "$dir/nocap.out" 2> "$dir/nocap.err"
            echo $? > "$dir/nocap.status"' "$WORK" "$uid" "$gid" > "$WORK/lab.out" 2> "$WORK/lab.err"
        lab_status=$?
        out=$(cat "$WORK/user.out" 2>/dev/null)
        ok=1
        [ "$(cat "$WORK/user.status" 2>/dev/null)" = 0 ] || ok=0
        grep -q '^tervalin to ' <<< "$out" || ok=0
        [ "$(grep -c '^ |  ' <<< "$out")" = 2 ] || ok=0
        [[ $(tail -n 1 <<< "$out") == "2 hops, rtt "* ]] || ok=0
        report "user $MADE_USER measures both links of a lab path with /usr/bin/tervalin" $ok \
            "status $(cat "$WORK/user.status" 2>/dev/null), lab $lab_status" "stdout:" "$out" \
            "stderr: $(tail -c 400 "$WORK/user.err" 2>/dev/null)" "lab: $(tail -n 5 "$WORK/lab.err")"
        svg="$WORK/own/path.svg"
        report "its --svg picture: made by the user, well-formed, titled with the destination" \
            "$([ "$(stat -c %u 2>/dev/null "$svg")" = "$uid" ] &&
                python3 -c 'import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])' "$svg" 2>/dev/null &&
                grep -q '>tervalin to ' "$svg" && echo 1)" \
            "owner $(stat -c %u 2>/dev/null "$svg"), uid $uid" "$(head -c 300 "$svg" 2>/dev/null)"
        report "the same user with a copy that has no capability: status 5" \
            "$([ "$(cat "$WORK/nocap.status" 2>/dev/null)" = 5 ] && echo 1)" \
            "status $(cat "$WORK/nocap.status" 2>/dev/null)" "stderr: $(cat "$WORK/nocap.err" 2>/dev/null)"
    fi

    dpkg "$how" tervalin > "$WORK/remove.out" 2>&1
    status=$?
    report "dpkg $how tervalin: status 0" "$([ "$status" = 0 ] && echo 1)" "$(cat "$WORK/remove.out")"
    gone "$how"
    dpkg -P tervalin > /dev/null 2>&1
    dpkg -s tervalin > /dev/null 2>&1
    status=$?
    report "dpkg -s tervalin fails after dpkg $how and a purge" "$([ "$status" != 0 ] && echo 1)"
    INSTALLED=0
done

finish

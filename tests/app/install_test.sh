#!/bin/sh
# install_test.sh BUILD_DIR: `cmake --install` puts the program, its launcher
# entry and its icon in the usual XDG places under a fresh prefix, and the
# entry passes desktop-file-validate.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "FAIL: $*"; exit 1; }
[ -x "$prefix/bin/orvane-relay" ] || fail "no program in bin"
entry="$prefix/share/applications/orvane-relay.desktop"
[ -f "$entry" ] || fail "no launcher entry"
[ -f "$prefix/share/icons/hicolor/scalable/apps/orvane-relay.svg" ] || fail "no icon"
desktop-file-validate "$entry" || fail "the launcher entry does not validate"
grep -qx 'Exec=orvane-relay' "$entry" || fail "the entry does not start orvane-relay"
grep -qx 'Icon=orvane-relay' "$entry" || fail "the entry names another icon"
echo ok

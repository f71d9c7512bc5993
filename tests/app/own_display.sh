#!/usr/bin/env bash
# own_display.sh WxHxD COMMAND...: runs COMMAND on a virtual display of its
# own. Xvfb picks a free display number itself (-displayfd), so tests on
# displays run side by side; xvfb-run -a can hand two of them one number.
set -euo pipefail
screen="$1"
shift
dir="$(mktemp -d)"
# One Xvfb picks its number at a time: one that tries a number another has
# just taken can unlink that one's socket file on its way, and a program in a
# network namespace of its own (no abstract sockets) then finds no display.
# An Xvfb on its way out removes its lock and socket files; one that ends
# while another picks a number can take the newcomer's socket file with it,
# so servers also end under the lock.
lock="${TMPDIR:-/tmp}/orvane-own-display.lock"
exec 9>"$lock"
flock 9
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$dir/display" 2>"$dir/log" 9>&- &
server=$!
cleanup() {
  exec 9>"$lock"
  flock 9
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
# Xvfb writes the number and a newline once it takes connections.
for _ in $(seq 1200); do
  if [ "$(wc -l <"$dir/display")" -ge 1 ]; then break; fi
  if ! kill -0 "$server" 2>/dev/null; then
    echo "own_display: Xvfb ended: $(cat "$dir/log")" >&2
    exit 1
  fi
  sleep 0.05
done
number="$(head -n1 "$dir/display")"
flock -u 9
exec 9>&-
[ -n "$number" ] || { echo "own_display: Xvfb gave no display within 60 s" >&2; exit 1; }
rc=0
DISPLAY=":$number" "$@" || rc=$?
exit "$rc"

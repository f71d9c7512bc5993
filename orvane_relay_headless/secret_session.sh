#!/bin/sh
# secret_session.sh COMMAND [ARG...]
# Runs COMMAND in a private D-Bus session whose Secret Service is a fresh,
# unlocked gnome-keyring (secrets component only) under a temporary home.
set -eu
if [ -z "${IN_SECRET_SESSION:-}" ]; then
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  mkdir -m 700 "$home/run"
  status=0
  IN_SECRET_SESSION=1 HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    XDG_RUNTIME_DIR="$home/run" dbus-run-session -- "$0" "$@" || status=$?
  exit $status
fi
printf 'keyring' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
# Wait until the keyring owns its name on the bus.
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  i=$((i + 1))
  if [ $i -gt 100 ]; then echo "secret_session: no Secret Service came up" >&2; kill $keyring; exit 1; fi
  sleep 0.1
done
status=0
ORVANE_SECRET_SERVICE_REQUIRED=1 "$@" || status=$?
kill $keyring 2>/dev/null || true
wait $keyring 2>/dev/null || true
exit $status

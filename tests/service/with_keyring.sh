#!/bin/sh
# Runs a command against a throwaway Secret Service: a private D-Bus session bus with its own
# gnome-keyring, whose keyrings live in a temporary home that is removed afterwards. The user's
# real keyring is never seen, and TREVANE_TEST_KEYRING tells the tests this one may be written.
#
# The fresh "login" keyring is created with a fixed throwaway password: with an empty one,
# gnome-keyring leaves the default collection missing and asks a prompter that has no display.
# Exits 77 (skipped) when the tools are missing; `bash scripts/setup` installs them.
set -eu

for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_keyring: $tool not found, real keyring tests skipped (run scripts/setup)" >&2
    exit 77
  fi
done
[ "$#" -gt 0 ] || { echo "usage: with_keyring.sh COMMAND [ARG...]" >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/trevane-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/run"

# No display: an unlock prompt must fail at once instead of waiting for a click.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run" TREVANE_TEST_KEYRING=1 \
  dbus-run-session -- sh -c '
    printf "%s" trevane-throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' with_keyring "$@"

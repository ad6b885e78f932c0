#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring and a fresh,
# throw-away HOME, so that Secret Service tests never see or touch the user's own keyring and
# leave no bus or keyring processes behind.
#
#   sh run-with-keyring.sh <command> [args...]
set -eu

if [ $# -eq 0 ]; then
    echo "usage: $0 <command> [args...]" >&2
    exit 2
fi

home=$(mktemp -d "${TMPDIR:-/tmp}/tessel-keyring.XXXXXX")
trap 'rm -rf "$home"' EXIT
trap 'exit 130' INT TERM
mkdir -m 700 "$home/runtime" "$home/config" "$home/data" "$home/cache"

export HOME="$home"
export XDG_RUNTIME_DIR="$home/runtime"
export XDG_CONFIG_HOME="$home/config"
export XDG_DATA_HOME="$home/data"
export XDG_CACHE_HOME="$home/cache"

# The daemon creates the login keyring with this password on first use and unlocks it; its
# stdout only carries environment lines that the session bus makes unnecessary.
dbus-run-session -- sh -c '
    printf %s test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"
' sh "$@"

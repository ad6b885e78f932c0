#!/usr/bin/env bash
# Runs the unpacked simulator, then the unpacked viewer by its menu entry's command (under the
# display that xvfb-run gives it) connected to the simulator over QUIC, and checks the window:
# its WM_CLASS is the entry's StartupWMClass, it carries the installed icon, its title names the
# package's version, and the book fills with the simulator's market. Leaves a screenshot.
#   window.sh UNPACKED-ROOT PACKAGE-VERSION ARTIFACT-DIR
set -uo pipefail

root=$1 version=$2 artifacts=$3
app_id=com.orvane.tessel
desktop=$root/usr/share/applications/$app_id.desktop
work=$(mktemp -d)
sim_pid="" viewer_pid=""
cleanup() {
  [ -n "$viewer_pid" ] && kill "$viewer_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "$*"
  echo "--- viewer log"
  tail -n 30 "$artifacts/package-viewer.log" 2>/dev/null
  exit 1
}
# Polls <command...> every half second for up to <seconds>.
wait_for() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.5
  done
}

"$root/usr/bin/ovl2-market-sim" --quic-port 0 --api-key package-key --cert-dir "$work/certs" \
  >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
wait_for 30 grep -q '^market-sim ready' "$work/sim.out" ||
  fail "the simulator did not start: $(cat "$work/sim.err")"
[[ $(head -1 "$work/sim.out") =~ quic=([0-9]+)\ ca=([^ ]+) ]] ||
  fail "no QUIC port: $(head -1 "$work/sim.out")"
quic=${BASH_REMATCH[1]} ca=${BASH_REMATCH[2]}

# The menu entry's command line, its field codes dropped, found on a PATH that holds only the
# unpacked programs and the system's; the unpacked icon theme comes first in XDG_DATA_DIRS.
read -ra command <<<"$(sed -n 's/^Exec=//p' "$desktop" | sed 's/ *%[fFuUdDnNickvm]//g')"
env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_DIRS="$root/usr/share:/usr/share" PATH="$root/usr/bin:/usr/bin:/bin" \
  DBUS_SESSION_BUS_ADDRESS=disabled: NO_COLOR=1 TESSEL_EXTRA_CA_FILE="$ca" \
  "${command[@]}" --quic-url "quic://localhost:$quic" --api-key package-key AAPL \
  >"$artifacts/package-viewer.log" 2>&1 &
viewer_pid=$!
wait_for 60 grep -q 'L2 QUIC: authenticated and subscribed to AAPL' \
  "$artifacts/package-viewer.log" ||
  fail "the viewer did not subscribe"

title="AAPL — ovL2 v$version ("
window() { xwininfo -root -tree | grep -F "\"$title" | awk '{print $1}' | head -1; }
has_window() { [ -n "$(window)" ]; }
wait_for 30 has_window ||
  fail "no window titled \"$title...\": $(xwininfo -root -tree | grep -i ovl2)"
id=$(window)
wmclass=$(sed -n 's/^StartupWMClass=//p' "$desktop")
# (Outputs are read whole before matching: grep -q would end a pipe early, and pipefail would
# count the writer's broken pipe as a failure.)
class=$(xprop -id "$id" WM_CLASS)
[ "$class" = "WM_CLASS(STRING) = \"$wmclass\", \"$wmclass\"" ] ||
  fail "WM_CLASS is not StartupWMClass $wmclass: $class"
icon=$(xprop -id "$id" _NET_WM_ICON)
[[ $icon == *"Icon ("* ]] || fail "the window has no icon from the theme: $icon"

# The book's rows are coloured by price level; without data the area stays grey (black once the
# page is up, the toolkit's background before), so the check is the mean colourfulness there.
shot=$artifacts/package-window.png
book_filled() {
  import -window "$id" "$shot" 2>/dev/null &&
    [ "$(convert "$shot" -crop 500x250+0+150 -fx 'max(r,max(g,b))-min(r,min(g,b))' \
           -colorspace gray -format '%[fx:mean > 0.1]' info:)" = 1 ]
}
wait_for 30 book_filled || fail "the book stayed empty (see $shot)"
kill -0 "$viewer_pid" 2>/dev/null || fail "the viewer has exited"
kill -0 "$sim_pid" 2>/dev/null || fail "the simulator has exited"
echo "window $id: $title...; screenshot $shot"

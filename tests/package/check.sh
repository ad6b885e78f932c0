#!/usr/bin/env bash
# Checks the Debian package that scripts/package made the way a user gets it: lintian, a
# simulated apt install, the desktop entry and metainfo validators, the manual pages against
# --help, and the programs unpacked into a temporary root (not installed), run from there:
# --version and --help, the recorder against the simulator, and, under Xvfb, the viewer started
# by its menu entry's command (window.sh).
#   tests/package/check.sh DEB ARTIFACT-DIR
# Prints one line per check and a final "N passed, M failed"; exits non-zero when any failed.
set -uo pipefail

deb=$(realpath "$1")
artifacts=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$artifacts"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root" || { echo "FAIL unpack $deb"; echo "0 passed, 1 failed"; exit 1; }

app_id=com.orvane.tessel
desktop=$root/usr/share/applications/$app_id.desktop
metainfo=$root/usr/share/metainfo/$app_id.metainfo.xml
version=$(dpkg-deb -f "$deb" Version)

passed=0
failed=0
check() {  # <name> <command...>: one check; its output is shown only when it fails
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then
    echo "ok   $name"
    passed=$((passed + 1))
  else
    echo "FAIL $name"
    sed 's/^/     /' <<<"$out"
    failed=$((failed + 1))
  fi
}

lintian_clean() {
  # Errors and warnings fail; an override that no longer matches anything is stale and fails too.
  local out rc
  out=$(lintian --fail-on error,warning --display-info "$deb" 2>&1)
  rc=$?
  echo "$out"
  [ "$rc" -eq 0 ] && ! grep -qE 'unused-override|mismatched-override' <<<"$out"
}

apt_would_install() {
  # Every Depends resolves on this system (a simulated install, nothing changes).
  local out
  out=$(apt-get install -s "$deb" 2>&1) || { echo "$out"; return 1; }
  [[ $out == *$'\nInst ovl2 '* ]] || { echo "$out"; return 1; }
}

contents_agree() {
  # The menu entry, the metainfo and the files name one another.
  local exec icon wmclass ok=0
  exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
  icon=$(sed -n 's/^Icon=//p' "$desktop")
  wmclass=$(sed -n 's/^StartupWMClass=//p' "$desktop")
  [ -x "$root/usr/bin/$exec" ] || { echo "Exec=$exec is not an installed program"; ok=1; }
  [ "$wmclass" = "$app_id" ] || { echo "StartupWMClass=$wmclass, expected $app_id"; ok=1; }
  [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
    { echo "Icon=$icon has no scalable icon"; ok=1; }
  local png size
  for png in "$root"/usr/share/icons/hicolor/*x*/apps/"$icon".png; do
    size=$(identify -format '%wx%h' "$png")
    [[ $png == */$size/apps/* ]] || { echo "$png is $size"; ok=1; }
  done
  grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
    { echo "the metainfo does not launch $app_id.desktop"; ok=1; }
  grep -q "<release version=\"$version\"" "$metainfo" ||
    { echo "the metainfo has no release $version"; ok=1; }
  grep -q "<screenshot type=\"default\">" "$metainfo" ||
    { echo "the metainfo has no screenshot"; ok=1; }
  return $ok
}

runs_from_unpacked_root() {
  local v help
  v=$("$root/usr/bin/ovl2" --version) || return 1
  echo "ovl2 --version: $v"
  [[ $v =~ ^[0-9]+\.[0-9]+\.[0-9]+\ \([0-9a-z]+\)$ ]] || return 1
  for program in ovl2 ovl2-market-sim ovl2-record; do
    help=$("$root/usr/bin/$program" --help) || return 1
    [[ $help == *$'\nUsage: '* ]] || { echo "$program --help has no usage line: $help"; return 1; }
  done
}

recorder_records_the_simulator() {
  # The unpacked recorder against the unpacked simulator: a recording whose summary line gives
  # the file's size, then the same file kept when it is asked for again without --force.
  local work sim rc last port ok=0
  work=$(mktemp -d)
  "$root/usr/bin/ovl2-market-sim" --api-key package-key --rate 2000 \
    >"$work/sim.out" 2>"$work/sim.err" &
  sim=$!
  for _ in $(seq 200); do
    grep -q '^market-sim ready' "$work/sim.out" && break
    sleep 0.1
  done
  port=$(sed -n 's/^market-sim ready ws=\([0-9]*\) .*/\1/p' "$work/sim.out")
  record() {
    timeout 60 "$root/usr/bin/ovl2-record" "ws://127.0.0.1:$port/api/ws/l2" DEMO \
      -o "$work/demo.tsrec" --api-key package-key --max-records 200 >/dev/null 2>"$work/rec.err"
  }
  if [ -z "$port" ]; then
    echo "the simulator did not get ready:"
    cat "$work/sim.out" "$work/sim.err"
    ok=1
  else
    record
    rc=$?
    last=$(tail -n 1 "$work/rec.err")
    if [ "$rc" -ne 0 ] || ! [[ $last =~ ^recorded\ 200\ records,\ ([0-9]+)\ bytes\ in ]] ||
       [ "${BASH_REMATCH[1]}" != "$(stat -c %s "$work/demo.tsrec" 2>/dev/null)" ]; then
      echo "exit $rc, a recording of $(stat -c %s "$work/demo.tsrec" 2>&1) bytes:"
      cat "$work/rec.err"
      ok=1
    fi
    cp "$work/demo.tsrec" "$work/first.tsrec" 2>/dev/null
    record
    rc=$?
    if [ "$rc" -ne 2 ] ||
       [ "$(cat "$work/rec.err")" != "ovl2-record: $work/demo.tsrec exists; give --force to replace it" ] ||
       ! cmp -s "$work/demo.tsrec" "$work/first.tsrec"; then
      echo "again without --force: exit $rc (expected 2, the file kept):"
      cat "$work/rec.err"
      ok=1
    fi
  fi
  kill "$sim" 2>/dev/null
  wait "$sim" 2>/dev/null
  rm -rf "$work"
  return $ok
}

manuals_use_installed_names() {
  # A manual page shows a program by the name it is installed as, never its build-tree name.
  local page ok=0
  for page in "$root"/usr/share/man/man1/*.1.gz; do
    if zcat "$page" | grep -n 'tessel-record'; then
      echo "$(basename "$page") names tessel-record"
      ok=1
    fi
  done
  [ -f "$root/usr/share/man/man1/ovl2-record.1.gz" ] || { echo "no ovl2-record(1)"; ok=1; }
  return $ok
}

# The options an item list names: "-h,--help  ..." gives -h and --help, "--host HOST  ..." --host.
option_names() { sed -n 's/^ \+\(-[^ ]*\).*/\1/p' | tr ',' '\n' | sort; }

manual_matches_help() {  # <command>
  local help manual
  help=$("$root/usr/bin/$1" --help | option_names)
  manual=$(MANWIDTH=200 man -l "$root/usr/share/man/man1/$1.1.gz" 2>&1 | col -b |
             awk '/^OPTIONS/ { f = 1; next } /^[A-Z]/ { f = 0 } f' | option_names)
  [ -n "$help" ] || { echo "$1 --help lists no options"; return 1; }
  diff <(echo "$help") <(echo "$manual") && echo "$(wc -l <<<"$help") options"
}

check "lintian: no errors or warnings" lintian_clean
check "apt would install it" apt_would_install
check "desktop-file-validate" desktop-file-validate "$desktop"
check "appstreamcli validate" appstreamcli validate --no-net "$metainfo"
check "menu entry, metainfo and files agree" contents_agree
check "unpacked programs: --version, --help" runs_from_unpacked_root
check "ovl2(1) lists the options of ovl2 --help" manual_matches_help ovl2
check "ovl2-market-sim(1) lists the options of ovl2-market-sim --help" \
  manual_matches_help ovl2-market-sim
check "ovl2-record(1) lists the options of ovl2-record --help" manual_matches_help ovl2-record
check "manual pages use the installed names" manuals_use_installed_names
check "unpacked recorder records the unpacked simulator's feed and keeps an existing file" \
  recorder_records_the_simulator
check "unpacked viewer, started by the menu entry, shows the unpacked simulator's market" \
  xvfb-run -a -s "-screen 0 1280x1024x24" "$here/window.sh" "$root" "$version" "$artifacts"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/bin/bash
# The native window under a virtual X display: it opens, shows the page served by its own
# process (the page's background colour on screen proves it loaded and ran), and Ctrl+Q closes
# it and ends the process. Then, without any display, the application says so, falls back to
# the browser path and still serves. Exits 77 (skipped) when Xvfb or xdotool is missing.
# Usage: window_test.sh TREVANE_BINARY ARTEFACT_DIR
set -u
bin=$1
artefacts=$2
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null 2>&1 || { echo "window_test: $tool missing, skipped"; exit 77; }
done
mkdir -p "$artefacts"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/trevane-window.XXXXXX")
cleanup() {
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "window_test: $*"; echo "--- application output"; cat "$scratch/out.txt" 2>/dev/null; exit 1; }

exec 3>"$scratch/display"
# A laptop's 900 px screen: the window must fit it whole.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 50); do [ -s "$scratch/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$scratch/display")"
[ "$DISPLAY" != ":" ] || fail "Xvfb did not start"

port=$((20000 + RANDOM % 20000))
TREVANE_HOME="$scratch/home" TREVANE_PORT=$port "$bin" --window --no-reload >"$scratch/out.txt" 2>&1 &
app=$!
window=
for _ in $(seq 300); do
  window=$(xdotool search --name '^Kovira Trevane$' 2>/dev/null | head -n1)
  [ -n "$window" ] && break
  kill -0 "$app" 2>/dev/null || fail "the application ended before showing a window"
  sleep 0.1
done
[ -n "$window" ] || fail "no window titled Kovira Trevane"
height=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p')
[ -n "$height" ] && [ "$height" -le 900 ] || fail "the window is ${height:-?} px tall on a 900 px screen"

# The page paints its dark midnight-blue ground (background and cards alike: dark, blue above
# red) once it is loaded from the window's own server; an empty web view is white.
midnight() {
  rgb=$(printf '%s' "$1" | sed -n 's/.*srgb(\([0-9]*\),\([0-9]*\),\([0-9]*\)).*/\1 \2 \3/p')
  [ -n "$rgb" ] || return 1
  set -- $rgb
  [ "$1" -lt 60 ] && [ "$2" -lt 60 ] && [ "$3" -lt 90 ] && [ "$3" -gt $(($1 + 4)) ]
}
loaded=
for _ in $(seq 100); do
  pixel=$(import -window root -crop 1x1+600+500 txt:- 2>/dev/null | tail -n1)
  if midnight "$pixel"; then loaded=1; break; fi
  sleep 0.2
done
import -window root "$artefacts/window.png" 2>/dev/null
[ -n "$loaded" ] || fail "the page never showed in the window (pixel: ${pixel:-none})"
grep -q "Kovira Trevane v" "$scratch/out.txt" || fail "no banner"

xdotool windowfocus --sync "$window" key ctrl+q
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "closing the window did not end the process"
wait "$app"; status=$?
app=
[ "$status" -eq 0 ] || fail "exit status $status after the window closed"

# No display: the browser path, which still serves.
port=$((20000 + RANDOM % 20000))
env -u DISPLAY -u WAYLAND_DISPLAY TREVANE_HOME="$scratch/home2" TREVANE_PORT=$port \
  TREVANE_UI=window TREVANE_NO_BROWSER=1 "$bin" --no-reload >"$scratch/out.txt" 2>&1 &
app=$!
answered=
for _ in $(seq 100); do
  if { exec 4<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
    printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&4
    grep -q "<title>Kovira Trevane</title>" <&4 && answered=1
    exec 4<&-
    [ -n "$answered" ] && break
  fi
  sleep 0.1
done
[ -n "$answered" ] || fail "no page served without a display"
grep -q "^  fenêtre native indisponible (.*) → navigateur$" "$scratch/out.txt" ||
  fail "no fallback line"
kill "$app"; wait "$app"; app=
echo "window_test: window opened, showed the page, closed; browser fallback served"

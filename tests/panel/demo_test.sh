#!/bin/bash
# The demo a newcomer runs: scripts/demo starts the stand-in service and the application signed
# in to it, with sample photos in a folder of its own. Checked over the application's own API:
# the demo account signs in without a form, its events are listed, and the sample folder holds
# photos. Nothing here reaches beyond 127.0.0.1.
# Usage: demo_test.sh BUILD_DIR
set -u
build=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/trevane-demo.XXXXXX")
cleanup() {
  [ -n "${demo:-}" ] && kill -- "-$demo" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "demo_test: $*"; echo "--- demo output"; cat "$scratch/out.txt" 2>/dev/null; exit 1; }

port=$((20000 + RANDOM % 20000))
token=demo-test-token-0123456789abcdef
set -m
env -u DISPLAY -u WAYLAND_DISPLAY -u KOVIRA_EMAIL -u KOVIRA_PASSWORD BUILD_DIR="$build" \
  TREVANE_DEMO_DIR="$scratch/demo" TREVANE_PORT=$port TREVANE_TOKEN=$token TREVANE_NO_BROWSER=1 \
  bash "$root/scripts/demo" >"$scratch/out.txt" 2>&1 &
demo=$!
set +m
for _ in $(seq 300); do
  grep -q "Interface : " "$scratch/out.txt" && break
  kill -0 "$demo" 2>/dev/null || fail "the demo ended before the application served"
  sleep 0.1
done
grep -q "Interface : " "$scratch/out.txt" || fail "the application never served"
# The port it really took: the one asked may have been busy, then the next free one serves.
port=$(sed -n 's|^Interface : http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$scratch/out.txt" | head -n1)
[ -n "$port" ] || fail "no port in the application's banner"
grep -q "rien ne quitte cet ordinateur" "$scratch/out.txt" || fail "no instructions printed"

api() {
  curl -sS --max-time 20 -H "X-Trevane-Token: $token" -H "Content-Type: application/json" \
    -H "Origin: http://127.0.0.1:$port" "$@"
}
login=$(api -X POST --data '{}' "http://127.0.0.1:$port/api/login") || fail "login request failed"
echo "$login" | grep -q '"connected":true' || fail "the demo account did not sign in: $login"
echo "$login" | grep -q '"email":"demo@kovira.test"' || fail "not the demo account: $login"
events=$(api "http://127.0.0.1:$port/api/events") || fail "events request failed"
echo "$events" | grep -q "Semi-marathon des Quais (démo)" || fail "no demo event: $events"
photos=$(ls "$scratch/demo/photos" | wc -l)
[ "$photos" -ge 5 ] || fail "only $photos sample photos"
scan=$(api "http://127.0.0.1:$port/api/scan?path=$scratch/demo/photos") || fail "scan failed"
echo "$scan" | grep -q "\"count\":$photos," || fail "scan does not see the photos: $scan"
echo "demo_test: ok ($photos sample photos)"

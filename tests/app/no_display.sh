#!/usr/bin/env bash
# Without a display the viewer says so and ends with a failure status of its own, not an abort;
# its arguments, Qt's own options among them, never reach Qt (`-platform offscreen` would make it
# start and run).
set -u
bin=$1
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 20 "$bin" -platform offscreen file.stg 2>&1)
status=$?
echo "$out"
[ "$status" -ne 0 ] || { echo "FAIL: status 0 without a display"; exit 1; }
[ "$status" -lt 124 ] || { echo "FAIL: status $status (a timeout, or a signal: the program aborted)"; exit 1; }
grep -q "display" <<<"$out" || { echo "FAIL: no word of the display"; exit 1; }
echo "ok: status $status"

# A display named but not there: the same, found before Qt starts.
out=$(env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:4711 timeout 20 "$bin" 2>&1)
status=$?
echo "$out"
[ "$status" -ne 0 ] && [ "$status" -lt 124 ] || { echo "FAIL: status $status with an unreachable display"; exit 1; }
grep -q "display :4711" <<<"$out" || { echo "FAIL: no word of the display"; exit 1; }
echo "ok: status $status"

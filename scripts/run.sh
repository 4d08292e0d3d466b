#!/usr/bin/env bash
# Builds Varnex and starts the viewer; the build writes a demo backup, build/demo.stg, which the
# viewer's File > Open dialog shows at once (it starts in the build folder). Without a display
# it says so and shows the demo backup with varnex-cli instead.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/install-deps.sh" run
cmake -S "$repo" -B "$repo/build" -G Ninja > /dev/null
cmake --build "$repo/build" -j"$(nproc)" --target varnex varnex-cli demo_backup > /dev/null

show_with_cli() {
    echo "varnex-cli tree build/demo.stg"
    "$repo/build/varnex-cli" tree "$repo/build/demo.stg"
}

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display here (DISPLAY is not set), so the viewer cannot open a window."
    echo "On a desktop, run scripts/run.sh again; meanwhile the demo backup with varnex-cli:"
    echo
    show_with_cli
    exit 0
fi

echo "Starting the viewer: choose File > Open and pick demo.stg ($repo/build/demo.stg)."
status=0
(cd "$repo/build" && ./varnex) || status=$?
case $status in
    0 | 1) exit 0 ;;  # 1: the window was closed, the viewer's normal end
    2)
        echo "The viewer found no display it can use; the demo backup with varnex-cli instead:"
        echo
        show_with_cli
        ;;
    *) exit "$status" ;;
esac

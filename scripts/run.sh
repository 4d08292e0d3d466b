#!/usr/bin/env bash
# Builds Varnex and shows the demo backup that the build writes, with varnex-cli.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/install-deps.sh" run
cmake -S "$repo" -B "$repo/build" -G Ninja > /dev/null
cmake --build "$repo/build" -j"$(nproc)" --target varnex-cli demo_backup > /dev/null
echo "varnex-cli tree build/demo.stg"
"$repo/build/varnex-cli" tree "$repo/build/demo.stg"

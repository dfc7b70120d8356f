#!/usr/bin/env bash
# Installs what is missing, builds, and brings up the example configuration
# with `relay-config serve`: open the printed URL (http://127.0.0.1:8080/)
# to see its status; Ctrl-C stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
"$root/build/tools/relay-config" check "$root/examples/relay.yaml"
exec "$root/build/tools/relay-config" serve "$root/examples/relay.yaml"

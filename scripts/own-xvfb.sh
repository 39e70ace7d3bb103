#!/usr/bin/env bash
# Usage: scripts/own-xvfb.sh PROGRAM [ARGS...]
# Runs PROGRAM with an X server of its own (VELTRANE_XVFB_DISPLAY names it),
# so that window tests run side by side without sharing a display, its focus
# or its pointer. The script becomes PROGRAM (exec): ctest sees the test's own
# exit code and signals, and the server, started with a parent-death signal,
# stops when PROGRAM ends, however it ends.
set -euo pipefail
source "$(dirname "$0")/xvfb.sh"
start_xvfb >/dev/null
# exec skips the EXIT trap: its folder is no longer needed (the server keeps
# its log open).
trap - EXIT
rm -rf "$XVFB_DIR"
exec "$@"

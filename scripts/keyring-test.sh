#!/usr/bin/env bash
# Runs the KeyringIntegration tests of the unit-test binary against a real
# Secret Service: each phase in a fresh D-Bus session (or none) with a
# throw-away HOME and no display, so no password prompt can ever open.
#   no-bus          no session bus at all: the key-file fallback
#   unlocked        gnome-keyring unlocked with a password on stdin
#   locked          a new session whose keyring is not unlocked
#   unlocked-again  the keyring unlocked again: the store opens as before
# Usage: scripts/keyring-test.sh path/to/veltrane_tests
# Exits 77 (skipped) when dbus-run-session or gnome-keyring is missing.
set -u

BIN="${1:?usage: keyring-test.sh path/to/veltrane_tests}"
PHASE_TIMEOUT="${KEYRING_PHASE_TIMEOUT:-60}"

for tool in dbus-run-session dbus-send gnome-keyring-daemon timeout; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: keyring integration test needs '$tool' (apt packages dbus, gnome-keyring; see scripts/install-deps.sh)"
    exit 77
  fi
done

WORK="$(mktemp -d "${TMPDIR:-/tmp}/veltrane-keyring.XXXXXX")"
export HOME="$WORK/home"
export XDG_RUNTIME_DIR="$WORK/run"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
export VELTRANE_KEYRING_TEST_DIR="$WORK/documents"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp}"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$VELTRANE_KEYRING_TEST_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

trap 'rm -rf "$WORK"' EXIT

# Inside a session: optionally start an unlocked keyring daemon (in the
# foreground, so its pid is ours to stop), then run one phase.
PHASE_BODY='
keyring_pid=""
if [ "$UNLOCK" = 1 ]; then
  printf "%s" "veltrane-test-password" |
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring_pid=$!
  for _ in $(seq 1 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true" && break
    sleep 0.05
  done
fi
"$BIN" --gtest_filter="KeyringIntegration.$TEST_NAME"
rc=$?
[ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null
exit $rc
'

run_phase() {
  local phase="$1" test_name="$2" mode="$3"
  echo "== keyring phase: $phase"
  local rc
  if [ "$mode" = none ]; then
    VELTRANE_KEYRING_PHASE="$phase" timeout -k 5 "$PHASE_TIMEOUT" \
      "$BIN" --gtest_filter="KeyringIntegration.$test_name"
    rc=$?
  else
    local unlock=0
    [ "$mode" = unlocked ] && unlock=1
    VELTRANE_KEYRING_PHASE="$phase" UNLOCK="$unlock" BIN="$BIN" TEST_NAME="$test_name" \
      timeout -k 5 "$PHASE_TIMEOUT" dbus-run-session -- bash -c "$PHASE_BODY"
    rc=$?
  fi
  if [ "$rc" -ne 0 ]; then
    [ "$rc" -eq 124 ] && echo "keyring phase $phase timed out after ${PHASE_TIMEOUT}s"
    echo "keyring phase $phase failed (exit $rc)"
    exit 1
  fi
}

run_phase no-bus NoSessionBus none
run_phase unlocked UnlockedSecretService unlocked
run_phase locked LockedSecretService session
run_phase unlocked-again UnlockedAgain unlocked
echo "keyring integration: all phases passed"

# Sourced by ./test and scripts/bench-smoke.sh: start_xvfb starts a headless X
# server for the run and exports VELTRANE_XVFB_DISPLAY; it stops when the
# sourcing script exits. Xvfb picks a free display itself (-displayfd writes
# its number once the server accepts connections), so a server of the same
# number elsewhere on the machine cannot collide with it.
XVFB_PID=""
XVFB_DIR="$(mktemp -d "${TMPDIR:-/tmp}/veltrane-xvfb.XXXXXX")"
cleanup() {
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi
  rm -rf "$XVFB_DIR"
}
trap cleanup EXIT
start_xvfb() {
  if ! command -v Xvfb >/dev/null; then
    echo "ERROR: Xvfb is not installed (package xvfb, see scripts/install-deps.sh); the real-window tests and benchmarks need it." >&2
    exit 1
  fi
  # The background job opens the file itself, maybe after the loop below
  # first reads it: made here, a read before then finds it empty.
  : >"$XVFB_DIR/display"
  # The server goes with the process that started it (also when that one is
  # killed or execs another program: see scripts/own-xvfb.sh).
  setpriv --pdeathsig TERM Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp \
    3>"$XVFB_DIR/display" 2>"$XVFB_DIR/log" &
  XVFB_PID=$!
  local display="" i
  for i in $(seq 1 300); do
    display="$(tr -dc '0-9' <"$XVFB_DIR/display")"
    [ -n "$display" ] && break
    if ! kill -0 "$XVFB_PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ -z "$display" ]; then
    if kill -0 "$XVFB_PID" 2>/dev/null; then
      echo "ERROR: Xvfb did not get ready within 30 s. Its output:" >&2
    else
      echo "ERROR: Xvfb exited before it was ready. Its output:" >&2
    fi
    cat "$XVFB_DIR/log" >&2
    exit 1
  fi
  # It said it is ready; check that it answers before any test relies on it.
  for i in $(seq 1 100); do
    if xdpyinfo -display ":$display" >/dev/null 2>&1; then
      export VELTRANE_XVFB_DISPLAY=":$display"
      echo "Xvfb on display :$display"
      return
    fi
    sleep 0.1
  done
  echo "ERROR: Xvfb on display :$display does not answer (xdpyinfo). Its output:" >&2
  cat "$XVFB_DIR/log" >&2
  exit 1
}

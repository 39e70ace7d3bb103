# Shared build environment; sourced by ./run, ./test and the benchmark script.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
JOBS="${JOBS:-$(nproc)}"

configure_and_build() {
  # $1 build dir, remaining args: extra cmake options. A tree is configured
  # again when the options differ from the ones it was made with (a tree of
  # an older ./test that still built the benchmarks).
  local dir="$1"; shift
  local stamp="$dir/.veltrane-options"
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@"
  elif [ "$(cat "$stamp" 2>/dev/null)" != "$*" ]; then
    cmake "$dir" "$@"
  fi
  printf '%s' "$*" >"$stamp"
  cmake --build "$dir" -j "$JOBS"
}

# Sourced by the end-to-end scripts: sets tolva from $1 (default
# build/release/tools/tolva) and baseline from $2 (another build's tolva,
# timed in the same rounds; empty when not given), both absolute, and stops
# when either is not an executable.
tolva=$(realpath "${1:-build/release/tools/tolva}")
[ -x "$tolva" ] || { echo "no tolva at $tolva" >&2; exit 1; }
baseline=
if [ -n "${2:-}" ]; then
  baseline=$(realpath "$2")
  [ -x "$baseline" ] || { echo "no tolva at $baseline" >&2; exit 1; }
fi

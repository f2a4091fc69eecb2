# Sourced (with the script's own arguments) by the tests that hold the Windows build against
# the Linux one: sets linux, windows and emulator, skips (exit 77) without a Linux build of
# the tool, and moves into a private temporary folder, loomsmith-$peer_tag-*, removed at exit.
linux="$1" windows="$2" emulator="$3"
if [[ ! -x "$linux" ]]; then
  echo "SKIPPED: no Linux build of the tool at $linux"
  exit 77
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/loomsmith-${peer_tag:-peer}-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

#!/usr/bin/env bash
# Installs Debian's espeak-ng, which speaks the spoken-digits corpus, when it is
# missing.  Needs apt-get and root (or sudo); says what to do otherwise.
set -euo pipefail

if command -v espeak-ng >/dev/null 2>&1; then
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  as_root=(sudo)
else
  as_root=(unavailable)
fi
if [ "${as_root[0]:-}" = unavailable ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "espeak-ng is not installed, and cannot be installed here: that needs apt-get" >&2
  echo "and root (or sudo without a password)." >&2
  echo "Install espeak-ng with your system's package manager (Debian/Ubuntu:" >&2
  echo "'sudo apt-get install espeak-ng'), then run this command again." >&2
  exit 1
fi
echo "espeak-ng is not installed; installing it with apt-get..."
# Non-interactive, so that no package asks a question; the package lists of a
# fresh machine may be empty or stale: refresh them once when the first attempt
# fails.
apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -q)
"${apt[@]}" install espeak-ng >/dev/null ||
  { "${apt[@]}" update >/dev/null && "${apt[@]}" install espeak-ng >/dev/null; }

#!/usr/bin/env bash
# The main job: make the spoken-digits corpus, train a language model and a
# speech recognizer on it, and print their error rates on "test-clean".
# Extra arguments go to examples/train_digits.py (e.g. --config my.yaml).
set -euo pipefail
cd "$(dirname "$0")/.."

# The corpus is spoken by espeak-ng, a Debian package.
if ! command -v espeak-ng >/dev/null 2>&1; then
  echo "espeak-ng is not installed; installing it with apt-get..."
  if [ "$(id -u)" -eq 0 ]; then
    as_root=()
  elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    as_root=(unavailable)
  fi
  if [ "${as_root[0]:-}" = unavailable ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "Cannot install espeak-ng here: that needs apt-get and root (or sudo)." >&2
    echo "Install espeak-ng with your system's package manager (Debian/Ubuntu:" >&2
    echo "'sudo apt-get install espeak-ng'), then run this command again." >&2
    exit 1
  fi
  "${as_root[@]}" apt-get install -y -q espeak-ng >/dev/null ||
    { "${as_root[@]}" apt-get update -q >/dev/null && "${as_root[@]}" apt-get install -y -q espeak-ng >/dev/null; }
fi

bash tools/install.sh
python examples/train_digits.py "$@"

#!/usr/bin/env bash
# The main job: make the spoken-digits corpus, train a language model and a
# speech recognizer on it, and print their error rates on "test-clean".
# Extra arguments go to examples/train_digits.py (e.g. --config my.yaml).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install_espeak.sh
bash tools/install.sh
# The modules are built in place: the checkout is where Python finds them.
PYTHONPATH="$PWD${PYTHONPATH:+:$PYTHONPATH}" python examples/train_digits.py "$@"

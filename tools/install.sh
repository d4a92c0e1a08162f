#!/usr/bin/env bash
# Installs the dependencies and builds every extension module in place.
set -euo pipefail
cd "$(dirname "$0")/.."

# The CPU build of torch that the modules are compiled against.
python -m pip install --quiet torch==2.13.0
python -m pip install --quiet -r requirements.txt

# PyPI's torchaudio wheels pin their own torch and ship native libraries built
# for CUDA.  Only the SpecAugment transforms are used, which are plain PyTorch:
# install torchaudio without its torch pin and, if its native libraries cannot
# load beside this torch, set them aside so that the Python part imports.
python -m pip install --quiet --no-deps torchaudio==2.11.0
python tools/torchaudio_python_only.py

if [ -d /usr/lib/ccache ]; then
  export PATH="/usr/lib/ccache:$PATH"
fi
python setup.py --quiet build_ext --inplace

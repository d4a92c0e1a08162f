"""Sets torchaudio's native libraries aside when they cannot load beside our torch.

PyPI's torchaudio is built against CUDA (its libraries need libc10_cuda.so); with
the CPU build of torch, `import torchaudio` fails while loading them.  Without the
libraries torchaudio falls back to its pure-PyTorch code, which covers the
transforms this project uses.  The libraries are moved, not deleted, into
`lib/unloadable/`, so a reinstall of torchaudio restores them.
"""

import importlib.util
import subprocess
import sys
from pathlib import Path


def imports_cleanly() -> bool:
    probe = "import torchaudio.transforms"
    return subprocess.run([sys.executable, "-c", probe], capture_output=True).returncode == 0


def main() -> int:
    if imports_cleanly():
        return 0
    found = importlib.util.find_spec("torchaudio")
    if found is None or found.origin is None:
        print("torchaudio is not installed", file=sys.stderr)
        return 1
    lib_dir = Path(found.origin).parent / "lib"
    aside = lib_dir / "unloadable"
    aside.mkdir(exist_ok=True)
    for library in lib_dir.glob("*.so"):
        library.rename(aside / library.name)
    if not imports_cleanly():
        print("torchaudio still fails to import", file=sys.stderr)
        return 1
    print(f"torchaudio: native libraries set aside in {aside}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

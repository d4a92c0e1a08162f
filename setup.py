"""Build script: every C++ source under csrc/<package>/ is one extension module.

`csrc/vornic/model/masks.cpp` builds `vornic.model.masks`; `csrc/common/` holds the
shared headers and is never a module.  Set VORNIC_MODULES to a comma-separated list
of dotted module names to build only those (handy while working on one module).
"""

import copy
import os
from pathlib import Path

from setuptools import Extension, find_packages, setup
from torch.utils.cpp_extension import BuildExtension, CppExtension, include_paths

ROOT = Path(__file__).resolve().parent
CSRC = ROOT / "csrc"
PACKAGES = ("vornic", "tavrix")


def discover_modules():
    """Map each dotted module path to its C++ source, in a stable order."""
    modules = {}
    for package in PACKAGES:
        for source in sorted((CSRC / package).rglob("*.cpp")):
            dotted = ".".join(source.relative_to(CSRC).with_suffix("").parts)
            modules[dotted] = source.relative_to(ROOT).as_posix()
    wanted = os.environ.get("VORNIC_MODULES")
    if wanted:
        names = [name.strip() for name in wanted.split(",") if name.strip()]
        unknown = sorted(set(names) - set(modules))
        if unknown:
            raise SystemExit(f"unknown modules: {', '.join(unknown)}")
        modules = {name: modules[name] for name in names}
    return modules


# torch's headers give some bit-fields default member initialisers, a C++20
# feature that compilers accept in C++17 mode with a warning per include;
# -Wno-c++20-extensions keeps the build output to our own warnings.  ATen's
# vector headers carry loop hints for other compilers; PyTorch builds itself
# with -Wno-unknown-pragmas as well.
COMPILE_ARGS = [
    "-O2",
    "-g0",
    "-std=c++17",
    "-Wno-c++20-extensions",
    "-Wno-unknown-pragmas",
    "-fvisibility=hidden",
]


def extension(name, source):
    if name.startswith("tavrix."):
        # tavrix works on NumPy arrays only: pybind11 (header-only, the copy
        # that ships with torch) and no link to the torch libraries.  Its loops
        # are plain C++ left to the vectoriser, which at -O2 (GCC's "very
        # cheap" cost model) skips every loop whose trip count is not a known
        # multiple of the vector width.
        return Extension(
            name=name,
            sources=[source],
            include_dirs=[str(CSRC), include_paths()[0]],
            extra_compile_args=COMPILE_ARGS + ["-fvect-cost-model=dynamic"],
            language="c++",
        )
    return CppExtension(
        name=name,
        sources=[source],
        include_dirs=[str(CSRC)],
        extra_compile_args=COMPILE_ARGS,
    )


class ParallelBuild(BuildExtension):
    """Builds the extensions side by side, each in its own temporary directory.

    Every module is a single source, so ninja has nothing to overlap inside one
    extension; the speed-up comes from compiling the modules at the same time.
    Separate temporary directories keep their ninja files apart.
    """

    def finalize_options(self):
        super().finalize_options()
        if self.parallel is None:
            self.parallel = os.cpu_count() or 1

    def build_extension(self, ext):
        own = copy.copy(self)
        own.build_temp = os.path.join(self.build_temp, ext.name)
        BuildExtension.build_extension(own, ext)


setup(
    packages=find_packages(include=[f"{p}*" for p in PACKAGES]),
    ext_modules=[extension(name, source) for name, source in discover_modules().items()],
    cmdclass={"build_ext": ParallelBuild},
    zip_safe=False,
)

"""The build of `pip install .`: CMake builds the velmora module (the same
targets and flags as `make build`) and installs its Python component into a
staging folder, whose package goes into the wheel: the extension, the
stand-in host and the plug-in side by side with the package's Python files.

VELMORA_CMAKE_BUILD_DIR=DIR reuses a configured build tree (e.g. build/);
otherwise a build tree is made under build-pip/.
"""

import os
import re
import shutil
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

ROOT = os.path.dirname(os.path.abspath(__file__))
os.makedirs(os.path.join(ROOT, "build-pip"), exist_ok=True)  # setuptools' build and egg-info folder


def version() -> str:
    """The project's version, as CMakeLists.txt states it."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(Velmora VERSION ([0-9.]+)", f.read()).group(1)


class BuildWithCMake(build_py):
    def run(self):
        build = os.environ.get("VELMORA_CMAKE_BUILD_DIR") or os.path.join(ROOT, "build-pip", "cmake")
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                            f"-DPython3_EXECUTABLE={sys.executable}", "-DVELMORA_BUILD_TESTS=OFF",
                            "-DVELMORA_BUILD_BENCH=OFF"], check=True)
        subprocess.run(["cmake", "--build", build, "--target", "velmora_python", "-j", str(os.cpu_count() or 1)],
                       check=True)
        stage = os.path.join(os.path.abspath(self.build_lib), "..", "velmora-stage")
        shutil.rmtree(stage, ignore_errors=True)
        subprocess.run(["cmake", "--install", build, "--component", "python", "--prefix", stage], check=True,
                       env={**os.environ, "PYTHONUSERBASE": os.path.join(stage, "none")})
        site = subprocess.run([sys.executable, os.path.join(ROOT, "python", "site_dir.py"), stage], check=True,
                              capture_output=True, text=True).stdout.strip()
        target = os.path.join(self.build_lib, "velmora")
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(os.path.join(stage, site, "velmora"), target)


class BinaryDistribution(Distribution):
    """The wheel holds compiled libraries: it is for this platform only."""

    def has_ext_modules(self):
        return True


setup(
    version=version(),
    packages=["velmora"],
    package_dir={"velmora": "python/velmora"},
    cmdclass={"build_py": BuildWithCMake},
    distclass=BinaryDistribution,
    options={"build": {"build_base": "build-pip"}, "egg_info": {"egg_base": "build-pip"}},
    zip_safe=False,
)

"""Builds the Python package with the project's CMake: `pip install --no-build-isolation .`

The extension module is the one CMake builds for the tests (python/src/module.cpp over the
library core); setuptools only drives CMake and puts the module beside coldiv/__init__.py.
The version is CMake's project version, the one number every part of coldiv takes.
"""

import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
(ROOT / "build-pip").mkdir(exist_ok=True)


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(coldiv VERSION ([0-9.]+)", text).group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release", "-DCOLDIV_BUILD_TESTS=OFF", "-DCOLDIV_BUILD_GUI=OFF",
            "-DPython_EXECUTABLE=" + sys.executable,
        ])
        subprocess.check_call(["cmake", "--build", str(build), "--target", "coldiv_python_core"])
        built = next((build / "python" / "coldiv").glob("_core*"))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=project_version(),
    packages=["coldiv"],
    package_dir={"coldiv": "python/coldiv"},
    ext_modules=[CMakeExtension("coldiv._core")],
    cmdclass={"build_ext": CMakeBuild},
    # Away from build/, the programs' own build folder.
    options={"build": {"build_base": "build-pip"}, "egg_info": {"egg_base": "build-pip"}},
)

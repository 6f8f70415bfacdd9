"""The module in a fresh interpreter with nothing but the documented path:
from the build tree (PYTHONPATH=build/python) and installed by
`cmake --install` (the module, the stand-in host and the plug-in side by
side in site-packages)."""

import os
import subprocess
import sys

SCRIPT = """
import sys, velmora
fit = velmora.fit_trapezoid([0, 0, 1, 1, 1, 0, 0, 0])
assert fit.breakpoints == (1, 2, 4, 5), fit
r = velmora.run(sys.argv[1:3], sys.argv[3:5], rois=sys.argv[5], factor=2, single_trial=False)
assert r.completed and len(r.maps) == 4 and len(r.table) == 6, r
print(velmora.__file__)
print(velmora._velmora.plugin_path)
"""


def fresh(pythonpath, demo, cwd):
    """Runs SCRIPT in a new interpreter whose environment holds only PATH and PYTHONPATH."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": pythonpath}
    done = subprocess.run([sys.executable, "-c", SCRIPT, *demo.bold, *demo.events, demo.rois],
                          env=env, cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_build_tree_import_in_a_fresh_interpreter(demo, tmp_path):
    build = os.environ["VELMORA_BUILD_DIR"]
    module, plugin = fresh(os.path.join(build, "python"), demo, tmp_path)
    assert module.startswith(os.path.join(build, "python", "velmora"))
    assert plugin == os.path.join(build, "lib", "libVelmoraMap.so")


def test_installed_package_imports_in_a_fresh_interpreter(demo, tmp_path):
    build = os.environ["VELMORA_BUILD_DIR"]
    root = tmp_path / "root"
    subprocess.run(["cmake", "--install", build, "--component", "python", "--prefix", str(root)], check=True,
                   capture_output=True)
    site = os.path.join(root, os.environ["VELMORA_PYTHON_INSTALL_DIR"])
    installed = sorted(os.listdir(os.path.join(site, "velmora")))
    assert {"__init__.py", "__init__.pyi", "py.typed", "libVelmoraMap.so", "libvelmora_standin.so"} <= set(installed)
    module, plugin = fresh(site, demo, tmp_path)
    assert module == os.path.join(site, "velmora", "__init__.py")
    assert plugin == os.path.join(site, "velmora", "libVelmoraMap.so")

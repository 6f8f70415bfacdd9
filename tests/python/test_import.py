"""The module in a fresh interpreter with nothing but the documented path:
from the build tree (PYTHONPATH=build/python) and installed by
`cmake --install` (the module, the stand-in host and the plug-in side by
side in the site folder of the prefix: imported from the user base without
any path, from another prefix with its standard site-packages folder)."""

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


def fresh(pythonpath, demo, cwd, python=sys.executable, **more):
    """Runs SCRIPT in a new interpreter whose environment holds only PATH and PYTHONPATH (and `more`)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **more}
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    done = subprocess.run([python, "-c", SCRIPT, *demo.bold, *demo.events, demo.rois],
                          env=env, cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_build_tree_import_in_a_fresh_interpreter(demo, tmp_path):
    build = os.environ["VELMORA_BUILD_DIR"]
    module, plugin = fresh(os.path.join(build, "python"), demo, tmp_path)
    assert module.startswith(os.path.join(build, "python", "velmora"))
    assert plugin == os.path.join(build, "lib", "libVelmoraMap.so")


def install(prefix, **env):
    build = os.environ["VELMORA_BUILD_DIR"]
    subprocess.run(["cmake", "--install", build, "--component", "python", "--prefix", str(prefix)], check=True,
                   capture_output=True, env={**os.environ, **env})


def test_installed_package_imports_in_a_fresh_interpreter(demo, tmp_path):
    root = tmp_path / "root"
    install(root)
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    site = os.path.join(root, "lib", version, "site-packages")  # the prefix's standard site folder
    installed = sorted(os.listdir(os.path.join(site, "velmora")))
    assert {"__init__.py", "__init__.pyi", "py.typed", "libVelmoraMap.so", "libvelmora_standin.so"} <= set(installed)
    module, plugin = fresh(site, demo, tmp_path)
    assert module == os.path.join(site, "velmora", "__init__.py")
    assert plugin == os.path.join(site, "velmora", "libVelmoraMap.so")


def test_installed_into_the_user_base_imports_without_a_path(demo, tmp_path):
    # --prefix "$HOME/.local" is the user base: python3 imports from its user
    # site without PYTHONPATH (PYTHONUSERBASE stands for $HOME/.local here).
    base = tmp_path / "userbase"
    install(base, PYTHONUSERBASE=str(base))
    module, plugin = fresh(None, demo, tmp_path, PYTHONUSERBASE=str(base))
    assert module.startswith(str(base)) and "site-packages" in module
    assert plugin.startswith(str(base))


def test_pip_install_from_the_checkout_in_a_virtual_environment(demo, tmp_path):
    # What Debian ships: venv, pip, setuptools and wheel from the system,
    # no package index; the build reuses this build tree.
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    pip = [python, "-m", "pip", "--disable-pip-version-check"]
    env = {**os.environ, "VELMORA_CMAKE_BUILD_DIR": os.environ["VELMORA_BUILD_DIR"], "PYTHONPATH": ""}
    done = subprocess.run(pip + ["install", "--no-build-isolation", "--no-index", os.environ["VELMORA_SOURCE_DIR"]],
                          env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    module, plugin = fresh(None, demo, tmp_path, python=python)
    assert module.startswith(str(venv)) and plugin.startswith(str(venv))
    shown = subprocess.run(pip + ["show", "velmora"], env=env, capture_output=True, text=True, check=True).stdout
    assert "Name: velmora" in shown
    package = os.path.dirname(module)
    subprocess.run(pip + ["uninstall", "--yes", "velmora"], env=env, capture_output=True, check=True)
    assert not os.path.exists(package)

"""The README's Python snippet, run as it stands on the demo study in a
fresh interpreter (with the plot when matplotlib is installed)."""

import importlib.util
import os
import re
import subprocess
import sys


def test_readme_snippet(tmp_path):
    readme = open(os.environ["VELMORA_README"], encoding="utf-8").read()
    section = readme[readme.index("## Python"):]
    snippet = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    subprocess.run([os.environ["VELMORA_COMMAND"], "simulate", "--out", "study"], cwd=tmp_path, check=True,
                   capture_output=True)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "MPLBACKEND": "Agg",
           "PYTHONPATH": os.path.join(os.environ["VELMORA_BUILD_DIR"], "python")}
    done = subprocess.run([sys.executable, "-c", snippet], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "time_to_peak" in done.stdout and "early" in done.stdout
    assert (tmp_path / "onset.png").exists() == (importlib.util.find_spec("matplotlib") is not None)

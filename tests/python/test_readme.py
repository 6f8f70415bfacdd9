"""The README as a new user meets it: every command block runs as written.

Rules (the README says them too, under "Other targets"):
- A fenced block whose info string is ``sh`` or ``bash`` is a command block.
  Blocks without a language (sample output) are not run; the ``python``
  block is run by test_readme_snippet below, on the study the command
  blocks' ``velmora simulate --out study`` writes.
- The command blocks run in README order, one after the other, in one
  scratch folder: the files an earlier block wrote are there, its shell
  variables are not (each block sets its own). Each block runs by itself
  in ``bash -e -o pipefail`` with HOME and TMPDIR inside the scratch folder
  and ``build`` there a link to the build tree, so ``build/bin/velmora``
  is the velmora under test, ``$HOME/.local`` is the scratch folder's and
  ``python3`` is the interpreter that runs the tests.
- A block is not run when the line just above its fence is the marker
  ``<!-- not run by the README test: REASON -->`` (a SLURM cluster, the
  checkout's own build or install, the whole test suite, benchmarks); the
  test prints each block it passes over with its reason.
- A block passes when it ends with exit status 0 within BLOCK_SECONDS.
"""

import importlib.util
import os
import re
import subprocess
import sys

BLOCK_SECONDS = 300
MARKER = re.compile(r"<!-- not run by the README test: (.+?) -->\n\Z")


def readme_blocks(text):
    """(line, language, code, reason to pass it over or None) of each fenced block."""
    blocks = []
    for m in re.finditer(r"^```(\w*)[^\n]*\n(.*?)^```", text, re.S | re.M):
        before = text[:m.start()]
        skip = MARKER.search(before)
        blocks.append((before.count("\n") + 1, m.group(1), m.group(2), skip.group(1) if skip else None))
    return blocks


def test_every_command_block_runs_as_written(tmp_path):
    text = open(os.environ["VELMORA_README"], encoding="utf-8").read()
    blocks = [b for b in readme_blocks(text) if b[1] in ("sh", "bash")]
    assert len(blocks) > 10
    (tmp_path / "build").symlink_to(os.environ["VELMORA_BUILD_DIR"], target_is_directory=True)
    (tmp_path / "tmp").mkdir()
    # python3 is the interpreter of the tests (the one with the module's packages).
    path = os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
    env = {"PATH": path, "HOME": str(tmp_path), "TMPDIR": str(tmp_path / "tmp"),
           "LANG": "C.UTF-8", "MPLBACKEND": "Agg", "PYTHONDONTWRITEBYTECODE": "1"}
    ran = 0
    for line, _, code, skip in blocks:
        if skip:
            print(f"README line {line}: not run ({skip})")
            continue
        done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", code], cwd=tmp_path, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=BLOCK_SECONDS)
        assert done.returncode == 0, f"README line {line}: exit status {done.returncode}\n{code}\n{done.stderr[-3000:]}"
        ran += 1
    assert ran > 10


def test_readme_snippet(tmp_path):
    """The Python block, run as it stands on the demo study in a fresh
    interpreter (with the plot when matplotlib is installed)."""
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


def test_readme_names_the_measures_of_the_catalogue():
    """The outputs' list of measures in the README is the catalogue's, in order."""
    import velmora

    readme = open(os.environ["VELMORA_README"], encoding="utf-8").read()
    sentence = re.search(r"`<measure>` is (.*?), and with single-trial", readme, re.S).group(1)
    assert re.findall(r"`(\w+)`", sentence) == list(velmora._velmora.measure_labels)

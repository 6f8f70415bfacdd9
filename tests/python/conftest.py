"""Shared fixtures: the demo study (velmora simulate) and `velmora run` on it."""

import os
import subprocess
from pathlib import Path

import pytest

VELMORA = os.environ.get("VELMORA_COMMAND", "velmora")


class Demo:
    """The demo study's files, and the velmora command's run on them."""

    def __init__(self, root: Path):
        self.root = root
        subprocess.run([VELMORA, "simulate", "--out", str(root / "study")], check=True, capture_output=True)
        func, anat = root / "study/sub-sim/func", root / "study/sub-sim/anat"
        self.bold = [str(func / f"sub-sim_task-flash_run-{r}_bold.nii.gz") for r in (1, 2)]
        self.events = [str(func / f"sub-sim_task-flash_run-{r}_events.tsv") for r in (1, 2)]
        self.rois = str(anat / "sub-sim_desc-rois_dseg.nii.gz")
        self.roi_names = str(anat / "sub-sim_desc-rois_dseg.tsv")
        self.answers = {"factor": 2, "window": 12000}

    def files(self):
        return dict(rois=self.rois, roi_names=self.roi_names)

    def command_run(self, out: Path, *flags: str, answers=None):
        """`velmora run` on the study with these answers (default: the
        study's); the lines of its log (OUT/velmora.log)."""
        args = [VELMORA, "run", "--rois", self.rois, "--roi-names", self.roi_names, "--out", str(out)]
        for b, e in zip(self.bold, self.events):
            args += ["--bold", b, "--events", e]
        for key, value in (self.answers if answers is None else answers).items():
            args += [f"--{key.replace('_', '-')}", str(value)]
        done = subprocess.run(args + list(flags), capture_output=True, text=True, stdin=subprocess.DEVNULL)
        assert done.returncode == 0, done.stderr
        return (out / "velmora.log").read_text(encoding="utf-8").splitlines()


@pytest.fixture(scope="session")
def demo(tmp_path_factory):
    return Demo(tmp_path_factory.mktemp("demo"))


@pytest.fixture(scope="session")
def command_run(demo, tmp_path_factory):
    """The command's run: (output folder, log lines)."""
    out = tmp_path_factory.mktemp("command")
    return out, demo.command_run(out)

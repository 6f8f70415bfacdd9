"""Ctrl-C during velmora.run: the KeyboardInterrupt comes within a second,
the abandoned run leaves no temporary folder, and the next run in the same
interpreter gives the command's maps."""

import os
import signal
import subprocess
import sys
import time

import nibabel as nib
import numpy as np

# A voxel run of several seconds (17,280 voxels, factor 4, single trials),
# interrupted, then the demo study's run.
SCRIPT = r"""
import os, sys, numpy as np, velmora
demo_bold, demo_events, rois, roi_names, out = sys.argv[1:6]
rng = np.random.default_rng(0)
shape = (24, 24, 30, 400)
bold = (1000 + rng.standard_normal(shape, dtype=np.float32)).astype(np.float32)
events = [(float(t), 1.0, "flash") for t in range(10, 380, 12)]
print("running", flush=True)
try:
    velmora.run(bold, events, tr=1.0, affine=np.eye(4), mask=np.ones(shape[:3], bool), mode=3, factor=4,
                single_trial=True)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
r = velmora.run(demo_bold.split(","), demo_events.split(","), rois=rois, roi_names=roi_names, factor=2,
                window=12000)
np.save(out, np.asarray(r.maps["onset"].dataobj))
print("again", sorted(os.listdir(os.environ["TMPDIR"])) == [os.path.basename(r.out_dir)], flush=True)
"""


def test_ctrl_c_takes_effect_within_a_second_and_the_module_still_works(demo, command_run, tmp_path):
    out, _ = command_run
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    env = {**os.environ, "TMPDIR": str(temporary)}
    child = subprocess.Popen([sys.executable, "-c", SCRIPT, ",".join(demo.bold), ",".join(demo.events), demo.rois,
                              demo.roi_names, str(tmp_path / "onset.npy")],
                             stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "running"
        time.sleep(1.5)  # inside the plug-in's estimation
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "interrupted"
        assert time.monotonic() - sent < 1.0
        # The next run waited for the abandoned one, which removed its folder.
        assert child.stdout.readline().strip() == "again True"
        assert child.wait(timeout=120) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    saved = np.asarray(nib.load(out / "latency_desc-onset_map.nii.gz").dataobj)
    assert np.array_equal(np.load(tmp_path / "onset.npy").view(np.uint32), saved.view(np.uint32))
    assert os.listdir(temporary) == []  # the second run's folder went with its result at exit

"""velmora design against an independent simulation: a study written with
numpy (canonical responses from scipy's gamma densities, white noise at a
known contrast-to-noise) mapped by `velmora run` gives the same SD of the
onset estimate (within the standard errors) and the same bias (within one
resampled step) as `velmora design` on the same schedule, TR and
contrast-to-noise; and --noise-from recovers a series' contrast-to-noise and
AR(1) coefficient within 10 %."""

import json
import os
import subprocess

import nibabel as nib
import numpy as np
from scipy import stats

VELMORA = os.environ.get("VELMORA_COMMAND", "velmora")
TR_S = 2.0


def canonical(t):
    """Double gamma (shapes 6 and 16, ratio 1/6), scaled to peak 1."""
    grid = np.arange(0, 40, 0.001)
    h = lambda x: np.where(x > 0, stats.gamma.pdf(x, 6) - stats.gamma.pdf(x, 16) / 6, 0.0)
    return h(t) / h(grid).max()


def write_schedule(path, onsets):
    with open(path, "w") as f:
        f.write("onset\tduration\ttrial_type\n")
        for onset in onsets:
            f.write(f"{onset:g}\t0\tgo\n")


def schedule(rng, trials, first=8.0):
    return np.round(first + np.cumsum(rng.uniform(12, 16, trials)) - 12, 1)


def series(onsets, volumes, shift, cnr, voxels, rng, ar1=0.0, baseline=1000.0):
    """voxels x volumes: baseline * (1 + (response + noise) / 100), peak 1 %."""
    times = np.arange(volumes) * TR_S
    response = sum(canonical(times - onset - shift) for onset in onsets)
    noise = rng.standard_normal((voxels, volumes))
    for k in range(1, volumes):
        noise[:, k] = ar1 * noise[:, k - 1] + np.sqrt(1 - ar1**2) * noise[:, k]
    return baseline * (1 + (response + noise / cnr) / 100)


def write_bold(path, rows, shape):
    data = rows.reshape(shape + (rows.shape[-1],), order="F").astype(np.float32)
    image = nib.Nifti1Image(data, np.eye(4))
    image.header.set_xyzt_units("mm", "sec")
    image.header["pixdim"][4] = TR_S
    nib.save(image, path)


def run(*args):
    done = subprocess.run([VELMORA, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    return done


def test_design_matches_an_independent_simulation(tmp_path):
    rng = np.random.default_rng(7)
    volumes, copies, shape = 200, 400, (20, 20, 2)
    runs = [schedule(rng, 24) for _ in range(2)]
    bold, events = [], []
    for r, onsets in enumerate(runs):
        rows = np.concatenate([series(onsets, volumes, s, 1.0, copies, rng) for s in (0.0, 1.0)])
        bold.append(str(tmp_path / f"run-{r + 1}_bold.nii.gz"))
        events.append(str(tmp_path / f"run-{r + 1}_events.tsv"))
        write_bold(bold[-1], rows, shape)
        write_schedule(events[-1], onsets)
    nib.save(nib.Nifti1Image(np.ones(shape, np.uint8), np.eye(4)), str(tmp_path / "mask.nii.gz"))
    answers = ["--factor", "2", "--single-trial", "no", "--window", "16000"]
    args = ["run", "--mask", str(tmp_path / "mask.nii.gz"), "--mode", "3", "--out", str(tmp_path / "run"), *answers]
    for b, e in zip(bold, events):
        args += ["--bold", b, "--events", e]
    run(*args)
    onset = np.asarray(nib.load(str(tmp_path / "run/latency_desc-onset_map.nii.gz")).dataobj).ravel(order="F")
    onset = np.where(onset == -1, np.nan, onset)
    unchanged, shifted = onset[:copies], onset[copies:]
    assert np.isnan(onset).mean() < 0.05
    bias = np.nanmean(shifted) - np.nanmean(unchanged) - 1.0
    sd = np.nanstd(shifted, ddof=1)
    sd_se = sd / np.sqrt(2 * (np.sum(~np.isnan(shifted)) - 1))

    design_args = ["design", "--tr", "2000", "--volumes", str(volumes), "--cnr", "1", "--shift", "1",
                   "--change", "onset", "--voxels", "1000", "--out", str(tmp_path / "design"), *answers]
    for e in events:
        design_args += ["--events", e]
    run(*design_args)
    with open(tmp_path / "design/design.json") as f:
        design = json.load(f)
    setting = design["settings"][0]
    row = next(c for c in setting["changes"] if c["measure"] == "onset" and c["own"])
    assert setting["step_s"] == 1.0
    # Both SDs are estimates: they agree within two standard errors of
    # their difference.
    assert abs(row["sd"] - sd) <= 2 * np.hypot(row["sd_se"], sd_se), (row, sd, sd_se)
    assert abs(row["bias"] - bias) <= setting["step_s"], (row, bias)


def test_noise_from_recovers_contrast_to_noise_and_ar1(tmp_path):
    rng = np.random.default_rng(11)
    volumes, voxels, shape = 400, 300, (15, 20, 1)
    onsets = schedule(rng, 55)
    rows = series(onsets, volumes, 0.0, 1.0, voxels, rng, ar1=0.4)
    write_bold(str(tmp_path / "pilot_bold.nii.gz"), rows, shape)
    write_schedule(str(tmp_path / "events.tsv"), onsets)
    nib.save(nib.Nifti1Image(np.ones(shape, np.uint8), np.eye(4)), str(tmp_path / "mask.nii.gz"))
    run("design", "--events", str(tmp_path / "events.tsv"), "--bold", str(tmp_path / "pilot_bold.nii.gz"),
        "--noise-from", str(tmp_path / "pilot_bold.nii.gz"), "--mask", str(tmp_path / "mask.nii.gz"),
        "--voxels", "10", "--shift", "1", "--change", "onset", "--single-trial", "no",
        "--out", str(tmp_path / "design"))
    with open(tmp_path / "design/design.json") as f:
        estimate = json.load(f)["noise"]["estimated_from"]
    assert abs(estimate["cnr_median"] - 1.0) <= 0.1, estimate
    assert abs(estimate["ar1_median"] - 0.4) <= 0.04, estimate


def test_python_design_equals_the_command(tmp_path):
    import pandas as pd
    import pytest
    import velmora

    onsets = schedule(np.random.default_rng(3), 14)
    write_schedule(str(tmp_path / "events.tsv"), onsets)
    common = ["--tr", "2000", "--volumes", "120", "--cnr", "1,2", "--shift", "0.5,1", "--voxels", "40",
              "--single-trial", "no", "--factor", "1,2"]
    run("design", "--events", str(tmp_path / "events.tsv"), "--events", str(tmp_path / "events.tsv"), *common,
        "--out", str(tmp_path / "command"))
    with open(tmp_path / "command/design.json") as f:
        command = json.load(f)
    frame = pd.DataFrame({"onset": onsets, "duration": 0.0, "trial_type": "go"})
    for events in ([str(tmp_path / "events.tsv")] * 2, [frame, frame]):
        result = velmora.design(events, tr=2, volumes=120, cnr=[1, 2], shift=[0.5, 1], voxels=40,
                                single_trial=False, factor=[1, 2], out=tmp_path / "python")
        for ours, theirs in zip(result.summary["settings"], command["settings"]):
            assert ours["changes"] == theirs["changes"]
            assert ours["setting"] == theirs["setting"] and ours["cnr"] == theirs["cnr"]
        table = result.table.to_pandas()
        assert len(table) == 2 * 2 * 3 * 2 and set(table["measure"]) == {"onset", "duration", "amplitude"}
    for name in ("design_table.tsv", "design_confusion.tsv"):
        assert (tmp_path / "command" / name).read_text() == (tmp_path / "python" / name).read_text()
    with pytest.raises(ValueError, match="--cnr"):
        velmora.design([frame], tr=2, volumes=120, cnr=0)
    with pytest.raises(TypeError, match="facto"):
        velmora.design([frame], tr=2, volumes=120, facto=2)

"""velmora.run with contrast=, intervals= and seed= gives what velmora run
--contrast/--intervals/--seed writes, bit for bit, from memory; the region
table is the host's estimates at full precision; errors name the keyword."""

import math
import subprocess

import nibabel as nib
import numpy as np
import pandas as pd
import pytest

import velmora
from conftest import VELMORA

CONTRAST = "incongruent-congruent"


@pytest.fixture(scope="module")
def study(tmp_path_factory):
    """A two-condition study (onsets 1 s apart) and its files."""
    root = tmp_path_factory.mktemp("contrast")
    subprocess.run([VELMORA, "simulate", "--shift", "1", "--out", str(root / "study")], check=True,
                   capture_output=True)
    func, anat = root / "study/sub-sim/func", root / "study/sub-sim/anat"
    files = {
        "bold": [str(func / f"sub-sim_task-flash_run-{r}_bold.nii.gz") for r in (1, 2)],
        "events": [str(func / f"sub-sim_task-flash_run-{r}_events.tsv") for r in (1, 2)],
        1: {"rois": str(anat / "sub-sim_desc-rois_dseg.nii.gz"), "roi_names": str(anat / "sub-sim_desc-rois_dseg.tsv")},
        3: {"mask": str(func / "sub-sim_task-flash_desc-brain_mask.nii.gz"), "mode": 3},
    }
    return root, files


def command(study, out, mode, *flags):
    root, files = study
    args = [VELMORA, "run", "--out", str(out)]
    for key, value in files[mode].items():
        args += [f"--{key.replace('_', '-')}", str(value)]
    for b, e in zip(files["bold"], files["events"]):
        args += ["--bold", b, "--events", e]
    done = subprocess.run(args + list(flags), capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr


def bits(image):
    return np.asarray(image.dataobj, dtype=np.float32).view(np.uint32)


def assert_table_is_the_file(frame, path):
    """The DataFrame has the file's columns, and each value printed as the
    file prints it (6 significant digits, p and q 4) is the file's text."""
    text = pd.read_csv(path, sep="\t", dtype=str, keep_default_na=False)
    assert list(frame.columns) == list(text.columns)
    assert len(frame) == len(text)
    for column in frame.columns:
        values = frame[column]
        digits = 4 if column.endswith(("_p", "_q")) else 6
        if values.dtype == np.float32:
            shown = ["n/a" if math.isnan(v) else f"{v:.{digits}g}" for v in values]
        elif values.dtype == np.float64:
            shown = [f"{v:.6g}" for v in values]
        else:
            shown = [str(v) for v in values]
        assert shown == list(text[column]), column


def assert_statistics_are_the_files(result, folder):
    names = sorted(p.name[len("latency_"):-len(".nii.gz")] for p in folder.glob("latency_*_statmap.nii.gz"))
    assert sorted(result.statistics) == names
    for name, image in result.statistics.items():
        saved = nib.load(folder / f"latency_{name}.nii.gz")
        assert np.array_equal(bits(image), bits(saved)), name
        assert image.header.get_intent() == saved.header.get_intent(), name


@pytest.mark.parametrize("mode, flags, keywords", [
    (1, ["--intervals", "60", "--seed", "7"], dict(intervals=60, seed=7)),
    (3, ["--intervals", "40", "--seed", "5"], dict(intervals=40, seed=5)),
    (3, [], {}),  # the voxel modes' contrast default: 200 resamples, seed 1; no condition intervals
])
def test_a_contrast_equals_the_command(study, tmp_path, mode, flags, keywords):
    root, files = study
    out = tmp_path / "command"
    command(study, out, mode, "--contrast", CONTRAST, *flags)
    r = velmora.run(files["bold"], files["events"], contrast=("incongruent", "congruent"), **files[mode], **keywords)
    assert list(r.conditions) == ["incongruent", "congruent"] and r.maps == {}
    with pytest.raises(RuntimeError, match="contrast run"):
        r.viewer()  # each condition has its page, not the contrast
    assert_statistics_are_the_files(r, out)
    assert list(r.tables) == [p.stem[len("latency_"):] for p in sorted(out.glob("latency_*.tsv"))]
    for name, frame in r.tables.items():
        assert_table_is_the_file(frame, out / f"latency_{name}.tsv")
    for condition, run in r.conditions.items():
        folder = out / f"condition-{condition}"
        for name, image in run.maps.items():
            assert np.array_equal(bits(image), bits(nib.load(folder / f"latency_desc-{name}_map.nii.gz"))), name
        if mode == 3:
            assert_statistics_are_the_files(run, folder)
        assert list(run.tables) == [p.stem[len("latency_"):] for p in sorted(folder.glob("latency_*.tsv"))
                                    if "_voxels" not in p.stem]
        for name, frame in run.tables.items():
            assert_table_is_the_file(frame, folder / f"latency_{name}.tsv")


def test_intervals_of_one_condition_equal_the_command(study, tmp_path):
    root, files = study
    out = tmp_path / "command"
    command(study, out, 3, "--intervals", "30", "--seed", "2", "--condition", "congruent")
    r = velmora.run(files["bold"], files["events"], intervals=30, seed=2, condition="congruent", **files[3])
    assert_statistics_are_the_files(r, out)
    assert list(r.tables) == ["contrast-congruent_intervals"]
    assert_table_is_the_file(r.tables["contrast-congruent_intervals"], out / "latency_contrast-congruent_intervals.tsv")
    # Region mode resamples by default (1000, seed 1), as the command does.
    regions = velmora.run(files["bold"], files["events"], **files[1])
    label = regions.answers["condition"]
    assert sorted(regions.tables) == [f"contrast-{label}_intervals", f"contrast-{label}_regionpairs"]
    plain = velmora.run(files["bold"], files["events"], intervals="none", **files[1])
    assert plain.tables == {}


def test_the_region_table_is_the_estimates_in_memory(study, tmp_path):
    root, files = study
    # One run: each region's map value is its run's estimate, to the bit.
    r = velmora.run(files["bold"][0], files["events"][0], intervals="none", single_trial=False, **files[1])
    table = r.table
    labels = np.asarray(nib.load(files[1]["rois"]).dataobj)
    assert list(table.columns) == ["unit", "name", "run", "onset", "duration", "time_to_peak", "amplitude"]
    for column, label in [("onset", "onset"), ("duration", "duration"), ("time_to_peak", "timetopeak"),
                          ("amplitude", "amplitude")]:
        assert table[column].dtype == np.float32
        values = np.asarray(r.maps[label].dataobj)
        for unit, estimate in zip(table["unit"], table[column]):
            at = values[labels == unit]
            assert np.array_equal(at.view(np.uint32), np.full(at.shape, estimate, np.float32).view(np.uint32)), column
    # Two runs: the plug-in's table file prints each value with 6 digits,
    # and some values hold more than that.
    both = velmora.run(files["bold"], files["events"], intervals="none", **files[1])
    text = open(f"{both.out_dir}/AvgTrials_Results.txt").read().split()
    amplitudes = both.table["amplitude"].to_numpy()
    assert all(f"{v:.6g}" in text for v in amplitudes)
    assert any(np.float32(f"{v:.6g}") != v for v in amplitudes)


BAD = [
    (dict(contrast="incongruent-nope"), r"^contrast: 'incongruent-nope' is not A-B"),
    (dict(contrast=("incongruent", "incongruent")), r"^contrast: 'incongruent-incongruent' compares"),
    (dict(contrast=[("incongruent",)]), r"^contrast: \('incongruent',\) is neither"),
    (dict(contrast=42), r"^contrast: expected 'A-B'"),
    (dict(contrast=CONTRAST, intervals="none"), r"^intervals: none cannot go with contrast"),
    (dict(contrast=CONTRAST, condition="congruent"), r"^condition: cannot go with contrast"),
    (dict(contrast=CONTRAST, maps_out="x.nii.gz"), r"^maps_out: cannot go with contrast"),
    (dict(contrast=CONTRAST, glm_fir=8), r"^glm_fir: cannot go with contrast"),
    (dict(intervals=5), r"^intervals: '5': give a number of resamples from 20"),
    (dict(intervals=2.5), r"^intervals: 2.5: give a whole number"),
    (dict(intervals="many"), r"^intervals: 'many': give a number"),
    (dict(seed=-1), r"^seed: -1: give a whole number"),
]


@pytest.mark.parametrize("keywords, message", BAD)
def test_bad_contrasts_and_intervals_name_the_keyword(study, tmp_path, keywords, message):
    root, files = study
    with pytest.raises(ValueError, match=message) as caught:
        velmora.run(files["bold"], files["events"], out=tmp_path / "out", **files[1], **keywords)
    assert "--" not in str(caught.value)
    assert not (tmp_path / "out").exists()  # refused before anything ran

"""velmora.run: the same maps, table and log as `velmora run`; every kind of
input giving the same maps; repeated and concurrent calls; the documented
errors, raised before anything runs."""

import ctypes
import json
import os
import sys
import threading
import warnings

import nibabel as nib
import numpy as np
import pandas as pd
import pytest

import velmora


def run_files(demo, **extra):
    return velmora.run(demo.bold, demo.events, **demo.files(), **demo.answers, **extra)


def map_data(image):
    return np.asarray(image.dataobj, dtype=np.float32)


def assert_same_maps(a, b):
    assert a.maps.keys() == b.maps.keys()
    for name in a.maps:
        assert np.array_equal(map_data(a.maps[name]).view(np.uint32), map_data(b.maps[name]).view(np.uint32)), name


@pytest.fixture(scope="module")
def result(demo):
    return run_files(demo)


def test_maps_table_and_log_equal_the_command(demo, result, command_run):
    out, log = command_run
    assert result.completed and result.log == log
    assert len(result.maps) == 8  # single-trial analysis is on by default
    every = np.asarray(nib.load(out / "latency.nii.gz").dataobj)
    for m, (name, image) in enumerate(result.maps.items()):
        saved = nib.load(out / f"latency_desc-{name}_map.nii.gz")
        assert isinstance(image, nib.Nifti1Image) and image.shape == saved.shape
        assert np.array_equal(map_data(image).view(np.uint32), np.asarray(saved.dataobj).view(np.uint32)), name
        assert np.array_equal(map_data(image), every[..., m])
        assert np.allclose(image.affine, saved.affine)
        assert json.loads((out / f"latency_desc-{name}_map.json").read_text())["Units"] == result.map_units[name]
    # The table is the command's file, read into records.
    assert (out / "AvgTrials_Results.txt").read_bytes() == \
        open(os.path.join(result.out_dir, "AvgTrials_Results.txt"), "rb").read()
    rows = result.table
    assert isinstance(rows, pd.DataFrame)
    assert len(rows) == 3 * 2 and set(rows.columns) == {"unit", "name", "run", "onset", "duration", "time_to_peak",
                                                        "amplitude"}
    names = pd.read_csv(demo.roi_names, sep="\t").sort_values("index")["name"]
    assert list(rows["name"]) == [n for n in names for run in (1, 2)]
    assert list(zip(rows["unit"], rows["run"])) == [(u, run) for u in (1, 2, 3) for run in (1, 2)]
    text = (out / "AvgTrials_Results.txt").read_text().split()
    assert f"{rows['amplitude'][0]:g}" in text and f"{rows['onset'][5]:g}" in text
    saved = json.loads((out / "latency_answers.json").read_text())
    assert {k: v for k, v in result.answers.items() if k != "maps-out"} == saved


def test_report_html(result):
    html = result.report_html()
    assert html.startswith("<!DOCTYPE html>") and "early" in html and "<svg" in html
    # The settings say how the series were prepared, as velmora run's report does.
    assert '<td class="name">preparation</td><td class="name">series prepared: high-pass 128 s' in html
    assert os.path.exists(os.path.join(result.out_dir, "report.html"))


def test_two_calls_and_two_threads_give_identical_results(demo, result):
    again = run_files(demo)
    assert_same_maps(result, again)
    assert again.log == result.log and again.table.equals(result.table)
    results = [None, None]

    def work(i):
        results[i] = run_files(demo)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert_same_maps(result, r)
        assert r.log == result.log


def test_nibabel_images_and_dataframes_equal_the_files(demo, result):
    bold = [nib.load(b) for b in demo.bold]
    events = [pd.read_csv(e, sep="\t") for e in demo.events]
    names = pd.read_csv(demo.roi_names, sep="\t")
    r = velmora.run(bold, events, rois=nib.load(demo.rois), roi_names=dict(zip(names["index"], names["name"])),
                    **demo.answers)
    assert_same_maps(result, r)
    assert r.table.equals(result.table)
    assert r.maps["onset"].affine == pytest.approx(result.maps["onset"].affine)


def test_numpy_arrays_with_an_affine_equal_the_files(demo, result):
    first = nib.load(demo.bold[0])
    bold = [np.asarray(nib.load(b).dataobj) for b in demo.bold]
    events = [list(pd.read_csv(e, sep="\t")[["onset", "duration", "trial_type"]].itertuples(index=False, name=None))
              for e in demo.events]
    labels = np.asarray(nib.load(demo.rois).dataobj)
    tr = json.loads(open(demo.bold[0].replace(".nii.gz", ".json")).read())["RepetitionTime"]
    r = velmora.run(bold, events, rois=labels, roi_names=demo.roi_names, tr=tr, affine=first.affine,
                    **demo.answers)
    assert_same_maps(result, r)
    assert r.table.equals(result.table)
    assert np.allclose(r.affine, first.affine)


def test_voxel_units_carry_their_coordinates(demo):
    labels = np.asarray(nib.load(demo.rois).dataobj)
    r = velmora.run(demo.bold, demo.events, mask=labels == 1, mode=3, single_trial=False, **demo.answers)
    one = velmora.run(demo.bold, demo.events, mask=labels == 1, mode=3, single_trial=False, threads=1,
                      **demo.answers)
    assert_same_maps(r, one)
    assert r.table.equals(one.table)
    getenv = ctypes.CDLL(None).getenv
    getenv.restype = ctypes.c_char_p
    assert getenv(b"VELMORA_THREADS") is None  # set for that run only
    assert len(r.maps) == 4
    onset = map_data(r.maps["onset"])
    rows = r.table
    assert len(rows) == 2 * int((labels == 1).sum()) and {"x", "y", "z"} <= set(rows.columns)
    for (x, y, z), unit in rows.groupby(["x", "y", "z"]):
        assert labels[x, y, z] == 1
        good = unit["onset"][unit["onset"] >= 0]
        expected = good.mean() if len(good) else np.nan  # no estimate: NaN
        assert onset[x, y, z] == pytest.approx(expected, rel=1e-5, nan_ok=True)
    assert (onset[labels != 1] == 0).all()


def test_saved_maps_and_given_output_folder(demo, result, tmp_path):
    r = run_files(demo, out=tmp_path / "out", maps_out=tmp_path / "maps" / "lat.nii.gz")
    assert r.out_dir == str(tmp_path / "out") and (tmp_path / "out" / "AvgTrials_Results.txt").exists()
    assert r.maps_file == str(tmp_path / "maps" / "lat.nii.gz")
    saved = nib.load(tmp_path / "maps" / "lat_desc-onset_map.nii.gz")
    assert np.array_equal(np.asarray(saved.dataobj), map_data(result.maps["onset"]))


def test_temporary_output_folder_is_removed_with_the_result(demo):
    r = run_files(demo)
    folder = r.out_dir
    assert os.path.isdir(folder)
    del r
    assert not os.path.exists(folder)


BAD_ANSWERS = [
    (dict(factor=7), "^factor: 7 is outside the interpolation-factor dialog's bounds 1 to 4"),
    (dict(factor=2.5), "^factor: 2.5 is not a whole number"),
    (dict(factor=True), "^factor: true/false only answers yes/no questions"),
    (dict(window=100), "^window: 100 is outside the time-window dialog's bounds"),
    (dict(window=1e6), "^window: 1e\\+06 is outside"),
    (dict(confidence=0.9), "^confidence: 0.9 is outside"),
    (dict(mode=3), "^mode: access mode 3 needs mask="),
    (dict(mode=0), "^mode: 0 is outside"),
    (dict(condition="nope"), "^condition: no condition named 'nope' \\(the conditions are: flash\\)"),
    (dict(condition=2), "^condition: 2 is outside"),
    (dict(single_trial="maybe"), "^single_trial: 'maybe' is neither yes nor no"),
    (dict(return_to_baseline=[1]), "^return_to_baseline: expected a number, yes/no or a text"),
]


@pytest.mark.parametrize("answers, message", BAD_ANSWERS)
def test_answers_outside_the_dialogs_bounds(demo, tmp_path, answers, message):
    given = {**demo.answers, **answers}
    with pytest.raises(ValueError, match=message):
        velmora.run(demo.bold, demo.events, **demo.files(), out=tmp_path / "out", **given)
    assert not (tmp_path / "out").exists()  # checked before anything ran


def test_bad_inputs(demo, tmp_path):
    first = nib.load(demo.bold[0])
    data = np.asarray(first.dataobj)
    labels_nan = np.asarray(nib.load(demo.rois).dataobj).astype(np.float32)
    labels_nan[0, 0, 0] = np.nan
    cases = [
        (dict(bold=data, events=demo.events[0]), ValueError, "^tr: a numpy BOLD array needs tr="),
        (dict(bold=data, events=demo.events[0], tr=1.0), ValueError, "^affine: a numpy BOLD array needs affine="),
        (dict(bold=data[..., 0], events=demo.events[0], tr=1.0, affine=first.affine), ValueError,
         "not a 4D time series"),
        (dict(bold=data.astype(complex), events=demo.events[0], tr=1.0, affine=first.affine), ValueError,
         "^bold: an array of numbers is needed"),
        (dict(bold=demo.bold, events=demo.events[:1]), ValueError, "^events: 1 given for 2 BOLD series"),
        (dict(bold=demo.bold[0], events=[(-1.0, 1.0, "flash")]), ValueError, "line 2: onset -1.0 is negative"),
        (dict(bold=demo.bold[0], events=[(1.0,)]), ValueError, "^events: expected rows of"),
        (dict(bold=demo.bold[0], events=[(1.0, 1.0, "a\tb")]), ValueError, "holds a tab"),
        (dict(bold=demo.bold[0], events=pd.DataFrame({"onset": [1.0]})), ValueError, "no 'duration' column"),
        (dict(bold=demo.bold[0], events=42), ValueError, "^events: expected a path"),
        (dict(bold=42, events=demo.events[0]), ValueError, "^bold: expected a path, a nibabel image or a numpy"),
        (dict(bold=str(tmp_path / "missing.nii.gz"), events=demo.events[0]), ValueError, "missing.nii.gz: no such file"),
        (dict(bold=demo.bold[0], events=demo.events[0], rois=np.zeros((2, 2, 2))), ValueError,
         "is not the BOLD grid"),
        (dict(bold=demo.bold[0], events=demo.events[0], rois=labels_nan), ValueError,
         "^<rois: numpy array>: 1 voxel holds NaN or infinity; a label image holds whole numbers"),
        (dict(bold=demo.bold[0], events=demo.events[0], roi_names=42), ValueError, "^roi_names: expected a path"),
        (dict(bold=demo.bold[0], events=demo.events[0], fator=2), TypeError, "unexpected keyword argument 'fator'"),
        (dict(bold=demo.bold[0], events=demo.events[0], plugin=tmp_path / "none.so"), ValueError,
         "none.so: cannot load the plug-in"),
        (dict(bold=demo.bold[0], events=demo.events[0], threads=0), ValueError, "^threads: give a count"),
    ]
    for kwargs, error, message in cases:
        kwargs.setdefault("rois", demo.rois)
        with pytest.raises(error, match=message):
            velmora.run(**kwargs, out=tmp_path / "out")
        assert not (tmp_path / "out").exists()


def test_one_series_takes_its_events_listed_or_not(demo):
    events = pd.read_csv(demo.events[0], sep="\t")
    rows = list(events[["onset", "duration", "trial_type"]].itertuples(index=False, name=None))
    first = velmora.run(demo.bold[0], demo.events[0], rois=demo.rois, **demo.answers)
    for bold, given in [([demo.bold[0]], demo.events[0]), (demo.bold[0], [demo.events[0]]),
                        ([demo.bold[0]], rows), (demo.bold[0], [rows]), (demo.bold[0], [events])]:
        assert_same_maps(first, velmora.run(bold, given, rois=demo.rois, **demo.answers))


def test_without_nibabel_the_maps_are_numpy_arrays(demo, result, monkeypatch):
    monkeypatch.setitem(sys.modules, "nibabel", None)  # import nibabel fails
    r = run_files(demo)
    assert all(isinstance(m, np.ndarray) and m.dtype == np.float32 for m in r.maps.values())
    assert np.array_equal(r.maps["onset"], map_data(result.maps["onset"]))
    assert np.array_equal(r.affine, result.affine)


def test_deconvolution_glm_equals_the_command(demo, tmp_path):
    log = demo.command_run(tmp_path / "command", "--glm-fir", "12", answers={})
    r = velmora.run(demo.bold, demo.events, **demo.files(), glm_fir=12)
    assert r.log == log and r.answers["use-glm"] == "yes"
    for name, image in r.maps.items():
        saved = np.asarray(nib.load(tmp_path / "command" / f"latency_desc-{name}_map.nii.gz").dataobj)
        assert np.array_equal(map_data(image).view(np.uint32), saved.view(np.uint32)), name
    with pytest.raises(ValueError, match="^first_beta: 13 is outside"):
        velmora.run(demo.bold, demo.events, **demo.files(), glm_fir=12, first_beta=13)
    with pytest.warns(UserWarning, match="^last_beta: there is no GLM"):
        run_files(demo, last_beta=3)


def test_values_that_are_not_real_and_finite_are_refused_naming_the_argument(demo, tmp_path):
    first = nib.load(demo.bold[0])
    data = np.asarray(first.dataobj, dtype=np.float32)
    window = np.array([0, 0, 1, 1, 1, 0, 0, 0], dtype=np.complex64)
    singular = first.affine.copy()
    singular[:3, 0] = 0
    with_nan = first.affine.copy()
    with_nan[0, 3] = np.nan
    numpy_bold = dict(bold=data, events=demo.events[0], tr=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # nibabel's own warning on such an image
        complex_image = nib.Nifti1Image(data.astype(np.complex64), first.affine)
    cases = [
        (lambda: velmora.fit_trapezoid(window), TypeError, "^window: complex values"),
        (lambda: velmora.resample(window, np.arange(8.0) * 1000, 2), TypeError, "^series: complex values"),
        (lambda: velmora.run(complex_image, demo.events[0], tr=1), TypeError, "^bold: complex values"),
        (lambda: velmora.run(**numpy_bold, affine=singular), ValueError, "^affine: singular"),
        (lambda: velmora.run(**numpy_bold, affine=with_nan), ValueError, "^affine: holds a value that is not finite"),
        (lambda: velmora.run(**numpy_bold, affine=first.affine * 1j), TypeError, "^affine: complex values"),
        (lambda: velmora.run(demo.bold[0], demo.events[0], tr=float("nan")), ValueError,
         "^tr: nan is not a finite positive number"),
        (lambda: velmora.run(demo.bold[0], demo.events[0], tr=1j), ValueError,
         "^tr: the repetition time in seconds is a number"),
        (lambda: velmora.run(demo.bold[0], demo.events[0], confidence=float("nan")), ValueError,
         "^confidence: expected a finite number"),
        (lambda: velmora.run(demo.bold[0], demo.events[0], window=float("inf")), ValueError,
         "^window: expected a finite number"),
    ]
    cwd = os.getcwd()
    os.chdir(tmp_path)  # a run would leave its files here
    try:
        for call, error, message in cases:
            with warnings.catch_warnings():
                warnings.simplefilter("error")  # no ComplexWarning on the way
                with pytest.raises(error, match=message):
                    call()
            assert os.listdir(tmp_path) == []
    finally:
        os.chdir(cwd)


def test_preparation_keywords_equal_the_command(demo, tmp_path):
    """high_pass=, detrend=, confounds= (paths or DataFrames) and
    confound_columns= prepare the series as velmora run's flags do."""
    volumes = nib.load(demo.bold[0]).shape[3]
    t = np.arange(volumes)
    frames = [pd.DataFrame({"trans_x": 0.001 * (t + r) ** 2, "csf": np.sin(0.1 * t + r),
                            "trans_x_derivative1": [np.nan] + [0.002 * (k + r) for k in range(1, volumes)]})
              for r in (1, 2)]
    paths = []
    for r, frame in enumerate(frames):
        paths.append(tmp_path / f"run-{r + 1}_desc-confounds_timeseries.tsv")
        frame.to_csv(paths[-1], sep="\t", index=False, na_rep="n/a", float_format="%.17g")
    flags = ["--high-pass", "60", "--detrend", "2", "--confound-columns", "trans_*,csf"]
    for p in paths:
        flags += ["--confounds", str(p)]
    out = tmp_path / "command"
    demo.command_run(out, *flags)
    every = np.asarray(nib.load(out / "latency.nii.gz").dataobj)
    for confounds in (frames, [str(p) for p in paths]):
        result = run_files(demo, high_pass=60, detrend="2", confounds=confounds, confound_columns=["trans_*", "csf"])
        assert result.answers["preparation"] == {"high-pass": 60.0, "detrend": 2,
                                                 "confound-columns": ["trans_*", "csf"]}
        for m, image in enumerate(result.maps.values()):
            assert np.array_equal(map_data(image).view(np.uint32), every[..., m].view(np.uint32))
    with pytest.raises(ValueError, match="high_pass: .fast. is not a cut-off period"):
        run_files(demo, high_pass="fast")

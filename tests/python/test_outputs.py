"""velmora.run on a par with the command: the statistics maps of a voxel
run with threshold= equal the command's files bit for bit, the table is the
estimates held in memory, tr is in seconds, help() lists every keyword,
errors name the keyword, and the package shows only its own names."""

import inspect
import pydoc
import re
import subprocess
from pathlib import Path

import nibabel as nib
import numpy as np
import pandas as pd
import pytest

import velmora
from conftest import VELMORA


def mask_of(demo):
    return demo.bold[0].replace("_run-1_bold.nii.gz", "_desc-brain_mask.nii.gz")


def bits(image):
    return np.asarray(image.dataobj, dtype=np.float32).view(np.uint32)


def test_voxel_statistics_with_a_threshold_equal_the_command(demo, tmp_path):
    flags = ["--mode", "3", "--single-trial", "yes", "--threshold", "q=0.05"]
    demo.command_run(tmp_path / "command", "--mask", mask_of(demo), *flags, answers={})
    r = velmora.run(demo.bold, demo.events, mask=mask_of(demo), mode=3, single_trial=True, threshold="q=0.05")
    files = sorted(p.name[len("latency_"):-len(".nii.gz")] for p in (tmp_path / "command").glob("*_statmap.nii.gz"))
    assert sorted(r.statistics) == files and len(files) == 17
    for name, image in r.statistics.items():
        saved = nib.load(tmp_path / "command" / f"latency_{name}.nii.gz")
        assert np.array_equal(bits(image), bits(saved)), name
        assert image.header.get_intent() == saved.header.get_intent(), name
    assert r.passing == int(np.sum(np.isfinite(np.asarray(
        r.statistics["contrast-flash_stat-estimate_desc-amplitudethresholded_statmap"].dataobj))))
    for name, image in r.maps.items():
        saved = nib.load(tmp_path / "command" / f"latency_desc-{name}_map.nii.gz")
        assert np.array_equal(bits(image), bits(saved)), name  # NaN where the plug-in has -1
    html = r._repr_html_()
    assert "passing voxels" in html and "<iframe srcdoc=" in html


def test_the_table_is_the_estimates_in_memory_at_full_precision(demo):
    # One run: each voxel's map value is its run's estimate, to the bit.
    r = velmora.run(demo.bold[0], demo.events[0], mask=mask_of(demo), mode=3, single_trial=False)
    table = r.table
    assert isinstance(table, pd.DataFrame) and len(table) == int(np.sum(np.asarray(nib.load(mask_of(demo)).dataobj)))
    for column, label in [("onset", "onset"), ("duration", "duration"), ("time_to_peak", "timetopeak"),
                          ("amplitude", "amplitude")]:
        assert table[column].dtype == np.float32
        values = np.asarray(r.maps[label].dataobj)[table["x"], table["y"], table["z"]]
        estimates = table[column].to_numpy()
        # The plug-in's rule: a negative time-to-peak of a good fit is no
        # estimate in the map (NaN), though the fit's other measures are.
        negative = estimates < 0
        assert np.isnan(values[negative]).all() and np.isfinite(table["onset"].to_numpy()[negative]).all()
        assert np.array_equal(values[~negative].view(np.uint32), estimates[~negative].view(np.uint32)), column
    assert (table["time_to_peak"] < 0).any()  # the demo study has such fits
    assert table["amplitude"].isna().any() and not (table["amplitude"] < 0).any()  # bad fits are NaN


def test_tr_is_in_seconds(demo):
    one = velmora.run(demo.bold[0], demo.events[0], mask=mask_of(demo), mode=3, single_trial=False, tr=2)
    other = velmora.run(demo.bold[0], demo.events[0], mask=mask_of(demo), mode=3, single_trial=False, tr=2.0)
    assert any("2000 ms" in line or "2 s" in line for line in one.session), one.session
    assert one.session == other.session
    for name in one.maps:
        assert np.array_equal(bits(one.maps[name]), bits(other.maps[name]))
    with pytest.raises(ValueError, match=r"^tr: 2000 s is above 100 s; .*tr=2 for 2000 ms"):
        velmora.run(demo.bold[0], demo.events[0], rois=demo.rois, tr=2000)


def test_help_lists_every_keyword_and_errors_name_keywords(demo):
    text = pydoc.render_doc(velmora.run)
    accepted = list(inspect.signature(velmora.run).parameters)
    assert accepted[:2] == ["bold", "events"] and "threshold" in accepted and "maps_out" in accepted
    for name in accepted:
        assert f"\n    {name} " in text or f"{name}=" in text, name
    cases = [
        (dict(roi_names=demo.roi_names), r"^roi_names: needs rois=$"),
        (dict(mode=3), r"^mode: access mode 3 needs mask="),
        (dict(rois=demo.rois, threshold="z=1"), r"^threshold: 'z=1'"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError, match=message) as caught:
            velmora.run(demo.bold[0], demo.events[0], **kwargs)
        assert "--" not in str(caught.value)


def test_the_keywords_are_the_commands_run_options():
    accepted = inspect.signature(velmora.run).parameters
    flags = subprocess.run([VELMORA, "run", "--help"], capture_output=True, text=True).stdout

    def command_help(flag):
        """The flag's entry in velmora run --help, its lines joined."""
        entry = re.search(rf"^  (?:-\w,)?{flag} .*?(?=^  -|^\S|\Z)", flags, re.M | re.S)
        assert entry, flag
        return " ".join(entry.group(0).split())

    def documented(name, flag, text):
        """run()'s help gives the keyword with `text` and its flag."""
        return re.search(rf"^    {name} +{re.escape(text)} \({flag}\)$", velmora.run.__doc__, re.M)

    options = velmora._velmora.run_options()
    assert {"threshold", "threads", "contrast", "seed"} <= {option[0] for option in options}
    # A keyword has its own help only where its value differs from the
    # flag's; every other keyword and every dialog's answer has the
    # command's help, word for word.
    assert not all(own for *_, own in options)
    keywords = [(name, flag, text, own) for name, flag, _, text, own in options]
    answers = [(name.replace("-", "_"), "--" + name, text, False)
               for name, text in velmora._velmora.answer_help().items()]
    for name, flag, text, own in keywords + answers:
        assert documented(name, flag, text), name
        entry = command_help(flag)
        if not own:
            assert " ".join(text.split()) in entry, name
    for name, _, default, _, _ in options:
        assert accepted[name].default == default, name


def test_the_package_shows_its_own_names_and_version():
    assert velmora.__version__ == subprocess.run([VELMORA, "--version"], capture_output=True,
                                                 text=True).stdout.split()[-1]
    assert set(dir(velmora)) == set(velmora.__all__) | {"__version__"}
    assert "np" not in dir(velmora) and "os" not in dir(velmora)
    for name in velmora.__all__:
        assert hasattr(velmora, name)


def test_the_viewer_page_is_the_commands_from_the_maps_in_memory(demo, tmp_path):
    for mode, flags, keywords in [(1, [], demo.answers),
                                  (3, ["--mask", mask_of(demo), "--mode", "3", "--threshold", "q=0.05"],
                                   dict(mask=mask_of(demo), mode=3, threshold="q=0.05"))]:
        out = tmp_path / f"command-{mode}"
        demo.command_run(out, "--viewer", *flags, answers=demo.answers if mode == 1 else {})
        r = velmora.run(demo.bold, demo.events, **demo.files(), **keywords)
        page = (out / "viewer.html").read_bytes()
        assert open(r.viewer(), "rb").read() == page, mode
        # No map file was written for it: the maps are the result's own.
        assert not list(Path(r.out_dir).glob("*map.nii.gz"))
        assert r.viewer(tmp_path / f"page-{mode}.html") == str(tmp_path / f"page-{mode}.html")
        assert (tmp_path / f"page-{mode}.html").read_bytes() == page

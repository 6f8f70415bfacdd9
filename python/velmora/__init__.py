"""Velmora from Python: the trapezoid fit of one response window and the
whole latency-mapping run, numpy and nibabel in and out.

    import velmora
    fit = velmora.fit_trapezoid(window)            # one window
    onset, duration, ttp, amp = velmora.measures(fit, step_ms=1000)
    result = velmora.run(bold, events, rois=..., roi_names=..., factor=2)
    result.maps["onset"]                           # nibabel image on the BOLD grid

The fit, the measure rule and the resampling are the plug-in's own code; a
run is the plug-in itself, unchanged, driven through the stand-in host in
this process, exactly as `velmora run` drives it. The repetition time `tr`
is in seconds (as nilearn's `t_r`); the other times are in milliseconds
where a name or the dialog says so (step_ms, times_ms, window); measures are
in seconds and percent signal change.
"""

from __future__ import annotations

import atexit
import collections
import inspect
import json
import math
import numbers
import os
import re
import shutil
import tempfile
import warnings
import weakref

import numpy as np

from . import _velmora
from ._velmora import TrapezoidFit, fit_trapezoid, resample

__version__ = _velmora.__version__

# A run abandoned by Ctrl-C ends (and removes its folder) before the
# interpreter goes.
atexit.register(_velmora.wait_for_abandoned_runs)

__all__ = [
    "fit_trapezoid", "measures", "resample", "run", "design",
    "TrapezoidFit", "LatencyMeasures", "RunResult", "RunError", "DesignResult", "Table",
]


def __dir__():
    return sorted(__all__ + ["__version__"])

#: The measures of one fit: times in seconds, the amplitude in percent
#: signal change; -1 in every measure marks a bad fit.
LatencyMeasures = collections.namedtuple("LatencyMeasures", _velmora.measure_keys)


def measures(fit: TrapezoidFit, step_ms: float, return_to_baseline: bool | None = None) -> LatencyMeasures:
    return LatencyMeasures(*_velmora.measures(fit, step_ms, return_to_baseline))


measures.__doc__ = _velmora.measures.__doc__.split("\n\n", 1)[-1]  # without pybind11's signature line


class RunError(RuntimeError):
    """The run ended early (the plug-in returned 0, `velmora run` exits 1).

    `result` holds what the run left (its log, messages and answers)."""

    def __init__(self, message: str, result: "RunResult"):
        super().__init__(message)
        self.result = result


class Table(list):
    """A table as records, one dict per row (velmora.design's tables)."""

    def to_pandas(self):
        """The records as a pandas DataFrame (needs pandas)."""
        import pandas

        return pandas.DataFrame.from_records(list(self))


_MEASURE_COLUMNS = list(_velmora.measure_keys)


def _table_frame(raw: dict):
    """The run's table as a pandas DataFrame: one row per unit and run, the
    estimates held in memory (float32 as computed), NaN for a bad fit."""
    import pandas

    columns = raw["table"]
    if columns is None:  # the run did not finish
        columns = {"unit": [], "run": [], **{c: np.zeros(0, np.float32) for c in _MEASURE_COLUMNS}}
    frame = pandas.DataFrame({k: np.asarray(v) if not isinstance(v, list) else v for k, v in columns.items()})
    if len(frame):
        bad = frame[_velmora.fit_measure_key] < 0  # a bad fit: -1 in every measure
        frame.loc[bad, _MEASURE_COLUMNS] = np.nan
    return frame


def _resampled_frame(columns: dict):
    """A table of the resampled trials as a DataFrame: the file's columns in
    its order, the values as computed (float32; NaN where the file has n/a)."""
    import pandas

    return pandas.DataFrame({k: v if isinstance(v, list) else np.asarray(v) for k, v in columns.items()})


class RunResult:
    """The outcome of velmora.run().

    maps       name -> map on the BOLD grid: a nibabel Nifti1Image (float32,
               the BOLD affine) when nibabel is importable, else a numpy
               array (x, y, z); names as in the map files: onset, duration,
               timetopeak, amplitude (and with single-trial analysis the same
               with "singletrial" appended). The values of the map files:
               NaN where an analysed unit has no estimate (the plug-in's -1),
               0 outside the analysed units.
    statistics name -> statistics map of a voxel-mode run, as the files
               velmora run writes beside the maps: the name after
               "<prefix>_" (e.g. "contrast-flash_stat-t_desc-response_statmap"),
               a nibabel image with its intent (or a numpy array); the
               sidecars' contents in statistics_sidecars. Empty for regions.
    passing    with threshold=: the number of voxels that pass, else None
    affine     the BOLD grid's 4x4 voxel-to-world affine
    map_names  name -> the plug-in's name of the map ("Onset (secs)", ...)
    map_ranges name -> (minimum, maximum) the plug-in set for the map
    table      a pandas DataFrame, one row per unit and run: unit (from 1),
               name (regions) or x, y, z (voxel indices), run (from 1),
               onset, duration, time_to_peak (s), amplitude (percent signal
               change), float32; NaN for a bad fit. The host's estimates
               held in memory, the plug-in's values (its region table file
               prints them with 6 significant digits).
    tables     name -> DataFrame of the resampled trials, as the files
               velmora run writes (name after "<prefix>_", columns in the
               file's order, values at full float32 precision, NaN for
               n/a): "contrast-<C>_intervals" (the intervals of condition C
               or of contrast C = AMinusB), "contrast-<C>_regionpairs"
               (region mode); their images are in statistics
    conditions a contrast run (contrast=): trial_type -> the RunResult of
               that condition's own run (in out_dir/condition-<label>); the
               contrast run itself holds the contrasts' statistics and
               tables, and no maps
    log        the plug-in's log lines
    messages   the plug-in's message boxes
    session    the dialogs with their answers and the host's notes, as
               `velmora run` shows them on standard error
    answers    the answers used, with the keys of an answers file
    out_dir    the folder with the run's tables and curve files (a temporary
               one, removed with this object, unless run() was given out=)
    maps_file  the maps file written (maps_out=), else None
    """

    def __init__(self, raw: dict, keep=None):
        self._keep = keep  # the temporary output folder lives as long as the result
        self._record = raw["report"]  # the C++ side's run, for the report and the viewer
        self.completed = bool(raw["completed"])
        self.mode = int(raw["mode"])
        self.log = list(raw["log"])
        self.messages = list(raw["messages"])
        self.session = list(raw["session"]) + list(raw["notes"])
        self.answers = json.loads(raw["answers"])
        self.out_dir = raw["out_dir"]
        self.maps_file = raw["maps_file"] or None
        self.affine = np.array(raw["affine"], dtype=np.float64)
        self.table = _table_frame(raw)
        self.map_names = {m["label"]: m["name"] for m in raw["maps"]}
        self.map_ranges = {m["label"]: tuple(m["range"]) for m in raw["maps"]}
        self.map_units = {m["label"]: m["units"] for m in raw["maps"]}
        self.maps = {m["label"]: _map_image(m, raw) for m in raw["maps"]}
        self.statistics = {m["name"]: _map_image(m, raw) for m in raw["statistics"]}
        self.statistics_sidecars = {m["name"]: json.loads(m["sidecar"]) for m in raw["statistics"]}
        self.passing = raw["passing"]
        self.tables = {name: _resampled_frame(columns) for name, columns in raw["tables"].items()}
        self.conditions = {name: RunResult(one) for name, one in raw["conditions"]}

    def report_html(self) -> str:
        """The run's report (report.html, also left in out_dir) as a string."""
        if self._record is None:
            raise RuntimeError("velmora: the run did not execute; there is no report")
        return self._record.html()

    def viewer(self, path=None) -> str:
        """Writes the run's viewer.html, the page `velmora run --viewer`
        writes (the same bytes for the same run), made from the maps and
        the run held here, into out_dir or to `path`; returns its path.
        RuntimeError when the run did not finish or the page cannot be
        written (this build without NiiVue, a contrast run's own result:
        each of its conditions has its page)."""
        if self._record is None or not self.completed or not self.maps:
            raise RuntimeError("velmora: no maps to show: the run did not finish"
                               + (", or it is a contrast run (each of its conditions has a viewer)"
                                  if self.conditions else ""))
        return self._record.viewer("" if path is None else os.fspath(path))

    def summary(self) -> dict:
        """The run in a few numbers: mode, units, runs, maps, the share of
        units without an average-trial estimate, passing voxels."""
        frame = self.table
        units = int(frame["unit"].nunique()) if len(frame) else 0
        runs = int(frame["run"].max()) if len(frame) else 0
        amplitude = self.maps.get("amplitude")
        missing = None
        if amplitude is not None:
            values = np.asarray(getattr(amplitude, "dataobj", amplitude))
            analysed = np.isnan(values) | (values != 0)
            missing = float(np.isnan(values[analysed]).mean()) if analysed.any() else 0.0
        return {"completed": self.completed, "mode": self.mode, "units": units, "runs": runs,
                "maps": len(self.maps), "statistics maps": len(self.statistics),
                "share without an estimate": missing, "passing voxels": self.passing}

    def _repr_html_(self) -> str:
        import html

        rows = "".join(f"<tr><th style='text-align:left'>{html.escape(str(k))}</th>"
                       f"<td>{html.escape(_shown(v))}</td></tr>" for k, v in self.summary().items())
        page = ""
        if self._record is not None and self.completed:
            page = (f"<iframe srcdoc=\"{html.escape(self.report_html(), quote=True)}\" "
                    f"style='width:100%;height:640px;border:1px solid #ccc'></iframe>")
        return f"<div><b>velmora run</b><table>{rows}</table>{page}</div>"

    def __repr__(self) -> str:
        return (f"<velmora.RunResult: {len(self.maps)} maps, {len(self.statistics)} statistics maps, "
                f"{len(self.table)} table rows, {len(self.log)} log lines"
                f"{'' if self.completed else ', ended early'}>")


def _shown(value) -> str:
    if isinstance(value, float):
        return f"{value:.1%}" if value <= 1 else f"{value:g}"
    return "n/a" if value is None else str(value)


def _map_image(m: dict, raw: dict):
    try:
        import nibabel
    except ImportError:
        return m["data"]
    image = nibabel.Nifti1Image(m["data"], raw["affine"])
    image.header.set_xyzt_units("mm")
    image.header["descrip"] = m.get("title", m.get("name", "")).encode("latin-1", "replace")[:79]
    if "range" in m:
        image.header["cal_min"], image.header["cal_max"] = m["range"]
        image.header.set_intent("estimate", (), name="estimate")
    if "intent" in m:
        code, p1, name = m["intent"]
        image.header["intent_code"] = code
        image.header["intent_p1"] = p1
        image.header["intent_name"] = name.encode()[:15]
    return image


# ---- inputs -----------------------------------------------------------------

def _is_path(x) -> bool:
    return isinstance(x, (str, os.PathLike))


def _is_nibabel_image(x) -> bool:
    return hasattr(x, "dataobj") and hasattr(x, "affine") and hasattr(x, "header")


def _nifti_header(image) -> dict | None:
    """The NIfTI geometry and time fields of a nibabel image's header."""
    header = image.header
    try:
        sform_code = int(header["sform_code"])
        qform_code = int(header["qform_code"])
        units = int(header["xyzt_units"])
    except (KeyError, TypeError, ValueError):
        return None
    pixdim = [float(v) for v in header["pixdim"]]
    return {
        "sform_code": sform_code, "qform_code": qform_code,
        "quatern_b": float(header["quatern_b"]), "quatern_c": float(header["quatern_c"]),
        "quatern_d": float(header["quatern_d"]), "qoffset_x": float(header["qoffset_x"]),
        "qoffset_y": float(header["qoffset_y"]), "qoffset_z": float(header["qoffset_z"]),
        "qfac": pixdim[0] if pixdim[0] != 0 else 1.0, "pixdim": pixdim,
        "xyz_units": units & 0x07, "time_units": units & 0x38,
    }


class _Inputs:
    """Names every input for the C++ loader: paths stay paths, in-memory
    images and tables get a name (their file name where a nibabel image has
    one, so that a BIDS sidecar beside it is found) and are handed over."""

    def __init__(self):
        self.images: dict[str, dict] = {}
        self.texts: dict[str, str] = {}

    def _unique(self, name: str) -> str:
        base, n = name, 2
        while name in self.images or name in self.texts:
            name = f"{base} ({n})"
            n += 1
        return name

    def image(self, value, argument: str, affine=None, four_d: bool = False) -> str:
        if _is_path(value):
            return os.fspath(value)
        if _is_nibabel_image(value):
            if np.dtype(value.get_data_dtype()).kind == "c":
                raise TypeError(f"{argument}: complex values ({value.get_data_dtype()}); the run needs real numbers")
            _check_affine(value.affine, f"{argument}: its affine")
            filename = value.get_filename() if hasattr(value, "get_filename") else None
            name = self._unique(filename or f"<{argument}: nibabel image>")
            header = _nifti_header(value)
            data = np.asarray(value.dataobj, dtype=np.float32)
            self.images[name] = {"data": np.asfortranarray(data), "affine": np.asarray(value.affine, dtype=np.float64),
                                 "header": header}
            return name
        if isinstance(value, np.ndarray):
            if value.dtype.kind not in "biuf":
                raise ValueError(f"{argument}: an array of numbers is needed, not dtype {value.dtype}")
            name = self._unique(f"<{argument}: numpy array>")
            if four_d and affine is None:
                raise ValueError(f"affine: a numpy BOLD array needs affine= (4x4, voxel index to world)")
            if affine is not None:
                _check_affine(affine, "affine")
            self.images[name] = {"data": np.asfortranarray(value, dtype=np.float32),
                                 "affine": None if affine is None else np.asarray(affine, dtype=np.float64)}
            return name
        raise ValueError(f"{argument}: expected a path, a nibabel image or a numpy array, "
                         f"not {type(value).__name__}")

    def events(self, value, argument: str) -> str:
        if _is_path(value):
            return os.fspath(value)
        if hasattr(value, "columns") and hasattr(value, "itertuples"):  # a pandas DataFrame
            columns = [c for c in ("onset", "duration", "trial_type") if c in value.columns]
            rows = value[columns].itertuples(index=False, name=None)
            kind = "DataFrame"
        elif isinstance(value, (list, tuple)):
            rows, kind = value, "list"
            lengths = {len(r) if isinstance(r, (list, tuple)) else -1 for r in value}
            if -1 in lengths or not lengths <= {2, 3}:
                raise ValueError(f"{argument}: expected rows of (onset, duration, trial_type) "
                                 f"or (onset, duration)")
            columns = ["onset", "duration", "trial_type"][:max(lengths) if lengths else 3]
        else:
            raise ValueError(f"{argument}: expected a path to an events.tsv, a pandas DataFrame or a list "
                             f"of (onset, duration, trial_type), not {type(value).__name__}")
        lines = ["\t".join(columns)]
        for row in rows:
            lines.append("\t".join(_tsv_field(v, argument) for v in row))
        name = self._unique(f"<{argument}: {kind}, line 2 = first event>")
        self.texts[name] = "\n".join(lines) + "\n"
        return name

    def confounds(self, value, argument: str) -> str:
        if _is_path(value):
            return os.fspath(value)
        if hasattr(value, "columns") and hasattr(value, "itertuples"):  # a pandas DataFrame
            lines = ["\t".join(str(c) for c in value.columns)]
            for row in value.itertuples(index=False, name=None):
                lines.append("\t".join(_tsv_field(v, argument) for v in row))
            name = self._unique(f"<{argument}: DataFrame, line 2 = first volume>")
            self.texts[name] = "\n".join(lines) + "\n"
            return name
        raise ValueError(f"{argument}: expected a path to a confounds .tsv or a pandas DataFrame, "
                         f"not {type(value).__name__}")

    def roi_names(self, value, argument: str) -> str:
        if _is_path(value):
            return os.fspath(value)
        if isinstance(value, dict):
            lines = ["index\tname"] + [f"{_tsv_field(k, argument)}\t{_tsv_field(v, argument)}"
                                       for k, v in value.items()]
            name = self._unique(f"<{argument}: dict>")
            self.texts[name] = "\n".join(lines) + "\n"
            return name
        raise ValueError(f"{argument}: expected a path to a dseg.tsv or a dict {{label: name}}, "
                         f"not {type(value).__name__}")


def _check_affine(affine, argument: str) -> None:
    """A voxel-to-world affine the maps can be written with: 4x4, real,
    finite and invertible (nibabel cannot place a map on any other)."""
    if np.iscomplexobj(affine):
        raise TypeError(f"{argument}: complex values; a real 4x4 voxel-to-world affine is needed")
    try:
        a = np.asarray(affine, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"{argument}: not a 4x4 array of numbers") from None
    if a.shape != (4, 4):
        raise ValueError(f"{argument}: shape {a.shape}; a 4x4 voxel-to-world affine is needed")
    if not np.all(np.isfinite(a)):
        raise ValueError(f"{argument}: holds a value that is not finite")
    if np.linalg.cond(a[:3, :3]) > 1e12:
        raise ValueError(f"{argument}: singular (its 3x3 part has no inverse), so no voxel has a place in the world")


def _tsv_field(value, argument: str) -> str:
    """One field of a generated TSV: numbers exactly (repr), missing as n/a."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "n/a"
    if isinstance(value, (bool, np.bool_)):
        raise ValueError(f"{argument}: {value!r} is not a number or a name")
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        return repr(float(value))
    text = str(value)
    if any(c in text for c in "\t\r\n"):
        raise ValueError(f"{argument}: {text!r} holds a tab or line break")
    return text


def _listed(value) -> bool:
    return isinstance(value, (list, tuple))


def _one_run_of_events(value) -> bool:
    """True for the events of one series: a path, a DataFrame or rows."""
    if not _listed(value):
        return True
    return len(value) > 0 and _listed(value[0]) and not any(_listed(v) for v in value[0])


#: The keywords of run() that are the module's own inputs, not options of
#: the command's run: each listed after the keyword it follows, as
#: name -> (default, the velmora run flag it stands for, what it is).
_OWN_KEYWORDS = {
    "roi_names": {
        "mask": (None, "--mask", "mask image for access mode 3 (like rois)"),
        "anat": (None, "--anat", "anatomical volume under the report's maps (path or nibabel image on any grid; "
                                 "a 3-D array is taken to be on the BOLD grid)"),
    },
    "tr": {"affine": (None, None, "voxel-to-world 4x4 affine of numpy BOLD arrays")},
}


def _keyword_table():
    """The keywords of run() besides the dialogs' answers, in the order
    help() lists them: name -> (default, the velmora run flag it stands for,
    what it is). The run options come from the command's own table
    (_velmora.run_options()), the module's inputs from _OWN_KEYWORDS. Errors
    name the keyword where the command's message names the flag; every
    keyword is handed to the C++ side under its name (_velmora.run_study)."""
    table = {}
    for name, flag, default, text, _ in _velmora.run_options():
        table[name] = (default, flag, text)
        table.update(_OWN_KEYWORDS.get(name, {}))
    return table


_KEYWORDS = _keyword_table()

#: A repetition time above this many seconds is milliseconds by mistake.
_TR_LIMIT_S = 100.0

def _tr_ms(tr):
    """The repetition time `tr` (seconds, as nilearn's t_r) in milliseconds
    for the C++ side; None for None. ValueError for anything else than a
    number of seconds up to _TR_LIMIT_S."""
    if tr is None:
        return None
    if isinstance(tr, bool) or not isinstance(tr, numbers.Real):
        raise ValueError(f"tr: the repetition time in seconds is a number, not {type(tr).__name__}")
    if not (math.isfinite(tr) and tr > 0):
        raise ValueError(f"tr: {tr!r} is not a finite positive number of seconds")
    if float(tr) > _TR_LIMIT_S:
        raise ValueError(f"tr: {tr:g} s is above {_TR_LIMIT_S:g} s; give the repetition time in seconds, "
                         f"as nilearn's t_r (tr={float(tr) / 1000:g} for {tr:g} ms)")
    return round(float(tr) * 1000.0, 6)  # 1.1 s is 1100 ms, not 1100.0000000000002


_FLAG = re.compile(r"(^|(?<=; ))--([a-z][a-z0-9-]*):|--([a-z][a-z0-9-]*)(?: (?:FILE|MS|N|PATH)\b| ([0-9][0-9.]*))?")


def _keyword_text(message: str) -> str:
    """A message of the command with each flag named as run()'s keyword:
    "--roi-names: needs --rois FILE" -> "roi_names: needs rois=". """
    answers = {n.replace("-", "_") for n in _velmora.answer_names()}

    def keyword(match):
        if match.group(2):  # the flag a message is about: "--flag: ..."
            name = match.group(2).replace("-", "_")
            known = name in _KEYWORDS or name in answers
            return name + ":" if known else match.group(0)
        name = match.group(3).replace("-", "_")
        value = match.group(4) or ""  # "--mode 3" -> "mode=3"
        return name + "=" + value if name in _KEYWORDS or name in answers else match.group(0)

    return _FLAG.sub(keyword, message)


def run(bold, events, **keywords) -> RunResult:
    names = _velmora.answer_names()
    options = {k: v[0] for k, v in _KEYWORDS.items()}
    given = {}
    for argument, value in keywords.items():
        if argument in _KEYWORDS:
            options[argument] = value
            continue
        name = argument.replace("_", "-")
        if name not in names:
            known = ", ".join(list(_KEYWORDS) + [n.replace("-", "_") for n in names])
            raise TypeError(f"run() got an unexpected keyword argument '{argument}' (the keywords are: {known})")
        given[name] = (os.fspath(value) if isinstance(value, os.PathLike) else value, argument)
    maps_out_given = "maps-out" in given and given["maps-out"][0] is not None
    if not maps_out_given:
        given["maps-out"] = ("none", "maps_out")
    try:
        return _run(bold, events, given, maps_out_given=maps_out_given, **options)
    except ValueError as e:
        raise ValueError(_keyword_text(str(e))) from None
    except RunError as e:
        raise RunError(_keyword_text(str(e)), e.result) from None


def _signature():
    """run()'s signature: bold, events, then every keyword of the table and
    every dialog's answer, keyword-only."""
    parameters = [inspect.Parameter("bold", inspect.Parameter.POSITIONAL_OR_KEYWORD),
                  inspect.Parameter("events", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    for name, (default, _, _) in _KEYWORDS.items():
        parameters.append(inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, default=default))
    for name in _velmora.answer_names():
        parameters.append(inspect.Parameter(name.replace("-", "_"), inspect.Parameter.KEYWORD_ONLY, default=None))
    return inspect.Signature(parameters, return_annotation=RunResult)


def _docstring() -> str:
    lines = ["""Runs the latency mapping on a study, in this process.

    The same run as `velmora run`: the inputs are read and checked the same
    way, the dialogs are answered from the keyword arguments (named as the
    flags) or take their defaults, the plug-in runs unchanged, and in the
    voxel modes the host's statistics maps are computed as the command
    computes them.

    bold      a BOLD series or a list of them, in linking order: paths to
              NIfTI files, nibabel images or 4-D numpy arrays (x, y, z, t;
              then tr= and affine= are needed)
    events    per series: a path to a BIDS events.tsv, a pandas DataFrame
              (onset, duration in s, optional trial_type) or a list of
              (onset, duration, trial_type); a list of those for a list of
              series
"""]
    width = max(len(n) for n in list(_KEYWORDS) + [a.replace("-", "_") for a in _velmora.answer_names()])
    for name, (_, flag, text) in _KEYWORDS.items():
        lines.append(f"    {name:<{width}}  {text}" + (f" ({flag})" if flag else "") + "\n")
    lines.append("\n    The dialogs' answers (default: the dialog's default; maps_out: not saved, the maps are in\n"
                 "    the result):\n")
    for name, text in _velmora.answer_help().items():
        lines.append(f"    {name.replace('-', '_'):<{width}}  {text} (--{name})\n")
    lines.append("""
    Every answer is checked against its dialog's bounds before anything
    runs. Returns a RunResult. Raises ValueError (naming the keyword or
    file) for bad input or an answer outside its bounds, TypeError for an
    unknown keyword, RunError when the run ended early.

    Calls from several threads run one at a time (a process-wide lock); the
    GIL is released meanwhile. While the plug-in runs, the process's working
    directory is the output folder (the plug-in writes its files into the
    current folder): other threads should not rely on relative paths then.
    Ctrl-C (KeyboardInterrupt, or any exception a signal handler raises)
    takes effect within a second: the call raises it and the run is
    abandoned. The plug-in cannot be stopped, so the abandoned run goes on
    to its end on its own thread, without the stages after the plug-in's
    run; its results are dropped and its temporary folder removed when it
    ends (with out= its files stay there). Until then the working directory
    stays its output folder, and the next run waits for it (interruptibly);
    the interpreter waits for it at exit.

    With contrast= the plug-in runs once per condition named, each run that
    of condition=<trial_type> in out/condition-<label> (the result's
    conditions), and the contrasts' statistics and tables are those of
    velmora run --contrast; intervals= and seed= are --intervals and --seed.
    """)
    return "".join(lines)


run.__signature__ = _signature()
run.__doc__ = _docstring()


def _output_folder(out, prefix: str):
    """(the temporary folder to keep, or None; the folder's path): `out`, or
    a new temporary folder kept as long as the result that holds it."""
    if out is not None:
        return None, os.fspath(out)
    keep = _TemporaryFolder(prefix)
    return keep, keep.name


class _TemporaryFolder:
    """A new temporary folder, removed with the last object that holds it
    (or by cleanup()); release() leaves it to someone else."""

    def __init__(self, prefix: str):
        self.name = tempfile.mkdtemp(prefix=prefix)
        self._remove = weakref.finalize(self, shutil.rmtree, self.name, ignore_errors=True)

    def cleanup(self):
        self._remove()

    def release(self):
        self._remove.detach()


def _removing_on_failure(keep, function, request):
    """function(request); the temporary folder `keep` (None: none) is removed
    when it raises: a refused or interrupted call leaves no folder. A run
    abandoned by Ctrl-C goes on to its end on its own thread; it removes
    its folder itself when it ends (request["state"] says so)."""
    request["state"] = {}
    request["temporary"] = keep is not None
    try:
        return function(request)
    except BaseException:
        if keep is not None:
            if request["state"].get("abandoned"):
                keep.release()  # the abandoned run's to remove
            else:
                keep.cleanup()
        raise


def _answer_name(argument: str, function: str) -> str:
    """The dialog answer a keyword names (its flag's name); TypeError for
    one that names none."""
    names = _velmora.answer_names()
    name = argument.replace("_", "-")
    if name not in names:
        known = ", ".join(n.replace("-", "_") for n in names)
        raise TypeError(f"{function}() got an unexpected keyword argument '{argument}' (the answers are: {known})")
    return name


def _contrasts(contrast) -> list:
    """contrast= as a list of "A-B" texts and ("A", "B") pairs."""
    if contrast is None:
        return []
    items = [contrast] if isinstance(contrast, (str, tuple)) else contrast
    if not isinstance(items, list):
        raise ValueError(f"contrast: expected 'A-B', ('A', 'B') or a list of them, not {type(contrast).__name__}")
    out = []
    for item in items:
        if isinstance(item, str):
            out.append(item)
        elif isinstance(item, tuple) and len(item) == 2 and all(isinstance(t, str) for t in item):
            out.append(item)
        else:
            raise ValueError(f"contrast: {item!r} is neither 'A-B' nor a pair of trial types ('A', 'B')")
    return out


def _intervals_text(intervals):
    """intervals= as --intervals takes it: a whole number of resamples or "none"."""
    if intervals is None or isinstance(intervals, str):
        return intervals
    if isinstance(intervals, bool) or not isinstance(intervals, numbers.Integral):
        raise ValueError(f"intervals: {intervals!r}: give a whole number of resamples, or 'none'")
    return str(int(intervals))


def _seed(seed) -> int:
    if isinstance(seed, bool) or not isinstance(seed, numbers.Integral) or not 0 <= seed < 2 ** 64:
        raise ValueError(f"seed: {seed!r}: give a whole number from 0 to 2**64 - 1")
    return int(seed)


def _run(bold, events, given, *, rois, roi_names, mask, anat, tr, affine, glm_fir, threshold, threads, out,
         plugin, high_pass, detrend, confounds, confound_columns, contrast, intervals, seed,
         maps_out_given) -> RunResult:
    inputs = _Inputs()
    several = _listed(bold)
    bold_list = list(bold) if several else [bold]
    if not bold_list:
        raise ValueError("bold: at least one BOLD series is needed")
    if len(bold_list) == 1 and _one_run_of_events(events):
        events_list = [events]  # one series with its events, listed or not
    elif several:
        if not _listed(events) or len(events) != len(bold_list):
            count = len(events) if _listed(events) else 1
            raise ValueError(f"events: {count} given for {len(bold_list)} BOLD series; "
                             f"give one per series, in the same order")
        events_list = list(events)
    else:
        events_list = list(events) if _listed(events) and len(events) == 1 else [events]
    numpy_bold = any(isinstance(b, np.ndarray) for b in bold_list)
    if numpy_bold and tr is None:
        raise ValueError("tr: a numpy BOLD array needs tr= (the repetition time in seconds)")
    tr_ms = _tr_ms(tr)

    request = {
        "bold": [inputs.image(b, f"bold[{i}]" if several else "bold", affine, four_d=True)
                 for i, b in enumerate(bold_list)],
        "events": [inputs.events(e, f"events[{i}]" if several else "events") for i, e in enumerate(events_list)],
        "rois": None if rois is None else inputs.image(rois, "rois"),
        "roi_names": None if roi_names is None else inputs.roi_names(roi_names, "roi_names"),
        "mask": None if mask is None else inputs.image(mask, "mask"),
        "anat": None if anat is None else inputs.image(anat, "anat"),
        "tr": tr_ms,
        "glm_fir": int(glm_fir),
        "threads": None if threads is None else int(threads),
        "high_pass": None if high_pass is None else str(high_pass),
        "detrend": None if detrend is None else str(detrend),
        "confound_columns": (None if confound_columns is None else
                             confound_columns if isinstance(confound_columns, str) else ",".join(confound_columns)),
        "confounds": [] if confounds is None else [
            inputs.confounds(c, f"confounds[{i}]" if _listed(confounds) else "confounds")
            for i, c in enumerate(confounds if _listed(confounds) else [confounds])],
        "threshold": None if threshold is None else str(threshold),
        "contrast": _contrasts(contrast),
        "intervals": _intervals_text(intervals),
        "seed": _seed(seed),
        "maps_out_given": maps_out_given,
        "answers": given,
        "images": inputs.images,
        "texts": inputs.texts,
        "plugin": None if plugin is None else os.fspath(plugin),
    }
    # Recorded in the maps' sidecars under the velmora run flags' names.
    request["inputs"] = {k.replace("_", "-"): request[k] for k in ("bold", "events", "rois", "roi_names", "mask", "anat")
                      if request[k] is not None}
    if tr_ms is not None:
        request["inputs"]["tr"] = tr_ms  # msec, as velmora run records --tr
    if glm_fir:
        request["inputs"]["glm-fir"] = int(glm_fir)

    keep, request["out"] = _output_folder(out, "velmora-run-")

    raw = _removing_on_failure(keep, _velmora.run_study, request)
    for w in raw["warnings"]:
        warnings.warn(_keyword_text(w), stacklevel=3)
    for line in raw["notes"]:
        if line.startswith("no intervals"):
            warnings.warn(line, stacklevel=3)
    if raw["errors"]:
        raise ValueError("; ".join(raw["errors"]))
    result = RunResult(raw, keep)
    if raw["exit_status"] == 1 or not raw["executed"]:
        why = (result.messages or result.log or ["the plug-in did not start"])[-1]
        raise RunError(f"velmora: the run ended early: {why}", result)
    return result


class DesignResult:
    """What a design can resolve (velmora.design): `summary` holds what
    design.json holds (the schedule, the noise, the definitions, per setting
    and contrast-to-noise level every figure); `table` the rows of
    design_table.tsv (each planted change in the measure that estimates it),
    `confusion` those of design_confusion.tsv (every measure); both Tables
    with .to_pandas(). `text` is the table `velmora design` prints, `files`
    the files written into `out_dir`."""

    def __init__(self, raw: dict, keep=None):
        self._keep = keep
        self.summary = raw["summary"]
        self.text = raw["text"]
        self.files = raw["files"]
        self.out_dir = os.path.dirname(self.files[0]) if self.files else None
        ar1 = self.summary["noise"]["ar1"]
        table, confusion = [], []
        for s in self.summary["settings"]:
            lead = {"setting": s["setting"], "cnr": s["cnr"], "ar1": ar1, "step_s": s["step_s"]}
            for c in s["changes"]:
                confusion.append({**lead, **{k: c[k] for k in ("changed", "shift", "measure", "change", "change_se",
                                                               "noisefree_change", "slope", "slope_se")}})
                if c["own"]:
                    table.append({**lead, **{k: v for k, v in c.items() if k != "own"}})
        self.table = Table(table)
        self.confusion = Table(confusion)

    def __repr__(self) -> str:
        return self.text


def design(events=None, *, tr: float | None = None, volumes: int | None = None, bold=None, bids=None,
           participant_label: str | None = None, task: str | None = None, response=None,
           response_step: float | None = None, cnr=None,
           ar1: float | None = None, noise_from=None, mask=None, noise_events=None, shift=(0.5, 1, 2),
           change=("onset", "duration", "amplitude"), change_condition: str | None = None,
           amplitude: float = 1.0, voxels: int = 500,
           participants: int | None = None, alpha: float = 0.05, power: float = 0.8, seed: int = 1,
           intervals=None, high_pass=None, detrend=None, threads: int | None = None, out=None, plugin=None,
           **answers) -> DesignResult:
    """What a trial schedule can resolve with this analysis: `velmora design`
    in this process (the same simulation, the plug-in's runs and figures).

    events      per run: a path to a BIDS events.tsv, a pandas DataFrame or a
                list of (onset, duration, trial_type); a list of those for
                several runs (or bids= with participant_label=)
    tr, volumes the repetition time in seconds (as nilearn's t_r and
                velmora.run) and the volumes per run, or bold= a series
                (path) to take them from
    cnr         contrast-to-noise levels (the peak of one trial's response
                over the noise's SD, both in percent signal change), or
                noise_from= a series with mask= to estimate it and ar1 from
    shift       changes to plant: seconds of onset and duration, percent
                signal change of amplitude; change: the parameters changed;
                change_condition: a contrast, the condition changed and
                estimated beside the reference (condition=); intervals= the
                permutations of its contrast test per voxel (or "none")
    high_pass, detrend
                the preparation of the simulated series, as velmora run's
                --high-pass SECONDS|none and --detrend ORDER|none
    answers     the dialog answers, named as the velmora run flags (factor,
                window, single_trial, return_to_baseline, condition, ...);
                a list compares settings (factor=[1, 2, 4])

    The other keywords are those of `velmora design` (see its --help).
    Returns a DesignResult; its files go to `out` (default: a temporary
    folder kept as long as the result). Raises ValueError (one line naming
    the argument or file) for bad input, TypeError for an unknown keyword.
    Runs one at a time with velmora.run (one plug-in per process).
    """
    given = {}
    for argument, value in answers.items():
        values = value if _listed(value) else [value]
        given[_answer_name(argument, "design")] = ",".join(("yes" if v else "no") if isinstance(v, (bool, np.bool_)) else str(v) for v in values)

    inputs = _Inputs()
    if events is None:
        events_list = []
    elif _one_run_of_events(events):
        events_list = [events]
    else:
        events_list = list(events)
    several = len(events_list) > 1

    def numbers_of(value):
        return None if value is None else [float(v) for v in (value if _listed(value) else [value])]

    def path(value):
        return None if value is None else os.fspath(value)

    request = {
        "events": [inputs.events(e, f"events[{i}]" if several else "events") for i, e in enumerate(events_list)],
        "bids": path(bids), "participant_label": participant_label, "task": task, "bold": path(bold),
        "tr": _tr_ms(tr), "volumes": None if volumes is None else int(volumes),
        "response": path(response), "response_step": None if response_step is None else float(response_step),
        "cnr": numbers_of(cnr), "ar1": None if ar1 is None else float(ar1),
        "noise_from": path(noise_from), "mask": path(mask), "noise_events": None,
        "shift": numbers_of(shift), "change": [change] if isinstance(change, str) else list(change),
        "change_condition": change_condition,
        "amplitude": float(amplitude), "voxels": int(voxels),
        "participants": None if participants is None else int(participants),
        "alpha": float(alpha), "power": float(power), "seed": int(seed),
        "intervals": None if intervals is None else str(intervals),
        "threads": None if threads is None else int(threads), "plugin": path(plugin), "answers": given,
        "high_pass": None if high_pass is None else str(high_pass),
        "detrend": None if detrend is None else str(detrend),
    }
    if noise_events is not None:
        request["noise_events"] = inputs.events(noise_events, "noise_events")
    request["texts"] = inputs.texts
    keep, request["out"] = _output_folder(out, "velmora-design-")
    raw = _removing_on_failure(keep, _velmora.design_study, request)
    for line in raw["messages"].splitlines():
        if line.startswith("velmora: warning: "):
            warnings.warn(line[len("velmora: warning: "):], stacklevel=2)
    return DesignResult(raw, keep)

# Type hints of the velmora package (python/velmora/__init__.py and the
# _velmora extension). tr in seconds; other times in milliseconds where a
# name says so; measures in seconds and percent signal change.
from os import PathLike
from typing import Any, NamedTuple, Sequence, Union

import numpy as np
import numpy.typing as npt

_Path = Union[str, PathLike[str]]
_Image = Union[_Path, Any, npt.NDArray[Any]]  # a path, a nibabel image or a numpy array
_Events = Union[_Path, Any, Sequence[tuple[float, float | None, str]], Sequence[tuple[float, float | None]]]

class TrapezoidFit:
    @property
    def breakpoints(self) -> tuple[int, int, int, int]: ...
    @property
    def levels(self) -> tuple[float, float, float]: ...
    @property
    def peak(self) -> int: ...
    @property
    def maximum(self) -> float: ...
    @property
    def minimum(self) -> float: ...
    @property
    def curve(self) -> npt.NDArray[np.float32]: ...
    @property
    def window(self) -> npt.NDArray[np.float32]: ...
    @property
    def n(self) -> int: ...
    @property
    def return_to_baseline(self) -> bool: ...

class LatencyMeasures(NamedTuple):
    onset: float
    duration: float
    time_to_peak: float
    amplitude: float

def fit_trapezoid(window: npt.ArrayLike, return_to_baseline: bool = True) -> TrapezoidFit: ...
def measures(fit: TrapezoidFit, step_ms: float, return_to_baseline: bool | None = None) -> LatencyMeasures: ...
def resample(series: npt.ArrayLike, times_ms: npt.ArrayLike, factor: int) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]: ...

class RunError(RuntimeError):
    result: RunResult

__version__: str

class Table(list[dict[str, Any]]):
    def to_pandas(self) -> Any: ...

class RunResult:
    completed: bool
    maps: dict[str, Any]  # nibabel Nifti1Image, or numpy array without nibabel
    affine: npt.NDArray[np.float64]
    map_names: dict[str, str]
    map_ranges: dict[str, tuple[float, float]]
    map_units: dict[str, str]
    statistics: dict[str, Any]  # nibabel Nifti1Image, or numpy array without nibabel
    statistics_sidecars: dict[str, dict[str, Any]]
    passing: int | None
    mode: int
    table: Any  # pandas.DataFrame
    tables: dict[str, Any]  # name -> pandas.DataFrame
    conditions: dict[str, RunResult]
    log: list[str]
    messages: list[str]
    session: list[str]
    answers: dict[str, Any]
    out_dir: str
    maps_file: str | None
    def report_html(self) -> str: ...
    def viewer(self, path: _Path | None = None) -> str: ...
    def summary(self) -> dict[str, Any]: ...
    def _repr_html_(self) -> str: ...

def run(
    bold: _Image | Sequence[_Image],
    events: _Events | Sequence[_Events],
    *,
    rois: _Image | None = None,
    roi_names: _Path | dict[int, str] | None = None,
    mask: _Image | None = None,
    anat: _Image | None = None,
    tr: float | None = None,
    affine: npt.ArrayLike | None = None,
    glm_fir: int = 0,
    threshold: str | None = None,
    threads: int | None = None,
    out: _Path | None = None,
    plugin: _Path | None = None,
    high_pass: float | str | None = None,
    detrend: int | str | None = None,
    confounds: _Path | Any | Sequence[_Path | Any] | None = None,
    confound_columns: str | Sequence[str] | None = None,
    contrast: str | tuple[str, str] | Sequence[str | tuple[str, str]] | None = None,
    intervals: int | str | None = None,
    seed: int = 1,
    mode: int = ...,
    condition: int | str = ...,
    factor: int = ...,
    interpolate: bool = ...,
    window: float = ...,
    single_trial: bool = ...,
    confidence: float = ...,
    return_to_baseline: bool = ...,
    use_glm: bool = ...,
    first_beta: int = ...,
    last_beta: int = ...,
    maps_out: _Path | None = ...,
) -> RunResult: ...

class DesignResult:
    summary: dict[str, Any]
    table: Table
    confusion: Table
    text: str
    files: list[str]
    out_dir: str | None

def design(
    events: _Events | Sequence[_Events] | None = None,
    *,
    tr: float | None = None,
    volumes: int | None = None,
    bold: _Path | None = None,
    bids: _Path | None = None,
    participant_label: str | None = None,
    task: str | None = None,
    response: _Path | None = None,
    response_step: float | None = None,
    cnr: float | Sequence[float] | None = None,
    ar1: float | None = None,
    noise_from: _Path | None = None,
    mask: _Path | None = None,
    noise_events: _Events | Sequence[_Events] | None = None,
    shift: float | Sequence[float] = (0.5, 1, 2),
    change: str | Sequence[str] = ("onset", "duration", "amplitude"),
    change_condition: str | None = None,
    amplitude: float = 1.0,
    voxels: int = 500,
    participants: int | None = None,
    alpha: float = 0.05,
    power: float = 0.8,
    seed: int = 1,
    high_pass: float | str | None = None,
    detrend: int | str | None = None,
    threads: int | None = None,
    out: _Path | None = None,
    plugin: _Path | None = None,
    **answers: Any,
) -> DesignResult: ...

"""velmora.fit_trapezoid, measures and resample: bit for bit the C++ results
(a reference program built from the same code), the worked windows, and
every documented ValueError."""

import os
import struct
import subprocess

import numpy as np
import pytest

import velmora

# The worked windows: (window, peak, breakpoints, levels) where known.
WORKED = [
    ([0, 0, 1, 1, 1, 0, 0, 0], 2, (1, 2, 4, 5), (0.0, 1.0, 0.0)),
    ([0, 0.1, 0.5, 1.0, 1.2, 1.1, 0.4, 0.0, -0.2, 0.0], 4, (1, 3, 5, 7), (0.0417, 0.9167, -0.0556)),
    ([1, 2, 3, 4], 3, (0, 1, 2, 3), (0.0, 0.5, 1.0)),
    ([5, 4, 3, 2, 1, 0], 0, (0, 1, 2, 3), None),   # first sample largest: NaN levels
    ([0, 2, 1, 2, 0, 0], 1, None, None),          # the maximum twice: the first wins
    ([0, -1, 0, 3, 3, 1, -2, 0], 3, None, None),  # dip before the peak
    ([0, 1, 1, 0, 0, 1, 1, 0], 1, None, None),    # equal scores: the first placement
]


def random_windows(count, seed=17):
    """Windows of many kinds, float32: noise, few levels (ties), constants,
    falling (first sample largest), trapezoids and responses with noise,
    tiny ranges (infinite normalised values) and huge normalised values."""
    rng = np.random.default_rng(seed)
    kinds = ["gaussian", "quantised", "constant", "falling", "trapezoid", "response", "tiny", "huge"]
    windows = []
    for k in range(count):
        kind = kinds[k % len(kinds)]
        n = int(rng.integers(4, 41))
        t = np.arange(n)
        if kind == "gaussian":
            w = rng.normal(size=n)
        elif kind == "quantised":
            w = rng.integers(0, 3, n).astype(float)
        elif kind == "constant":
            w = np.full(n, rng.normal())
        elif kind == "falling":
            w = np.sort(rng.normal(size=n))[::-1]
        elif kind == "trapezoid":
            a, b = sorted(rng.integers(0, n, 2))
            w = np.interp(t, [0, a, a + 1, b + 1, b + 2, n], [0, 0, 1, 1, 0, 0]) + rng.normal(0, 0.05, n)
        elif kind == "response":
            s = t * 0.5
            w = 0.02 * (s ** 5 * np.exp(-s) / 120 - s ** 15 * np.exp(-s) / 7.8e12) + rng.normal(0, 0.002, n)
        elif kind == "tiny":
            w = np.concatenate([[0.0, 1e-45], -rng.uniform(1, 1e30, n - 2)])
        else:
            w = np.concatenate([[0.0, 1e-30], -rng.uniform(1e3, 1e5, n - 2)])
        windows.append(np.asarray(w, dtype=np.float32))
    return windows


STEPS = [250.0, 500.0, 1000.0, 2000.0 / 3.0, 720.0]


def reference(records, tmp_path):
    """Runs the reference program on records [(kind, ...)] and returns its output bytes."""
    data = bytearray()
    for r in records:
        if r[0] == "fit":
            _, window, step = r
            data += struct.pack("<iif", 0, len(window), step) + np.asarray(window, "<f4").tobytes()
        else:
            _, times, series, factor = r
            data += struct.pack("<iii", 1, len(series), factor)
            data += np.asarray(times, "<f4").tobytes() + np.asarray(series, "<f4").tobytes()
    src, out = tmp_path / "in.bin", tmp_path / "out.bin"
    src.write_bytes(bytes(data))
    subprocess.run([os.environ["VELMORA_REFERENCE_OUTPUTS"], str(src), str(out)], check=True)
    return out.read_bytes()


def bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32)


def test_fits_and_measures_equal_the_cpp_results_bit_for_bit(tmp_path):
    windows = [np.asarray(w[0], np.float32) for w in WORKED] + random_windows(1000)
    steps = [STEPS[i % len(STEPS)] for i in range(len(windows))]
    out = reference([("fit", w, s) for w, s in zip(windows, steps)], tmp_path)
    offset = 0
    for w, step in zip(windows, steps):
        n = len(w)
        ints = struct.unpack_from("<5i", out, offset)
        offset += 20
        cpp = np.frombuffer(out, "<f4", 5 + n + 8, offset)
        offset += 4 * (5 + n + 8)
        fit = velmora.fit_trapezoid(w)
        assert (fit.peak, *fit.breakpoints) == ints, w
        assert np.array_equal(bits([*fit.levels, fit.maximum, fit.minimum]), bits(cpp[:5])), w
        assert np.array_equal(bits(fit.curve), bits(cpp[5:5 + n])), w
        assert np.array_equal(bits(velmora.measures(fit, step)), bits(cpp[5 + n:9 + n])), w
        assert np.array_equal(bits(velmora.measures(fit, step, return_to_baseline=False)),
                              bits(cpp[9 + n:13 + n])), w
    assert offset == len(out)


def test_worked_windows():
    for window, peak, breakpoints, levels in WORKED:
        fit = velmora.fit_trapezoid(window)
        assert fit.peak == peak and fit.n == len(window)
        if breakpoints is not None:
            assert fit.breakpoints == breakpoints
        if levels is not None:
            assert fit.levels == pytest.approx(levels, abs=1e-4)
    exact = velmora.fit_trapezoid([0, 0, 1, 1, 1, 0, 0, 0])
    assert np.array_equal(exact.curve, exact.window) and exact.curve.dtype == np.float32
    falling = velmora.fit_trapezoid([5, 4, 3, 2, 1, 0])
    assert np.isnan(falling.levels[0]) and falling.maximum == falling.minimum == 5
    assert velmora.measures(falling, 500) == (-1, -1, -1, -1)  # a bad fit
    # The measure rule at 500 ms: 4 samples read 2.1 s; without a return to
    # baseline the time-to-peak runs to the end of the plateau.
    rise = velmora.fit_trapezoid([0, 0.1, 0.5, 1.0, 1.2, 1.1, 0.4, 0.0, -0.2, 0.0])
    m = velmora.measures(rise, 500.0)
    assert m.time_to_peak == pytest.approx(2.1) and m.onset == pytest.approx(0.6)
    assert velmora.measures(rise, 500.0, return_to_baseline=False).time_to_peak == m.duration
    assert velmora.measures(velmora.fit_trapezoid(rise.window, return_to_baseline=False), 500.0) == \
        velmora.measures(rise, 500.0, return_to_baseline=False)


def test_float32_input_is_used_without_a_copy():
    x = np.array([0, 0, 1, 1, 1, 0, 0, 0], dtype=np.float32)
    assert np.shares_memory(velmora.fit_trapezoid(x).window, x)
    x.flags.writeable = False
    assert np.shares_memory(velmora.fit_trapezoid(x).window, x)
    for other in (x.astype(np.float64), list(x), tuple(x), np.repeat(x, 2)[::2]):
        fit = velmora.fit_trapezoid(other)
        assert fit.breakpoints == (1, 2, 4, 5) and not np.shares_memory(fit.window, x)


@pytest.mark.parametrize("window, message", [
    ([1, 2, 3], "3 samples; at least 4"),
    ([], "0 samples"),
    ([[1, 2, 3, 4]], "expected a 1-D series, got an array of shape (1, 4)"),
    (5.0, "shape ()"),
    ([1, 2, float("nan"), 4], "sample 2 is NaN"),
    ([1, 2, float("inf"), 4], "sample 2 is infinite"),
    ([0, 1e39, 0, 0], "sample 1 is infinite (as float32)"),
    (["a", "b", "c", "d"], "not a sequence of numbers"),
    (np.zeros(1025), "1025 samples; at most 1024"),
])
def test_fit_value_errors(window, message):
    with pytest.raises(ValueError, match="^window: .*" + message.replace("(", r"\(").replace(")", r"\)")):
        with np.errstate(over="ignore"):
            velmora.fit_trapezoid(window)


def test_measures_value_errors():
    fit = velmora.fit_trapezoid([0, 0, 1, 1, 1, 0, 0, 0])
    for step in (0, -500, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="^step_ms: "):
            velmora.measures(fit, step)
    with pytest.raises(TypeError):
        velmora.measures([0, 1, 0, 0], 500)


def test_resample_equals_the_cpp_results_bit_for_bit(tmp_path):
    rng = np.random.default_rng(5)
    cases = [("resample", [0, 2000, 4000], [0, 1, 0], 2)]
    for k in range(200):
        n = int(rng.integers(2, 60))
        tr = [500.0, 720.0, 1000.0, 2000.0, 2500.0][k % 5]
        times = np.arange(n) * tr if k % 4 else np.cumsum(rng.uniform(100, 3000, n))
        cases.append(("resample", times, rng.normal(100, 5, n), int(rng.integers(1, 5))))
    out = reference(cases, tmp_path)
    offset = 0
    for _, times, series, factor in cases:
        m = (len(series) - 1) * factor + 1
        cpp = np.frombuffer(out, "<f4", 2 * m, offset)
        offset += 8 * m
        x, y = velmora.resample(series, times, factor)
        assert x.dtype == y.dtype == np.float32
        assert np.array_equal(bits(x), bits(cpp[:m])) and np.array_equal(bits(y), bits(cpp[m:]))
    assert offset == len(out)
    x, y = velmora.resample([0, 1, 0], [0, 2000, 4000], 2)
    assert list(x) == [0, 1000, 2000, 3000, 4000] and list(y) == [0, 0.6875, 1, 0.6875, 0]
    series = np.float32([3, 1, 4, 1, 5])
    assert np.array_equal(velmora.resample(series, np.arange(5) * 1000, 1)[1], series)


@pytest.mark.parametrize("series, times, factor, message", [
    ([1], [0], 1, "^series: 1 samples; at least 2"),
    ([1, 2, 3], [0, 1000], 1, "^times_ms: 2 times for 3 samples"),
    ([1, 2, 3], [0, 1000, 1000], 1, "^times_ms: not strictly increasing at index 2"),
    ([1, 2, 3], [0, 2000, 1000], 1, "^times_ms: not strictly increasing at index 2"),
    ([1, float("nan"), 3], [0, 1000, 2000], 1, "^series: sample 1 is NaN"),
    ([[1, 2], [3, 4]], [0, 1000], 1, "^series: expected a 1-D series"),
    ([1, 2, 3], [0, 1000, 2000], 0, "^factor: must be a whole number of at least 1"),
])
def test_resample_value_errors(series, times, factor, message):
    with pytest.raises(ValueError, match=message):
        velmora.resample(series, times, factor)


def test_fits_from_several_threads_equal_the_serial_ones():
    from concurrent.futures import ThreadPoolExecutor

    windows = random_windows(64, seed=3)
    serial = [velmora.fit_trapezoid(w) for w in windows]
    with ThreadPoolExecutor(4) as pool:
        parallel = list(pool.map(velmora.fit_trapezoid, windows * 4))
    for k, fit in enumerate(parallel):
        s = serial[k % len(windows)]
        assert fit.breakpoints == s.breakpoints and np.array_equal(bits(fit.curve), bits(s.curve))

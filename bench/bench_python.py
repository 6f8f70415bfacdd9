"""The Python module's costs: velmora.fit_trapezoid per window from Python
(the same kinds of window as bench_trapfit: n = 33 responses at three
signal-to-noise ratios and pure noise), the call's own overhead (n = 4), and
velmora.run on the demo study against the velmora command's run.

Run by `make bench` as build/bin/bench_python (which sets PYTHONPATH)."""

import argparse
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import velmora


def double_gamma(t):
    t = np.maximum(t, 0.0)
    return np.where(t > 0, t ** 5 * np.exp(-t) / 120.0 - t ** 15 * np.exp(-t) / (6.0 * 1.307674368e12), 0.0)


def response_window(n, dt, snr, rng):
    delay = rng.uniform(0.0, 2.0)
    return (0.02 / 0.1755 * double_gamma(np.arange(n) * dt - delay) + rng.normal(0, 0.02 / snr, n)).astype(np.float32)


def per_call(function, arguments, seconds=0.5):
    """Mean CPU seconds per call of function over the arguments, repeated
    for at least `seconds` (CPU time, like the benchmark library's CPU
    column: a busy machine stretches the wall time)."""
    calls, start = 0, time.process_time()
    while True:
        for a in arguments:
            function(a)
        calls += len(arguments)
        elapsed = time.process_time() - start
        if elapsed >= seconds:
            return elapsed / calls


def best_seconds(function, repeats):
    """The shortest wall time of `repeats` calls (the least disturbed one)."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--velmora", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "velmora"))
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    rng = np.random.default_rng(424242)
    sets = [(f"n33/snr{snr}", [response_window(33, 0.5, snr, rng) for _ in range(16)]) for snr in (2, 5, 20)]
    sets.append(("n33/noise", [rng.normal(size=33).astype(np.float32) for _ in range(16)]))
    print("velmora.fit_trapezoid from Python (float32 windows, no conversion), CPU time:")
    for name, windows in sets:
        print(f"  {name:12s} {per_call(velmora.fit_trapezoid, windows) * 1e6:9.2f} us/fit")
    tiny = [np.float32([0, 1, 1, 0])]
    print(f"  {'n4 (call)':12s} {per_call(velmora.fit_trapezoid, tiny) * 1e6:9.2f} us/fit  (the call's own cost)")
    lists = [list(map(float, w)) for w in sets[1][1]]
    print(f"  {'n33/snr5 list':12s} {per_call(velmora.fit_trapezoid, lists) * 1e6:9.2f} us/fit  (Python lists)")

    with tempfile.TemporaryDirectory() as root:
        subprocess.run([args.velmora, "simulate", "--out", os.path.join(root, "study")], check=True,
                       capture_output=True)
        func = os.path.join(root, "study", "sub-sim", "func", "sub-sim_task-flash_run-{}_{}")
        anat = os.path.join(root, "study", "sub-sim", "anat", "sub-sim_desc-rois_dseg")
        bold = [func.format(r, "bold.nii.gz") for r in (1, 2)]
        events = [func.format(r, "events.tsv") for r in (1, 2)]
        command = [args.velmora, "run", "--rois", anat + ".nii.gz", "--roi-names", anat + ".tsv", "--factor", "2",
                   "--out", os.path.join(root, "command")]
        for b, e in zip(bold, events):
            command += ["--bold", b, "--events", e]

        def by_command():
            subprocess.run(command, check=True, capture_output=True, stdin=subprocess.DEVNULL)

        def in_process(**extra):
            velmora.run(bold, events, rois=anat + ".nii.gz", roi_names=anat + ".tsv", factor=2, **extra)

        by_command()
        in_process()
        cli = best_seconds(by_command, args.repeats)
        saved = best_seconds(lambda: in_process(maps_out=os.path.join(root, "py", "latency.nii.gz")), args.repeats)
        memory = best_seconds(in_process, args.repeats)
        print("\nThe demo study (2 runs, 3 regions, factor 2, single-trial analysis), best of", args.repeats)
        print(f"  velmora run (a new process, maps saved)  {cli * 1e3:8.1f} ms")
        print(f"  velmora.run, maps saved as files          {saved * 1e3:8.1f} ms  ({(saved - cli) * 1e3:+.1f} ms)")
        print(f"  velmora.run, maps in memory only          {memory * 1e3:8.1f} ms  ({(memory - cli) * 1e3:+.1f} ms)")


if __name__ == "__main__":
    sys.exit(main())

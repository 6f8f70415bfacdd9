"""The deconvolution GLM path against a plain numpy least-squares FIR.

On the whole-brain study of bench_brain (written by it once, then reused):
`velmora run --glm-fir BINS` in access mode 3 over the mask, end to end, at
each thread count, against numpy fitting the same FIR design (BINS sticks per
trial and a constant, per run) to the mask voxels by np.linalg.lstsq, from
reading the images with nibabel to the betas in memory (one BLAS thread).
The machine may be shared: the rounds alternate the programs, and the table
gives the median and the range of the rounds.

Run by `make bench` as build/bin/bench_glm; needs numpy and nibabel."""

import argparse
import csv
import os
import statistics
import subprocess
import sys
import tempfile
import time

NUMPY_FIR = r"""
import csv, sys, time
import numpy as np, nibabel as nib
study, bins, tr_s = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
runs = sys.argv[4:]
start = time.perf_counter()
mask = np.asanyarray(nib.load(study + "/brain_mask.nii.gz").dataobj) != 0
for run in runs:
    y = np.asanyarray(nib.load(study + "/" + run + "_bold.nii.gz").dataobj)[mask].T.astype(np.float64)
    with open(study + "/" + run + "_events.tsv") as f:
        onsets = [float(row["onset"]) for row in csv.DictReader(f, delimiter="\t")]
    volumes = y.shape[0]
    x = np.zeros((volumes, bins + 1))
    x[:, bins] = 1.0
    for onset in onsets:
        first = int(np.floor(onset / tr_s + 0.5))
        for b in range(bins):
            if 0 <= first + b < volumes:
                x[first + b, b] = 1.0
    beta = np.linalg.lstsq(x, y, rcond=None)[0]
print(time.perf_counter() - start)
"""


def numpy_seconds(study, bins, runs):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", NUMPY_FIR, study, str(bins), "2.0", *runs], check=True,
                         capture_output=True, text=True, env=env)
    return float(out.stdout.split()[-1])


def velmora_seconds(velmora, study, bins, runs, threads, out):
    command = [velmora, "run", "--mask", study + "/brain_mask.nii.gz", "--mode", "3", "--glm-fir", str(bins),
               "--threads", str(threads), "--out", out]
    for run in runs:
        command += ["--bold", study + "/" + run + "_bold.nii.gz", "--events", study + "/" + run + "_events.tsv"]
    start = time.perf_counter()
    subprocess.run(command, check=True, capture_output=True, stdin=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--velmora", required=True)
    parser.add_argument("--bench-brain", required=True)
    parser.add_argument("--study", help="default: bench-brain-study in the build folder, as for bench_brain")
    parser.add_argument("--bins", type=int, default=8)
    parser.add_argument("--threads", default=f"1,{os.cpu_count() or 1}")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    try:
        import nibabel  # noqa: F401
        import numpy  # noqa: F401
    except ImportError as e:
        print(f"bench_glm: skipped ({e.name} is not installed)")
        return 0

    if args.study is None:
        build = os.path.dirname(os.path.dirname(os.path.abspath(args.bench_brain)))
        args.study = os.path.join(build, "bench-brain-study")
    subprocess.run([args.bench_brain, "--study", args.study, "--study-only"], check=True)
    runs = [f"sub-bench_task-flash_run-{r}" for r in (1, 2)]
    threads = [int(t) for t in args.threads.split(",")]
    names = ["numpy lstsq FIR (1 BLAS thread)"] + [f"velmora run --glm-fir {args.bins} --threads {t}" for t in threads]
    times = {name: [] for name in names}
    with tempfile.TemporaryDirectory() as root:
        for r in range(args.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                if name == names[0]:
                    times[name].append(numpy_seconds(args.study, args.bins, runs))
                else:
                    t = threads[names.index(name) - 1]
                    out = os.path.join(root, f"out-{t}-{r}")
                    times[name].append(velmora_seconds(args.velmora, args.study, args.bins, runs, t, out))
    print(f"deconvolution GLM, {args.bins} bins, whole-brain study ({args.study}), {args.rounds} alternating rounds:")
    print(f"  {'':44s} {'median s':>9s} {'min s':>7s} {'max s':>7s}")
    for name in names:
        t = times[name]
        print(f"  {name:44s} {statistics.median(t):9.2f} {min(t):7.2f} {max(t):7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

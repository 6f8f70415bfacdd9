"""What the series' preparation (high-pass filter, detrending, confounds) does
and what it costs.

1. The drift study: `velmora simulate` writes its study of two runs
   (silent voxels and three responsive blocks) once without drift and once
   with `--drift 10` (a 10 % linear drift by voxel, a 5 % slow cosine and
   motion that leaks into the series, with its confounds table). Each is
   mapped over its mask in access mode 3 without single trials, the drifting
   one with the default preparation, with the default and the motion6
   confounds, and read as it is (--high-pass none --detrend none). Printed:
   on the silent voxels (label 0 of the study's region image) the median
   response t (a voxel without one counts as 0) and the shares passing
   p < 0.05 and q < 0.05; on the responsive voxels the share whose onset
   equals the drift-free run's (default preparation) within one resampled
   step (TR / factor, factor 1: a TR).
2. The whole-brain benchmark: bench_brain (its study written once, then
   reused) with the default preparation and with --no-preparation, at each
   thread count, the two alternating by round; per run the wall time and the
   preparation stage of velmora's time line and the peak resident memory,
   with the 1-minute load average read just before it (the machine may be
   shared).

Run by `make bench` as build/bin/bench_preparation; needs nibabel for part 1
(skipped without it)."""

import argparse
import csv
import os
import statistics
import subprocess
import sys
import tempfile

STUDY = "sub-sim/func/sub-sim_task-flash"


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def mapped(velmora, study, out, more):
    command = [velmora, "run", "--mask", f"{study}/sub-sim/func/sub-sim_task-flash_desc-brain_mask.nii.gz",
               "--mode", "3", "--single-trial", "no", "--out", out]
    for r in (1, 2):
        command += ["--bold", f"{study}/{STUDY}_run-{r}_bold.nii.gz", "--events", f"{study}/{STUDY}_run-{r}_events.tsv"]
    subprocess.run(command + more, check=True, capture_output=True, stdin=subprocess.DEVNULL)
    rows = {}
    with open(out + "/latency_voxels.tsv") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            number = lambda key: float("nan") if row[key] == "n/a" else float(row[key])  # noqa: E731
            rows[(int(row["i"]), int(row["j"]), int(row["k"]))] = {
                key: number(key) for key in ("onset", "response_t", "response_p", "response_q")}
    return rows


def drift_study(velmora, root):
    try:
        import nibabel
        import numpy
    except ImportError as e:
        print(f"drift study: skipped ({e.name} is not installed)")
        return
    clean, drift = root + "/clean", root + "/drift"
    subprocess.run([velmora, "simulate", "--out", clean], check=True, capture_output=True)
    subprocess.run([velmora, "simulate", "--out", drift, "--drift", "10"], check=True, capture_output=True)
    labels = numpy.asanyarray(nibabel.load(clean + "/sub-sim/anat/sub-sim_desc-rois_dseg.nii.gz").dataobj)
    confounds = []
    for r in (1, 2):
        confounds += ["--confounds", f"{drift}/{STUDY}_run-{r}_desc-confounds_timeseries.tsv"]
    reference = mapped(velmora, clean, root + "/clean-out", [])
    cases = [
        ("default preparation (high-pass 128 s, linear detrending)", []),
        ("default preparation and the motion6 confounds", confounds + ["--confound-columns", "motion6"]),
        ("read as it is (--high-pass none --detrend none)", ["--high-pass", "none", "--detrend", "none"]),
    ]
    image = nibabel.load(f"{drift}/{STUDY}_run-1_bold.nii.gz")
    volumes, tr = image.shape[3], float(image.header.get_zooms()[3])
    print(f"drift study (velmora simulate --drift 10; two runs of {volumes} volumes, TR {tr:g} s):")
    print(f"  {'':58s} {'silent: median t':>16s} {'p < 0.05':>9s} {'q < 0.05':>9s} {'onsets within a TR':>19s}")
    for n, (name, more) in enumerate(cases):
        rows = mapped(velmora, drift, f"{root}/drift-out-{n}", more)
        silent = [v for ijk, v in rows.items() if labels[ijk] == 0]
        t = [0.0 if v["response_t"] != v["response_t"] else v["response_t"] for v in silent]
        p = sum(v["response_p"] < 0.05 for v in silent) / len(silent)
        q = sum(v["response_q"] < 0.05 for v in silent) / len(silent)
        responsive = [ijk for ijk in rows if labels[ijk] != 0]
        agree = sum(abs(rows[ijk]["onset"] - reference[ijk]["onset"]) <= tr + 1e-6 for ijk in responsive)
        print(f"  {name:58s} {statistics.median(t):16.2f} {p:9.3f} {q:9.3f} "
              f"{agree:8d} of {len(responsive):<6d}")
    print(f"  ({len(silent)} silent voxels)")


def brain_run(bench_brain, study, threads, factor, prepared):
    command = [bench_brain, "--study", study, "--threads", str(threads), "--factors", str(factor)]
    if not prepared:
        command.append("--no-preparation")
    load = load_average()
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout.splitlines()
    header = next(line for line in out if line.startswith("factor")).split()
    values = next(line for line in out if line.split()[:2] == [str(factor), str(threads)]).split()
    # A row: factor, threads, wall s, fits/s, speed-up, peak RSS MB, then
    # the stages the header names after "MB".
    stages = dict(zip(header[header.index("MB") + 1:], values[6:]))
    return {"load": load, "wall": float(values[2]), "rss": float(values[5]),
            "preparation": float(stages["preparation"])}


def preparation(m):
    # bench_brain gives -1 for a stage the run did not have.
    return "-" if m["preparation"] < 0 else f"{m['preparation']:.2f}"


def whole_brain(bench_brain, study, threads, factor, rounds):
    subprocess.run([bench_brain, "--study", study, "--study-only"], check=True)
    print(f"whole-brain benchmark (bench_brain, factor {factor}, single trials), {rounds} alternating rounds:")
    print(f"  {'threads':>7s} {'series':26s} {'wall s':>8s} {'preparation s':>14s} {'peak RSS MB':>12s} "
          f"{'load':>6s}")
    for n in threads:
        results = {True: [], False: []}
        for r in range(rounds):
            for prepared in ((True, False) if r % 2 == 0 else (False, True)):
                results[prepared].append(brain_run(bench_brain, study, n, factor, prepared))
        for prepared in (True, False):
            for m in results[prepared]:
                print(f"  {n:7d} {'prepared (defaults)' if prepared else 'as read (--no-preparation)':26s} "
                      f"{m['wall']:8.1f} {preparation(m):>14s} {m['rss']:12.0f} {m['load']:6.1f}")
        added = statistics.median(m["wall"] for m in results[True]) - \
            statistics.median(m["wall"] for m in results[False])
        print(f"  {n:7d} {'median wall added':26s} {added:8.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--velmora", required=True)
    parser.add_argument("--bench-brain", required=True)
    parser.add_argument("--study", help="default: bench-brain-study in the build folder, as for bench_brain")
    parser.add_argument("--threads", default=f"1,{len(os.sched_getaffinity(0))}")
    parser.add_argument("--factor", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--skip-brain", action="store_true", help="the drift study only")
    args = parser.parse_args()
    if args.study is None:
        build = os.path.dirname(os.path.dirname(os.path.abspath(args.bench_brain)))
        args.study = os.path.join(build, "bench-brain-study")
    with tempfile.TemporaryDirectory() as root:
        drift_study(args.velmora, root)
    if not args.skip_brain:
        whole_brain(args.bench_brain, args.study, [int(t) for t in args.threads.split(",")], args.factor,
                    args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The resampled trials on the whole-brain study of bench_brain.

Four runs of `velmora run`, timed by its own "velmora: time:" lines:
  plain      access mode 3 over the mask (145,000 voxels), factor 4, 16 s
             window, no single-trial analysis: the plug-in's fits per second;
  contrast   the same with --contrast a-b and the voxel modes' default
             resamples (200): two trial types of 20 trials per run each
             (every trial of the study listed once as a and once as b, so the
             fits are as many as with 20 distinct trials of each), the
             plug-in once per trial type, then one resampling: B bootstrap
             resamples of each trial type and B permutations;
  intervals  the same with --intervals B (default 200), so that each trial
             type's folder holds its intervals too (from the same resampling);
  regions    access mode 1 on 8 regions (slabs of the mask) with --intervals
             R (default 10,000).
For each: the wall time (and the process's CPU time, which a shared machine
inflates less), the resampling's time (its stage: the resampling and the
writing of its files), the peak resident memory of the velmora process, and
the fits per second. The resampling's fits: units x runs x
(2 trial types x (B + 1) + 2 x B permutation fits) in a contrast, units x
runs x (R + 1) in region mode, per second of its stage; the plain run's:
units x runs x 1 average per second of its estimation. The machine may be
shared (the load average is printed): the figures are one run each.

Run by `make bench` as build/bin/bench_intervals; needs numpy and nibabel."""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time


def stage_seconds(err: str) -> dict:
    line = [l for l in err.splitlines() if l.startswith("velmora: time:")][-1]
    return {name: float(value) for name, value in re.findall(r"(\w+) ([0-9.]+) s", line)}


def run(velmora: str, args: list, label: str, work: str) -> dict:
    """One velmora run: its wall time, its last time line's stages (the
    run's, or a contrast's own stage after the conditions' runs) and its
    peak resident memory in MB."""
    log = os.path.join(work, label + ".err")
    start = time.perf_counter()
    with open(log, "w") as err:
        child = subprocess.Popen([velmora, "run"] + args, stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    text = open(log).read()
    if code != 0:
        sys.exit(f"bench_intervals: {label} failed ({code}):\n{text[-3000:]}")
    return {"wall": wall, "stages": stage_seconds(text), "peak": usage.ru_maxrss / 1024.0,
            "cpu": usage.ru_utime + usage.ru_stime, "err": text}


def contrast_resamples(err: str) -> int:
    """The resamples a contrast run used, from its contrast line."""
    return int(re.search(r"velmora: contrast .*\((\d+) resamples and", err).group(1))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--velmora", required=True)
    parser.add_argument("--bench-brain", required=True)
    parser.add_argument("--study", default=None)
    parser.add_argument("--resamples", type=int, default=200)
    parser.add_argument("--region-resamples", type=int, default=10000)
    parser.add_argument("--threads", type=int, default=15)
    options = parser.parse_args()
    study = options.study or os.path.join(os.path.dirname(os.path.dirname(options.velmora)), "bench-brain-study")
    subprocess.run([options.bench_brain, "--study", study, "--study-only"], check=True)
    import nibabel as nib
    import numpy as np

    with tempfile.TemporaryDirectory(prefix="bench-intervals-") as work:
        bold, events = [], []
        for r in (1, 2):
            stem = os.path.join(study, f"sub-bench_task-flash_run-{r}")
            bold.append(stem + "_bold.nii.gz")
            rows = open(stem + "_events.tsv").read().splitlines()[1:]
            path = os.path.join(work, f"run-{r}_events.tsv")
            with open(path, "w") as f:
                f.write("onset\tduration\ttrial_type\n")
                for row in rows:
                    onset, duration = row.split("\t")[:2]
                    f.write(f"{onset}\t{duration}\ta\n{onset}\t{duration}\tb\n")
            events.append(path)
        mask_path = os.path.join(study, "brain_mask.nii.gz")
        mask_image = nib.load(mask_path)
        mask = np.asanyarray(mask_image.dataobj) != 0
        labels = np.zeros(mask.shape, dtype=np.int16)
        slabs = np.array_split(np.arange(mask.shape[0]), 8)
        for k, xs in enumerate(slabs):
            labels[xs.min():xs.max() + 1][mask[xs.min():xs.max() + 1]] = k + 1
        rois = os.path.join(work, "slabs_dseg.nii.gz")
        nib.save(nib.Nifti1Image(labels, mask_image.affine), rois)
        names = os.path.join(work, "slabs_dseg.tsv")
        with open(names, "w") as f:
            f.write("index\tname\n" + "".join(f"{k + 1}\tslab{k + 1}\n" for k in range(8)))

        common = []
        for b, e in zip(bold, events):
            common += ["--bold", b, "--events", e]
        common += ["--factor", "4", "--window", "16000", "--single-trial", "no", "--threads", str(options.threads)]
        voxels = int(mask.sum())
        load = os.getloadavg()
        voxel_args = common + ["--mask", mask_path, "--mode", "3"]
        plain = run(options.velmora, voxel_args + ["--condition", "a", "--out", os.path.join(work, "plain")],
                    "plain", work)
        contrast = run(options.velmora, voxel_args + ["--contrast", "a-b", "--out", os.path.join(work, "contrast")],
                       "contrast", work)
        intervals = run(options.velmora, voxel_args + ["--contrast", "a-b", "--intervals", str(options.resamples),
                                                       "--out", os.path.join(work, "intervals")], "intervals", work)
        regions = run(options.velmora, common + ["--rois", rois, "--roi-names", names, "--mode", "1",
                                                 "--intervals", str(options.region_resamples),
                                                 "--out", os.path.join(work, "regions")], "regions", work)
        load = [max(a, b) for a, b in zip(load, os.getloadavg())]

    runs = 2
    plain_fits = voxels * runs / plain["stages"]["estimation"]
    print(f"bench_intervals: {voxels} voxels, 2 runs x 20 trials per trial type, factor 4, "
          f"{options.threads} threads; load average (1, 5, 15 min, the larger of before and after) "
          f"{load[0]:.1f}, {load[1]:.1f}, {load[2]:.1f}")
    print(f"  plain run:                  {plain['wall']:7.2f} s wall ({plain['cpu']:.0f} s CPU), estimation "
          f"{plain['stages']['estimation']:.2f} s, peak {plain['peak']:.0f} MB, {plain_fits:,.0f} average fits/s")

    def resampled_line(label: str, result: dict, fits_per_unit: int, units: int) -> None:
        seconds = result["stages"].get("intervals", 0.0)
        rate = units * runs * fits_per_unit / seconds if seconds > 0 else 0.0
        print(f"  {label:<27} {result['wall']:7.2f} s wall ({result['cpu']:.0f} s CPU), resampling and writing "
              f"{seconds:.2f} s, "
              f"peak {result['peak']:.0f} MB, {rate:,.0f} fits/s ({100 * rate / plain_fits:.0f} % of the plain run's)")

    default_b = contrast_resamples(contrast["err"])
    resampled_line(f"contrast, {default_b} resamples:", contrast, 2 * (default_b + 1) + 2 * default_b, voxels)
    resampled_line(f"--intervals {options.resamples}:", intervals,
                   2 * (options.resamples + 1) + 2 * options.resamples, voxels)
    resampled_line(f"regions, {options.region_resamples} resamples:", regions, options.region_resamples + 1, 8)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The resampled trials on the whole-brain study of bench_brain.

Three runs of `velmora run`, timed by its own "velmora: time:" line:
  plain     access mode 3 over the mask (145,000 voxels), factor 4, 16 s
            window, no single-trial analysis: the plug-in's fits per second;
  contrast  the same with --contrast a-b --intervals B (default 200): two
            trial types of 20 trials per run each (every trial of the study
            listed once as a and once as b, so the fits are as many as with
            20 distinct trials of each), the plug-in once per trial type, then
            B bootstrap resamples of each and B permutations;
  regions   access mode 1 on 8 regions (slabs of the mask) with --intervals
            R (default 10,000).
The resampling's fits per second: units x runs x (2 conditions x B + 2 x B
permutation fits) per second of its stage, against the plain run's units x
runs x 1 average per second of its estimation. The machine may be shared:
the figures are one run each.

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


def run(velmora: str, args: list, label: str) -> dict:
    start = time.perf_counter()
    done = subprocess.run([velmora, "run"] + args, capture_output=True, text=True)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"bench_intervals: {label} failed ({done.returncode}):\n{done.stderr[-3000:]}")
    # The last time line: the run's, or the contrast's own stage after the
    # conditions' runs.
    stages = stage_seconds(done.stderr)
    return {"wall": wall, "stages": stages, "err": done.stderr}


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
        plain = run(options.velmora, common + ["--mask", mask_path, "--mode", "3", "--condition", "a",
                                               "--out", os.path.join(work, "plain")], "plain")
        contrast = run(options.velmora, common + ["--mask", mask_path, "--mode", "3", "--contrast", "a-b",
                                                  "--intervals", str(options.resamples),
                                                  "--out", os.path.join(work, "contrast")], "contrast")
        regions = run(options.velmora, common + ["--rois", rois, "--roi-names", names, "--mode", "1",
                                                 "--intervals", str(options.region_resamples),
                                                 "--out", os.path.join(work, "regions")], "regions")

    runs = 2
    plain_fits = voxels * runs / plain["stages"]["estimation"]
    resampled = voxels * runs * (2 * options.resamples + 2 * options.resamples)
    resampling = contrast["stages"]["intervals"]
    print(f"bench_intervals: {voxels} voxels, 2 runs x 20 trials per trial type, factor 4, "
          f"{options.threads} threads (machine shared)")
    print(f"  plain run:            {plain['wall']:7.2f} s wall, estimation {plain['stages']['estimation']:.2f} s, "
          f"{plain_fits:,.0f} average fits/s")
    print(f"  contrast, {options.resamples} resamples: {contrast['wall']:7.2f} s wall (resampling and writing "
          f"{resampling:.2f} s), {resampled / resampling:,.0f} fits/s "
          f"({100 * resampled / resampling / plain_fits:.0f} % of the plain run's)")
    region_stage = regions["stages"].get("intervals", 0.0)
    print(f"  regions, {options.region_resamples} resamples: {regions['wall']:7.2f} s wall, intervals "
          f"{region_stage:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())

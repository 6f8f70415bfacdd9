"""The cost of `velmora design`: 5 onset, duration and amplitude shifts x 3
contrast-to-noise levels x 500 voxels per change on the demo's schedule
(velmora simulate: 2 runs of 261 volumes at TR 1 s), with single-trial
analysis at factor 4, at 1 thread and every hardware thread; the median and
range of the wall time over a few rounds."""

import argparse
import os
import statistics
import subprocess
import tempfile
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--velmora", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", default=f"1,{os.cpu_count()}")
    parser.add_argument("--voxels", type=int, default=500)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="velmora-bench-design-") as root:
        subprocess.run([args.velmora, "simulate", "--out", f"{root}/sim"], check=True, capture_output=True)
        func = f"{root}/sim/sub-sim/func/sub-sim_task-flash"
        design = [args.velmora, "design", "--bold", f"{func}_run-1_bold.nii.gz",
                  "--events", f"{func}_run-1_events.tsv", "--events", f"{func}_run-2_events.tsv",
                  "--shift", "0.25,0.5,1,1.5,2", "--cnr", "0.5,1,2", "--voxels", str(args.voxels),
                  "--factor", "4", "--single-trial", "yes", "--out", f"{root}/design"]
        print(f"velmora design: 5 shifts x 3 parameters x 3 contrast-to-noise levels x {args.voxels} voxels "
              f"(+ unchanged), demo schedule, factor 4, single-trial analysis")
        for threads in args.threads.split(","):
            times = []
            for _ in range(args.rounds):
                start = time.perf_counter()
                subprocess.run(design + ["--threads", threads], check=True, capture_output=True)
                times.append(time.perf_counter() - start)
            print(f"  {threads:>3} thread(s): median {statistics.median(times):6.2f} s "
                  f"(range {min(times):.2f}-{max(times):.2f} s, {args.rounds} rounds)")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Times the publisher's build of a corpus against pigz over the same files.

Run by bench/run. Both compress at level 9 with the same number of threads
and read from a warm page cache; each run of `zelvar-publish build` starts
from an empty output folder, so every content is hashed, compressed and
written, and pigz writes its output to a file beside it. The table shows the
minimum and median wall time and the peak resident memory; the target is the
publisher's throughput against pigz's. Results also go to
WORK/results-publish.json.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import MiB, read_all  # noqa: E402


def run_once(cmd, cwd, log):
    """Runs `cmd` (a list, or a shell text) to its end; returns wall seconds,
    CPU seconds (user and system, children included), peak RSS in KiB and the
    exit code. CPU time says how much work a tool does, which the machine's
    other load does not change as much as it changes wall time."""
    if isinstance(cmd, str):
        cmd = ["/bin/sh", "-c", cmd]
    usage_file = log + ".usage"
    with open(log, "wb") as out:
        start = time.perf_counter()
        code = subprocess.call(["/usr/bin/time", "-q", "-f", "%M %U %S", "-o", usage_file] + cmd,
                               cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.STDOUT)
        elapsed = time.perf_counter() - start
    with open(usage_file) as f:
        rss, user, system = f.read().split()[-3:]
    return elapsed, float(user) + float(system), int(rss), code


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--publisher", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--jobs", type=int, default=2)
    a = ap.parse_args()

    scratch = os.path.join(a.work, "scratch", "publish")
    os.makedirs(scratch, exist_ok=True)
    files = []
    for root, _, names in os.walk(a.corpus):
        files += [os.path.join(root, n) for n in names]
    files.sort()
    size = sum(os.path.getsize(f) for f in files)
    with open(os.path.join(scratch, "files.list"), "w") as f:
        f.write("".join(p + "\n" for p in files))
    out = os.path.join(scratch, "out")
    cases = {
        f"publish, {a.jobs} jobs": [a.publisher, "build", "--quiet", "--jobs", str(a.jobs),
                                    "--key", a.key, "--version", "bench", "--exe", a.exe,
                                    a.corpus, out],
        f"pigz -9 -p {a.jobs}": f"xargs -d '\\n' -a files.list pigz -9 -p {a.jobs} -c >pigz.gz",
    }
    print(f"Measuring the publisher on {len(files)} files, {size / MiB:.1f} MiB, "
          f"{a.runs} runs per case, turn about", flush=True)
    times = {c: [] for c in cases}
    cpu = {c: [] for c in cases}
    rss = {c: [] for c in cases}
    for _ in range(a.runs):
        for case, cmd in cases.items():
            shutil.rmtree(out, ignore_errors=True)
            # The last run's output must not be written back during this one.
            os.sync()
            read_all(files)
            log = os.path.join(scratch, case.split(",")[0].split()[0] + ".log")
            elapsed, cpu_s, maxrss, code = run_once(cmd, scratch, log)
            if code != 0:
                with open(log, "rb") as f:
                    sys.exit(f"{case}: exit {code}:\n{f.read().decode('utf-8', 'replace')[-2000:]}")
            times[case].append(elapsed)
            cpu[case].append(cpu_s)
            rss[case].append(maxrss / 1024)
            print(f"  {case:16} {elapsed:7.3f} s, CPU {cpu_s:7.3f} s", flush=True)
    results = {}
    lines = ["| mix | case | min s | median s | median CPU s | peak RSS MiB | MiB/s (median) |",
             "|---|---|---:|---:|---:|---:|---:|"]
    for case in cases:
        median = statistics.median(times[case])
        results[case] = {"min": min(times[case]), "median": median, "times": times[case],
                         "cpu": cpu[case], "cpu_median": statistics.median(cpu[case]),
                         "rss_mib": max(rss[case]), "mib_per_s": size / MiB / median}
        r = results[case]
        lines.append(f"| game | {case} | {r['min']:.3f} | {r['median']:.3f} | {r['cpu_median']:.1f}"
                     f" | {r['rss_mib']:.1f} | {r['mib_per_s']:.1f} |")
    print("\n".join(lines))
    publish, pigz = (results[c] for c in cases)
    ratio = publish["mib_per_s"] / pigz["mib_per_s"]
    verdict = "PASS" if ratio >= 0.8 else "MISS"
    print(f"\nTarget:\n  {'publish throughput / pigz throughput, ' + str(a.jobs) + ' threads':58}"
          f" {ratio:5.2f}  >= 0.8   {verdict}")
    print(f"  {'(CPU seconds, pigz / publish)':58} {pigz['cpu_median'] / publish['cpu_median']:5.2f}")
    with open(os.path.join(a.work, "results-publish.json"), "w") as f:
        json.dump(results, f, indent=1)
    shutil.rmtree(out, ignore_errors=True)
    try:
        os.remove(os.path.join(scratch, "pigz.gz"))
    except FileNotFoundError:
        pass


if __name__ == "__main__":
    main()

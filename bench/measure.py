#!/usr/bin/env python3
"""Times the launcher and the reference tools over published corpora.

Run by bench/run, which builds everything, publishes WORK/www/<mix> and
serves WORK/www with nginx on 127.0.0.1:PORT. For each mix, each case runs
several times; the table shows the minimum and the median wall time, and for
the launcher its peak resident memory. Every case reads from a warm page
cache, the launcher and the tools alike: "cold" means without the state
file, so that every file is hashed. Results also go to WORK/results.json.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

MiB = 1 << 20


def read_all(paths):
    """Brings files into the page cache."""
    buf = bytearray(1 << 20)
    for p in paths:
        with open(p, "rb", buffering=0) as f:
            while f.readinto(buf):
                pass


def run_once(cmd, cwd, log, env=None):
    """Runs `cmd` (a list, or a shell text) to its end, in `env` (None: this
    process's environment); returns wall seconds, peak RSS in KiB and the
    exit code."""
    if isinstance(cmd, str):
        cmd = ["/bin/sh", "-c", cmd]
    # GNU time, not this process, starts the command: a child's peak RSS
    # counts what it had before exec, and Python's would swamp it.
    rss_file = log + ".rss"
    with open(log, "wb") as out:
        start = time.perf_counter()
        code = subprocess.call(["/usr/bin/time", "-q", "-f", "%M", "-o", rss_file] + cmd, cwd=cwd,
                               env=env, stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.STDOUT)
        elapsed = time.perf_counter() - start
    with open(rss_file) as f:
        rss = int(f.read().split()[-1])
    return elapsed, rss, code


class Mix:
    def __init__(self, name, work, port, launcher, ca=None):
        self.name = name
        self.work = work
        self.dist = os.path.join(work, "www", name, "zelvar", "windows")
        # Over https the certificate names localhost; the authority that made
        # it is trusted through SSL_CERT_FILE by the launcher, --cacert by curl.
        self.ca = ca
        self.url = (f"https://localhost:{port}/{name}/zelvar/windows/" if ca else
                    f"http://127.0.0.1:{port}/{name}/zelvar/windows/")
        self.env = dict(os.environ, SSL_CERT_FILE=ca) if ca else None
        self.player = os.path.join(work, "player", name)
        self.game = os.path.join(self.player, "game")
        self.launcher = os.path.join(self.player, "zelvar-launcher")
        self.scratch = os.path.join(work, "scratch", name)
        os.makedirs(self.player, exist_ok=True)
        os.makedirs(self.scratch, exist_ok=True)
        shutil.copy2(launcher, self.launcher)
        blob_dir = os.path.join(self.dist, "blobs")
        self.blobs = sorted(os.path.join(blob_dir, n) for n in os.listdir(blob_dir))
        with open(os.path.join(self.dist, "manifest.signed"), "rb") as f:
            data = f.read()
        self.manifest_bytes = len(data)
        body = json.loads(data[data.index(b"\n") + 1:])
        self.files = [e["path"] for e in body["files"]]
        self.size = sum(e["size"] for e in body["files"])
        self.gz_size = sum(os.path.getsize(b) for b in self.blobs)
        self._write_lists()

    def _write_lists(self):
        # curl: every blob once, into a scratch directory.
        with open(os.path.join(self.scratch, "curl.cfg"), "w") as f:
            if self.ca:
                f.write(f'cacert = "{self.ca}"\n')
            for b in self.blobs:
                name = os.path.basename(b)
                f.write(f'url = "{self.url}blobs/{name}"\noutput = "download/{name}"\n')
        # pigz: two lists of about equal compressed size, largest first.
        halves = [[], []]
        totals = [0, 0]
        for b in sorted(self.blobs, key=os.path.getsize, reverse=True):
            i = 0 if totals[0] <= totals[1] else 1
            halves[i].append(b)
            totals[i] += os.path.getsize(b)
        for i, half in enumerate(halves):
            with open(os.path.join(self.scratch, f"pigz{i}.list"), "w") as f:
                f.write("".join(p + "\n" for p in half))
        with open(os.path.join(self.scratch, "files.list"), "w") as f:
            f.write("".join(p + "\n" for p in self.files))

    def launcher_cmd(self, launcher=None):
        return [launcher or self.launcher, "--no-launch", f"--update-url={self.url}"]


class Bench:
    def __init__(self, runs, baseline=None):
        self.runs = runs
        self.baseline = baseline  # (launcher path, label) of an earlier build, or None
        self.results = {}  # (mix, case) -> dict

    def measure(self, mix, case, cmd, cwd=None, prepare=None, expect=None, env=None):
        return self.measure_side_by_side(mix, [(case, cmd)], cwd, prepare, expect, env)[0]

    def measure_side_by_side(self, mix, cases, cwd=None, prepare=None, expect=None, env=None):
        """Times each (case, cmd) `runs` times, taking turns, so that a machine
        whose speed drifts treats them alike."""
        times = {case: [] for case, _ in cases}
        rss = {case: [] for case, _ in cases}
        for _ in range(self.runs):
            for case, cmd in cases:
                log = os.path.join(mix.scratch, case.replace(" ", "-") + ".log")
                if prepare:
                    prepare()
                elapsed, maxrss, code = run_once(cmd, cwd, log, env)
                with open(log, "rb") as f:
                    out = f.read().decode("utf-8", "replace")
                if code != 0 or (expect and expect not in out):
                    sys.exit(f"{mix.name} / {case}: exit {code}, expected {expect!r}:\n"
                             f"{out[-2000:]}")
                times[case].append(elapsed)
                rss[case].append(maxrss)
        out = []
        for case, _ in cases:
            t = times[case]
            r = {"min": min(t), "median": statistics.median(t), "times": t,
                 "rss_mib": max(rss[case]) / 1024}
            self.results[(mix.name, case)] = r
            print(f"  {mix.name:5} {case:16} min {r['min']:7.3f} s  median {r['median']:7.3f} s"
                  f"  peak RSS {r['rss_mib']:6.1f} MiB", flush=True)
            out.append(r)
        return out

    def run_mix(self, mix):
        game = mix.game
        state = os.path.join(game, ".zelvar-state.json")

        def fresh():
            shutil.rmtree(game, ignore_errors=True)
            os.sync()

        def cold():
            os.remove(state)
            os.sync()

        def empty_download():
            shutil.rmtree(os.path.join(mix.scratch, "download"), ignore_errors=True)
            os.makedirs(os.path.join(mix.scratch, "download"))
            os.sync()

        read_all(mix.blobs)
        installs = [("install", mix.launcher_cmd())]
        if self.baseline:
            # Beside the other, so that it installs into the same game folder.
            earlier = os.path.join(mix.player, "zelvar-launcher-" + self.baseline[1])
            shutil.copy2(self.baseline[0], earlier)
            installs.append((f"install at {self.baseline[1]}", mix.launcher_cmd(earlier)))
        self.measure_side_by_side(mix, installs, prepare=fresh, expect="Обновлено.", env=mix.env)
        # The launcher's own files (state, lock, run log) are not the game's.
        installed = sum(1 for _, _, fs in os.walk(game) for f in fs if not f.startswith(".zelvar-"))
        if installed != len(mix.files):
            sys.exit(f"{mix.name}: {installed} files installed, {len(mix.files)} expected")
        self.measure(mix, "warm check", mix.launcher_cmd(), prepare=os.sync,
                     expect="Игра свежая.", env=mix.env)
        self.measure(mix, "stat floor", "find game -type f -printf '%s %T@\\n' >/dev/null",
                     cwd=mix.player)
        self.measure(mix, "cold check", mix.launcher_cmd(), prepare=cold, expect="Игра свежая.",
                     env=mix.env)
        files_list = os.path.join(mix.scratch, "files.list")
        self.measure(mix, "openssl dgst",
                     f"xargs -d '\\n' -a {files_list} openssl dgst -sha256 >/dev/null",
                     cwd=game)
        read_all(mix.blobs)
        self.measure(mix, "download only",
                     "curl -s --no-progress-meter -f --parallel --parallel-max 4 -K curl.cfg",
                     cwd=mix.scratch, prepare=empty_download)
        # Only the game mix's targets need it, and pigz takes over a minute
        # for tens of thousands of tiny members.
        if mix.name == "game":
            pigz = " & ".join(f"xargs -d '\\n' -a pigz{i}.list pigz -dc >/dev/null" for i in (0, 1))
            self.measure(mix, "decompress only", f"{pigz} & wait", cwd=mix.scratch)
        shutil.rmtree(os.path.join(mix.scratch, "download"), ignore_errors=True)


def ratio_line(label, value, limit):
    verdict = "PASS" if value <= limit else "MISS"
    return f"  {label:58} {value:5.2f}  <= {limit:<4}  {verdict}", verdict


def report(bench, mixes):
    res = bench.results
    med = lambda m, c: res[(m, c)]["median"]
    names = [m.name for m in mixes]
    lines = []
    lines.append("| mix | case | min s | median s | launcher peak RSS MiB |")
    lines.append("|---|---|---:|---:|---:|")
    for (m, c), r in res.items():
        rss = f"{r['rss_mib']:.1f}" if c in ("install", "warm check", "cold check") else ""
        lines.append(f"| {m} | {c} | {r['min']:.3f} | {r['median']:.3f} | {rss} |")
    print()
    for m in mixes:
        print(f"{m.name}: {len(m.files)} files, {m.size / MiB:.1f} MiB, blobs {m.gz_size / MiB:.1f}"
              f" MiB, manifest {m.manifest_bytes / MiB:.2f} MiB")
    print("\n".join(lines))
    print()
    print("Targets (ratios of medians):")
    verdicts = []
    if "small" in names:
        line, v = ratio_line("warm check, small mix / stat floor",
                             med("small", "warm check") / med("small", "stat floor"), 2.0)
        print(line); verdicts.append(v)
    if "game" in names:
        line, v = ratio_line("cold check, game mix / openssl dgst",
                             med("game", "cold check") / med("game", "openssl dgst"), 1.1)
        print(line); verdicts.append(v)
        line, v = ratio_line("install, game mix / (download only + decompress only)",
                             med("game", "install") /
                             (med("game", "download only") + med("game", "decompress only")), 1.0)
        print(line); verdicts.append(v)
    # Beside an earlier launcher, installing the same mix in turns: what a
    # change to the install path costs. Flushing every file to the disk before
    # it is vouched for is allowed 10 % on the game mix and 25 % on the small
    # one, whose files are many and tiny.
    for mix, limit in (("game", 1.10), ("small", 1.25)):
        if mix in names and bench.baseline:
            line, v = ratio_line(f"install, {mix} mix / the same at {bench.baseline[1]}",
                                 med(mix, "install") / med(mix, f"install at {bench.baseline[1]}"),
                                 limit)
            print(line); verdicts.append(v)
    if "small" in names:
        line, v = ratio_line("install, small mix / download only",
                             med("small", "install") / med("small", "download only"), 1.5)
        print(line); verdicts.append(v)
    if "game" in names:
        rss = max(res[("game", c)]["rss_mib"] for c in ("install", "warm check", "cold check"))
        verdict = "PASS" if rss <= 64 else "MISS"
        print(f"  {'peak RSS, game mix (MiB)':58} {rss:5.1f}  <= 64    {verdict}")
        verdicts.append(verdict)
    if "small" in names:
        small = next(m for m in mixes if m.name == "small")
        rss = max(res[("small", c)]["rss_mib"] for c in ("install", "warm check", "cold check"))
        # What the manifest alone accounts for: its text, the records made of
        # it, the state file and its cache entries, all proportional to the
        # manifest; 64 MiB stands for everything else, as for the game mix.
        per = (rss - 64) * MiB / small.manifest_bytes
        verdict = "PASS" if per <= 8 else "MISS"
        print(f"  {'peak RSS, small mix, beyond 64 MiB, per manifest byte':58} {max(per, 0):5.2f}"
              f"  <= 8     {verdict}")
        verdicts.append(verdict)
    name = "results-https" if mixes[0].ca else "results"
    with open(os.path.join(mixes[0].work, name + ".json"), "w") as f:
        json.dump({f"{m} / {c}": r for (m, c), r in res.items()}, f, indent=1)
    with open(os.path.join(mixes[0].work, name + ".md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return verdicts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--port", required=True, type=int)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--https", metavar="CA_FILE",
                    help="the server speaks https, with a certificate from this authority")
    ap.add_argument("--baseline", nargs=2, metavar=("LAUNCHER", "LABEL"),
                    help="an earlier launcher whose install of each mix is timed beside")
    ap.add_argument("mixes", nargs="+")
    a = ap.parse_args()
    mixes = [Mix(name, a.work, a.port, a.launcher, a.https) for name in a.mixes]
    bench = Bench(a.runs, a.baseline)
    for m in mixes:
        print(f"Measuring the {m.name} mix over {'https' if a.https else 'http'},"
              f" {a.runs} runs per case", flush=True)
        bench.run_mix(m)
    report(bench, mixes)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Times an update of one large pack and counts the bytes the server sent.

Run by bench/run, which writes the patch corpus (two releases of a game whose
data is one pack), publishes release 1.0 and then 1.1 into
WORK/www/patch/zelvar/windows, serves the manifest of 1.0 over the same
blobs at WORK/www/patch-old/zelvar/windows, makes zsync's control files for
the new pack under WORK/www/patch/zsync{,-gz}, and serves WORK/www with nginx
on 127.0.0.1:PORT, logging the bytes sent for every request under /patch to
LOG.

Each case starts from release 1.0 as the player would have it (installed
by the same launcher into an empty folder, or for zsync the old pack
itself) and brings it to 1.1; then the pack is checked against the new
release's. The cases take turns, `runs` times. What the server sent is the
sum of $bytes_sent over the case's requests, manifests and indexes included.
Results go to WORK/results-patch.{json,md}.
"""
import argparse
import hashlib
import json
import os
import shutil
import statistics
import sys
import time

from measure import MiB, read_all, run_once

PACK = "data/assets.pak"


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb", buffering=0) as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


class AccessLog:
    """The lines nginx appends to its access log ("bytes status method uri")."""

    def __init__(self, path):
        self.path = path

    def mark(self):
        return os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def since(self, offset):
        # nginx writes a request's line once its response is sent, which may
        # be a moment after the client has what it needs and has exited.
        size, still = -1, 0
        for _ in range(100):
            now = self.mark()
            still = still + 1 if now == size else 0
            if still >= 3:
                break
            size = now
            time.sleep(0.02)
        with open(self.path, "rb") as f:
            f.seek(offset)
            lines = f.read().decode("utf-8", "replace").splitlines()
        requests = []
        for line in lines:
            sent, status, method, uri = line.split(" ", 3)
            requests.append((int(sent), int(status), method, uri))
        return requests


class Case:
    """One way of bringing the old release to the new one."""

    def __init__(self, name, slug, cmd, prepare, result):
        self.name = name
        self.slug = slug  # for file names
        self.cmd = cmd
        self.prepare = prepare  # makes the old release ready, untimed
        self.result = result  # the new pack's path once cmd has run
        self.times = []
        self.sent = []
        self.requests = []
        self.ranges = []
        self.described = []  # bytes of indexes and control files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--port", required=True, type=int)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--baseline", nargs=2, required=True, metavar=("LAUNCHER", "LABEL"),
                    help="an earlier launcher, which fetches changed files whole")
    ap.add_argument("--https", metavar="CA_FILE",
                    help="the server speaks https, with a certificate from this authority")
    ap.add_argument("--log", required=True, help="nginx's access log for /patch")
    a = ap.parse_args()

    www = os.path.join(a.work, "www")
    dist = os.path.join(www, "patch", "zelvar", "windows")
    base = (f"https://localhost:{a.port}/" if a.https else f"http://127.0.0.1:{a.port}/")
    env = dict(os.environ, SSL_CERT_FILE=a.https) if a.https else None
    old_url = base + "patch-old/zelvar/windows/"
    new_url = base + "patch/zelvar/windows/"
    corpus = os.path.join(a.work, "corpus-data", "patch")
    old_pack = os.path.join(corpus, "1.0", PACK)
    scratch = os.path.join(a.work, "scratch", "patch")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    log = AccessLog(a.log)

    with open(os.path.join(dist, "manifest.signed"), "rb") as f:
        data = f.read()
    entry = next(e for e in json.loads(data[data.index(b"\n") + 1:])["files"]
                 if e["path"] == PACK)
    want = entry["sha256"]
    whole_blob = entry["gz"]
    index = entry.get("index")
    print(f"Measuring the patch mix over {'https' if a.https else 'http'}, {a.runs} runs per case")
    print(f"  the new pack: {entry['size'] / MiB:.1f} MiB, its blob {whole_blob / MiB:.1f} MiB, "
          + (f"its index {index['gz'] / 1024:.1f} KiB" if index else "published without an index"),
          flush=True)

    # What tells a client which parts it lacks: the pack's index, zsync's
    # control files.
    index_uri = f"/patch/zelvar/windows/blobs/{index['sha256']}.gz" if index else None

    def describes(uri):
        return uri == index_uri or uri.endswith(".zsync")

    blobs_dir = os.path.join(dist, "blobs")
    blobs = [os.path.join(blobs_dir, n) for n in os.listdir(blobs_dir)]

    def launcher_case(name, slug, launcher):
        player = os.path.join(a.work, "player", "patch-" + slug)
        shutil.rmtree(player, ignore_errors=True)
        os.makedirs(player)
        exe = os.path.join(player, "zelvar-launcher")
        shutil.copy2(launcher, exe)
        game = os.path.join(player, "game")

        def prepare():
            # Release 1.0, installed by the same launcher, state file and all.
            shutil.rmtree(game, ignore_errors=True)
            install_log = os.path.join(scratch, "install-old.log")
            _, _, code = run_once([exe, "--no-launch", f"--update-url={old_url}"], None,
                                  install_log, env)
            if code != 0:
                with open(install_log, "rb") as f:
                    sys.exit(f"patch / {name}: installing 1.0 failed:\n"
                             f"{f.read().decode('utf-8', 'replace')[-2000:]}")
            os.sync()
            read_all([os.path.join(game, PACK)] + blobs)

        return Case(name, slug, [exe, "--no-launch", f"--update-url={new_url}"], prepare,
                    os.path.join(game, PACK))

    def zsync_case(name, folder):
        out = os.path.join(scratch, folder)

        def prepare():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            os.sync()
            read_all([old_pack] + [os.path.join(www, "patch", folder, n)
                                   for n in os.listdir(os.path.join(www, "patch", folder))])

        pack = os.path.join(out, "assets.pak")
        return Case(name, folder, ["zsync", "-q", "-i", old_pack, "-o", pack,
                           f"{base}patch/{folder}/assets.pak.zsync"], prepare, pack)

    cases = [launcher_case("update", "this", a.launcher),
             launcher_case(f"update at {a.baseline[1]} (whole file)", "baseline", a.baseline[0])]
    if a.https:
        print("  (zsync speaks plain http only: its cases are left out)")
    else:
        cases += [zsync_case("zsync", "zsync"), zsync_case("zsync, made with -z", "zsync-gz")]

    for _ in range(a.runs):
        for c in cases:
            c.prepare()
            mark = log.mark()
            run_log = os.path.join(scratch, c.slug + ".log")
            elapsed, _, code = run_once(c.cmd, scratch, run_log, env)
            requests = log.since(mark)
            with open(run_log, "rb") as f:
                out = f.read().decode("utf-8", "replace")
            if code != 0 or (c.cmd[0] != "zsync" and "Обновлено." not in out):
                sys.exit(f"patch / {c.name}: exit {code}:\n{out[-2000:]}")
            got = sha256(c.result)
            if got != want:
                sys.exit(f"patch / {c.name}: the pack has SHA-256 {got}, the release {want}")
            failed = [r for r in requests if r[1] >= 400]
            if failed:
                sys.exit(f"patch / {c.name}: the server answered {failed[:5]}")
            c.times.append(elapsed)
            c.sent.append(sum(r[0] for r in requests))
            c.requests.append(len(requests))
            c.ranges.append(sum(1 for r in requests if r[1] == 206))
            c.described.append(sum(r[0] for r in requests if describes(r[3])))
            print(f"  patch {c.name:32} {elapsed:7.3f} s  {c.sent[-1] / MiB:8.2f} MiB sent in"
                  f" {len(requests)} requests", flush=True)
    report(a, cases, entry)


def report(a, cases, entry):
    ours, whole = cases[0], cases[1]
    whole_sent = statistics.median(whole.sent)
    lines = ["| case | MiB sent | of it index or control file | of the whole file's | requests"
             " | min s | median s |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    results = {}
    for c in cases:
        sent = statistics.median(c.sent)
        r = {"min": min(c.times), "median": statistics.median(c.times), "times": c.times,
             "bytes_sent": sent, "requests": statistics.median(c.requests),
             "range_responses": statistics.median(c.ranges),
             "index_bytes_sent": statistics.median(c.described), "of_whole_file": sent / whole_sent}
        results[f"patch / {c.name}"] = r
        lines.append(f"| {c.name} | {sent / MiB:.2f} | {r['index_bytes_sent'] / MiB:.2f} |"
                     f" {100 * sent / whole_sent:.1f} % |"
                     f" {r['requests']:g} | {r['min']:.3f} | {r['median']:.3f} |")
    print()
    print(f"patch: the pack {entry['size'] / MiB:.1f} MiB; bytes the server sent are medians over"
          " the runs, counting manifests, indexes and control files")
    print("\n".join(lines))
    print()
    print("Targets:")
    ours_sent = results[f"patch / {ours.name}"]["bytes_sent"]

    def target(label, value, limit):
        verdict = "PASS" if value <= limit else "MISS"
        print(f"  {label:58} {value:6.3f}  <= {limit:<4g}  {verdict}")
        return verdict

    verdicts = [target("bytes sent, update / whole-file update", ours_sent / whole_sent, 0.05)]
    for c in cases[2:]:
        verdicts.append(target(f"bytes sent, update / {c.name}",
                               ours_sent / results[f"patch / {c.name}"]["bytes_sent"], 1.0))
    verdicts.append(target("median time, update / whole-file update",
                           statistics.median(ours.times) / statistics.median(whole.times), 1.0))
    name = "results-patch-https" if a.https else "results-patch"
    with open(os.path.join(a.work, name + ".json"), "w") as f:
        json.dump(results, f, indent=1)
    with open(os.path.join(a.work, name + ".md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return verdicts


if __name__ == "__main__":
    main()

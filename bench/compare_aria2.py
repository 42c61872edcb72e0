#!/usr/bin/python3
"""Measures torrent-download against aria2c on the same local swarm.

For each case one swarm is set up (seeded data, a torrent, opentracker and
three seeders: aria2c, transmission-cli and libtorrent on 127.0.0.1); then the
two downloaders take turns on it (ours, aria2c, ours, aria2c, ...; --runs of
each), every run into a fresh output directory that is deleted afterwards.
Each run is measured for wall time, CPU seconds (user + system) and peak
resident memory (both from /usr/bin/time -v), and for our program the time to
its line reporting every piece done. One table of medians per case follows,
with the ratio of our time to 100 % to aria2c's wall time, and a per-run
listing. --json writes the same as data; --perf adds one profiled run of our
program per case. Run by bench/compare_aria2.sh.

The cases rtt20, rtt50, rtt100, mixed, last, churn and lone stand for real
networks instead: libtorrent seeders, each behind bench/delay_proxy with a
round trip and maybe a rate cap (slow_links.py). For them the tables add the
bound of our program's limits (OUR_CONNECTIONS peers at most, each carrying
at most OUR_PIPELINE blocks per round trip, or its cap) and each program's
time as a share of it (bound time / time). last, churn and lone list their
peers through a static tracker, in the same order to every asker: last puts
its fast seeders after the 15 addresses our program tries first; churn's
fast seeders leave mid-run and come back, and its tables add the bound with
their absence; lone has one seeder that delivers among scripted peers that
never unchoke anyone.

random1 .. random10 (or random for all ten) are seeded random swarms, each
drawn with random.Random(seed) alone, so each is the same on every machine:
6 to 20 libtorrent seeders, each capped at a rate log-uniform over 1 to 80
Mbit/s, with a round trip uniform over 10 to 120 ms, listed in random order
by a static tracker. Each reports our time / bound besides the shares; once
any has run, a table per seed closes the output, with the median of our
time / bound over the seeds and the worst seed (also in --json and
--markdown). leechers has one libtorrent seeder at a 100 ms round trip,
capped at 1.5 MB/s in all, and six libtorrent leechers without delay that
fetch from it and from each other; a fresh set of empty leechers starts
right before every run (the downloader joins once each answers a
handshake), so every run meets the same swarm. Its bound is the seeder's
cap, through which all the data enters the swarm.

When our program's --help names --fast (or with --fast-column yes), each
case also runs it with --fast, taking its turn between the default and
aria2c: its medians get a column of their own, and every case behind the
proxy adds the bound of every link (the size over the sum of every seeder's
cap; an uncapped one counts by what FAST_PIPELINE blocks per round trip
carry) with each program's time as a multiple of it. The whole-swarm mode's
targets (targets: its cases) are judged at the end. Without --fast the
column reads n/a and the rest is as before.

webseed and webseed_peers give the torrent a "url-list" web seed: Debian's
nginx serving the data, behind a delay_proxy of its own at a 50 ms round
trip (webseed.py); nginx is started and stopped with the case. webseed has
no peer (its tracker lists none) and sets our program with --fast beside
curl fetching the same file through the same link (and again, its file then
flushed to the disk, as our program flushes every piece) and aria2c; webseed_peers
adds two libtorrent seeders capped at 2 MiB/s each, for --fast and aria2c.
Each run reports what the web seed sent it (nginx's access log: requests,
bytes, the mean range) and, beside seeders, the web seed's share of the
bytes. Our default mode ignores url-list, so it does not run there; both
cases count among targets."""

import argparse
import datetime
import hashlib
import json
import math
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from swarm import Downloader, HarnessError, Swarm  # noqa: E402
from demo import MNIST_FILES  # noqa: E402
sys.path.insert(0, os.path.join(REPO, "bench"))
from slow_links import (FAST_PIPELINE, OUR_CONNECTIONS, Churn, ChurnRun, Leechers, Link, SlowLinks,  # noqa: E402
                        all_links_bound, bound, describe, fmt_rate)
from webseed import WebSeed, summarize  # noqa: E402

TIME = "/usr/bin/time"
MIB = 1024 * 1024
GIB = 1024 * MIB
OURS = "torrent-download"
OURS_FAST = "torrent-download --fast"
ARIA2 = "aria2c"
CURL = "curl"
# curl's file, then flushed to the disk as our program flushes every piece:
# the same link with the same durability.
CURL_FLUSHED = "curl + flush"
PROGRAMS = (OURS, OURS_FAST, ARIA2)
# curl runs only in the web-seed case, as the yardstick of the link itself.
ALL_PROGRAMS = PROGRAMS + (CURL, CURL_FLUSHED)
OUR_ARGS = {OURS: None, OURS_FAST: ["--fast", "mnist.torrent", "{out}"]}
# Room kept free beyond data and one output: logs, perf data, the tracker.
DISK_MARGIN = 512 * MIB
PERF_TOP_LINES = 40
PERF_OBJECT_LINES = 8


def say(msg):
    print(f"[compare] {msg}", flush=True)


class Case:
    def __init__(self, name, description, files, folder, piece_kib, purpose, links=None, static=False,
                 chokers=(0, 0), churn=None, seed=None, leechers=0, webseed=None):
        self.name = name
        self.description = description
        self.files = files  # [(name, size)]
        self.folder = folder
        self.piece_kib = piece_kib
        self.purpose = purpose  # what the case is for: "time" or "rss"
        # [Link] in the tracker's order: libtorrent seeders behind delay_proxy
        # instead of the three local seeders.
        self.links = links
        # A static tracker: the order holds for every asker, and all are listed.
        self.static = static
        # Scripted peers that have everything and never unchoke, listed
        # (before, after) the links; those after answer their handshake late.
        self.chokers = chokers
        self.churn = churn  # Churn: seeders that leave mid-run and come back
        self.seed = seed  # the random swarm's seed, if it is one
        # libtorrent leechers listed after the links, started empty for each run.
        self.leechers = leechers
        # Link: an HTTP web seed (nginx behind delay_proxy) named by the
        # torrent's url-list, beside the links' seeders if any.
        self.webseed = webseed

    @property
    def total_bytes(self):
        return sum(size for _, size in self.files)

    def disk_needed(self):
        # The data, one output at a time (each is deleted after its run), the
        # leechers' copies and a margin.
        return (2 + self.leechers) * self.total_bytes + DISK_MARGIN


# The mixed case: most seeders slow and listed first, a few fast ones after them.
MIXED_RTT_MS = 40
MIXED_SLOW_RATES = [100_000 + 12_500 * i for i in range(9)]  # 100 to 200 kB/s
MIXED_FAST = 3
# last: the fast seeders after the 15 addresses our program tries at first.
LAST_RTT_MS = 30
LAST_SLOW_RATES = [125_000 + 375_000 * i // 16 for i in range(17)]  # 125 to 500 kB/s
LAST_FAST = 3
# churn: mixed's seeders, all listed, the fast ones away for a while.
CHURN_AT = 0.3
CHURN_GAP_S = 8
# lone: one seeder that delivers, at 100 KiB/s, among peers that never unchoke.
LONE_RTT_MS = 40
LONE_RATE = 100 * 1024
LONE_CHOKERS = (4, 3)
# random1..random10: a swarm each, drawn from its seed.
RANDOM_SEEDS = range(1, 11)
RANDOM_SEEDERS = (6, 20)
RANDOM_MBIT = (1, 80)  # caps, log-uniform
RANDOM_RTT_MS = (10, 120)  # uniform
# leechers: libtorrent leechers without delay, fed by one far, capped seeder.
LEECHERS = 6
LEECHERS_SEED_RTT_MS = 100
LEECHERS_SEED_RATE = 1_500_000
# Late enough to miss the five connections STEP 6 hands over.
LATE_HANDSHAKE_S = 2.0
# webseed: one web seed, no peer; webseed_peers: the same beside slow seeders.
WEBSEED_RTT_MS = 50
WEBSEED_PEER_RATE = 2 * MIB
WEBSEED_PEERS = 2
# A web-seed run gives up after this plus a second per MiB (1 MiB/s, far
# below any source here): a program that waits for peers forever must not
# hold the case for --timeout's half hour.
WEBSEED_TIMEOUT_S = 120


def random_links(seed):
    """The seeders of random swarm `seed`, in the tracker's order: the same
    for the same seed on any machine."""
    rng = random.Random(seed)
    links = []
    for _ in range(rng.randint(*RANDOM_SEEDERS)):
        mbit = math.exp(rng.uniform(math.log(RANDOM_MBIT[0]), math.log(RANDOM_MBIT[1])))
        links.append(Link(round(rng.uniform(*RANDOM_RTT_MS), 1), round(mbit * 1e6 / 8)))
    rng.shuffle(links)
    return links


# Names that stand for several cases.
CASE_GROUPS = {"random": [f"random{s}" for s in RANDOM_SEEDS]}
# What the whole-swarm mode is measured on, with --fast beside the default.
CASE_GROUPS["targets"] = ["rtt20", "rtt50", "rtt100", "mixed", "last", "leechers", *CASE_GROUPS["random"], "1g-1m",
                          "webseed", "webseed_peers"]


def all_cases(size_mib, net_mib=256):
    """By name, in the order they run. --size-mib scales the large cases (the
    4 GiB one stays four times the 1 GiB ones), for short trials; --net-size-mib
    the round-trip cases (mixed, last, churn, random* and leechers: a
    quarter of it; lone: a 64th, as its one seeder is slow) and the web-seed
    ones."""
    def large(name, mib, piece_kib, purpose, links=None, what="", **kw):
        return Case(name, f"{mib} MiB file, {piece_kib} KiB pieces{what}", [("large.bin", mib * MIB)], None,
                    piece_kib, purpose, links, **kw)
    mixed_links = ([Link(MIXED_RTT_MS, r) for r in MIXED_SLOW_RATES]
                   + [Link(MIXED_RTT_MS) for _ in range(MIXED_FAST)])
    last_links = [Link(LAST_RTT_MS, r) for r in LAST_SLOW_RATES] + [Link(LAST_RTT_MS) for _ in range(LAST_FAST)]
    churn = Churn(range(len(MIXED_SLOW_RATES), len(mixed_links)), CHURN_AT, CHURN_GAP_S)
    cases = [
        Case("mnist", "MNIST-shaped set, 256 KiB pieces", MNIST_FILES, "mnist", 256, "time"),
        large("1g-1m", size_mib, 1024, "time"),
        large("1g-256k", size_mib, 256, "time"),
        large("4g-1m", 4 * size_mib, 1024, "rss"),
    ] + [large(f"rtt{rtt}", net_mib, 256, "time", [Link(rtt) for _ in range(3)],
               f", 3 libtorrent seeders at a {rtt} ms round trip") for rtt in (20, 50, 100)] + [
        large("mixed", max(1, net_mib // 4), 256, "time", mixed_links,
              f", {len(mixed_links)} libtorrent seeders at a {MIXED_RTT_MS} ms round trip: "
              f"{len(MIXED_SLOW_RATES)} capped at {MIXED_SLOW_RATES[0] // 1000}-{MIXED_SLOW_RATES[-1] // 1000} kB/s "
              f"listed first, {MIXED_FAST} uncapped"),
        large("last", max(1, net_mib // 4), 1024, "time", last_links,
              f", {len(last_links)} libtorrent seeders at a {LAST_RTT_MS} ms round trip, all listed: "
              f"{len(LAST_SLOW_RATES)} capped at {LAST_SLOW_RATES[0] // 1000}-{LAST_SLOW_RATES[-1] // 1000} kB/s "
              f"first, {LAST_FAST} uncapped after them", static=True),
        large("churn", max(1, net_mib // 4), 256, "time", mixed_links,
              f", mixed's {len(mixed_links)} seeders, all listed; the {MIXED_FAST} uncapped ones killed at "
              f"{CHURN_AT:.0%} of each download and started again {CHURN_GAP_S} s later on the same ports. "
              f"Bound: of all {len(mixed_links)}, and with the gap (at its full rate up to {CHURN_AT:.0%}, "
              f"then the others alone for as long as the run's gap lasted)", static=True, churn=churn),
        large("lone", max(1, net_mib // 64), 256, "time", [Link(LONE_RTT_MS, LONE_RATE)],
              f", one libtorrent seeder at a {LONE_RTT_MS} ms round trip capped at {LONE_RATE // 1024} KiB/s, "
              f"listed after {LONE_CHOKERS[0]} scripted peers that never unchoke and before "
              f"{LONE_CHOKERS[1]} more that answer their handshake {LATE_HANDSHAKE_S:g} s late",
              static=True, chokers=LONE_CHOKERS),
    ] + [
        large(f"random{seed}", max(1, net_mib // 4), 256, "time", random_links(seed),
              f", {len(random_links(seed))} libtorrent seeders drawn from seed {seed} (caps log-uniform over "
              f"{RANDOM_MBIT[0]}-{RANDOM_MBIT[1]} Mbit/s, round trips uniform over {RANDOM_RTT_MS[0]}-"
              f"{RANDOM_RTT_MS[1]} ms), all listed in random order", static=True, seed=seed)
        for seed in RANDOM_SEEDS
    ] + [
        large("leechers", max(1, net_mib // 4), 256, "time",
              [Link(LEECHERS_SEED_RTT_MS, LEECHERS_SEED_RATE)],
              f", one libtorrent seeder at a {LEECHERS_SEED_RTT_MS} ms round trip capped at "
              f"{fmt_rate(LEECHERS_SEED_RATE)} in all, then {LEECHERS} libtorrent leechers without delay that "
              f"start empty with each run (a fresh set each time) and trade with each other and the downloader",
              static=True, leechers=LEECHERS),
        large("webseed", net_mib, 256, "time", what=f", one web seed (nginx) at a {WEBSEED_RTT_MS} ms round trip, "
              f"no peer (the tracker lists none); curl fetches the file through the same link",
              static=True, webseed=Link(WEBSEED_RTT_MS)),
        large("webseed_peers", net_mib, 256, "time",
              [Link(WEBSEED_RTT_MS, WEBSEED_PEER_RATE) for _ in range(WEBSEED_PEERS)],
              f", webseed's web seed and {WEBSEED_PEERS} libtorrent seeders at a {WEBSEED_RTT_MS} ms round trip "
              f"capped at {fmt_rate(WEBSEED_PEER_RATE)} each", static=True, webseed=Link(WEBSEED_RTT_MS)),
    ]
    return {c.name: c for c in cases}


DEFAULT_CASES = ["mnist", "1g-1m", "1g-256k"]


# ---------------------------------------------------------------- measuring

def parse_time_v(path):
    """(user + system CPU seconds, peak RSS in KiB) from /usr/bin/time -v's
    report, None for what it lacks (a run killed at its time limit)."""
    try:
        text = open(path).read()
    except OSError:
        return None, None
    user = re.search(r"User time \(seconds\): ([\d.]+)", text)
    system = re.search(r"System time \(seconds\): ([\d.]+)", text)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    cpu = float(user.group(1)) + float(system.group(1)) if user and system else None
    return cpu, int(rss.group(1)) if rss else None


def download_and_clear(sw, downloader, timeout, work_name, on_line=None, args=None, torrent_path=None):
    """A download checked for completeness; its files are gone afterwards:
    the next run needs the disk space more, and its timing must not pay for
    writing them back. Gives the result and "ok" or why not."""
    result = sw.download(downloader, timeout, work_name=work_name, on_line=on_line, args=args,
                         torrent_path=torrent_path)
    status = "ok"
    try:
        result.expect_complete()
    except HarnessError as e:
        status = "FAILED: " + str(e).splitlines()[0]
        # The table keeps one line; the log keeps the run's last lines, or
        # the reason is gone with its directory.
        say(f"{work_name} failed:\n{e}")
    shutil.rmtree(os.path.join(sw.root, work_name), ignore_errors=True)
    os.sync()
    return result, status


def run_once(sw, program, command, index, timeout, on_line=None, args=None, torrent_path=None):
    """One timed download; its output directory is gone afterwards. args:
    the command's own (default: the program's usual ones)."""
    work_name = f"run{index}-{program.replace(' --', '-')}"
    time_file = os.path.join(sw.root, f"time-{work_name}.txt")
    load1 = os.getloadavg()[0]
    result, status = download_and_clear(sw, Downloader(command, prefix=[TIME, "-v", "-o", time_file]),
                                        timeout, work_name, on_line, args or OUR_ARGS.get(program), torrent_path)
    cpu, rss = parse_time_v(time_file)
    run = {"program": program, "run": index, "wall_s": round(result.elapsed, 3),
           "done_s": round(result.done_at, 3) if result.done_at is not None else None,
           "cpu_s": round(cpu, 2) if cpu is not None else None, "peak_rss_kib": rss,
           "load1_at_start": round(load1, 2), "status": status}
    say(f"run {index}, {program}: wall {fmt_s(run['wall_s'])}, 100 % at {fmt_s(run['done_s'])}, "
        f"CPU {fmt_s(run['cpu_s'])}, peak RSS {fmt_mib(rss)}, {status}")
    # The addresses the tracker gave our program (it asks for 10): a sample
    # that may miss some of the fastest seeders.
    ports = [int(m.group(1)) for m in (re.match(r"^\s*Peer \d+: 127\.0\.0\.1:(\d+)$", l) for l in result.lines) if m]
    if ports:
        run["given_ports"] = ports
    return run


def median_of(runs, program, key):
    values = [r[key] for r in runs if r["program"] == program and r["status"] == "ok"
              and r.get(key) is not None]
    return statistics.median(values) if values else None


def medians(runs, programs=PROGRAMS):
    keys = ("done_s", "wall_s", "cpu_s", "peak_rss_kib")
    out = {p: {k: median_of(runs, p, k) for k in keys} for p in programs}
    ours_done, aria2_wall = out[OURS]["done_s"], out[ARIA2]["wall_s"]
    ratio = round(ours_done / aria2_wall, 3) if ours_done and aria2_wall else None
    return out, ratio


# ---------------------------------------------------------------- perf

def perf_command():
    """perf record's arguments that work here: the default event, else the
    software clock (a VM may offer no hardware counters). None if neither."""
    errors = []
    with tempfile.TemporaryDirectory(prefix="compare-aria2-perf-probe-") as d:
        for extra in ([], ["-e", "cpu-clock"]):
            argv = ["perf", "record", "-g", *extra, "-o", os.path.join(d, "probe.data"), "--", "/bin/true"]
            try:
                r = subprocess.run(argv, capture_output=True, text=True)
            except OSError as e:
                return None, str(e)
            if r.returncode == 0:
                return ["perf", "record", "-g", *extra], None
            errors.append(f"{' '.join(argv)}: {(r.stderr or r.stdout).strip().splitlines()[-1:]}")
    return None, "; ".join(errors)


def perf_report(data, sort, n):
    """The first n rows of a flat self-time profile (-g none: call chains would
    fill them with a symbol or two), with the sample count; and the whole report.
    The object goes with the symbol because libcrypto's hashing has no symbols
    and shows up as bare addresses."""
    r = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", sort, "--stdio",
                        "-g", "none"], capture_output=True, text=True)
    if r.returncode != 0:
        return [f"perf report failed: {r.stderr.strip()}"], r.stdout + r.stderr
    rows, header = [], []
    for line in r.stdout.splitlines():
        if line.startswith(("# Samples", "# Event count")):
            header.append(line)
        elif line.strip() and not line.startswith("#"):
            # Without the empty IPC columns and the padding to the longest name.
            rows.append(re.sub(r"(\s+-){2}\s*$", "", line).rstrip())
    return header + rows[:n], r.stdout


def perf_run(sw, case, command, perf_argv, timeout, keep_dir, args=None, torrent_path=None):
    """One extra run of our program under perf record (with args, if given);
    gives the top of its flat profile (self time by symbol)."""
    data = os.path.join(keep_dir or sw.root, f"perf-{case.name}.data")
    work_name = "perf-run"
    result, status = download_and_clear(sw, Downloader(command, prefix=[*perf_argv, "-o", data, "--"]),
                                        timeout, work_name, args=args, torrent_path=torrent_path)
    event = subprocess.run(["perf", "evlist", "-i", data], capture_output=True, text=True).stdout.strip()
    by_object = [l for l in perf_report(data, "dso", PERF_OBJECT_LINES)[0] if not l.startswith("#")]
    top, full = perf_report(data, "dso,symbol", PERF_TOP_LINES)
    if keep_dir:
        with open(os.path.join(keep_dir, f"perf-{case.name}.txt"), "w") as f:
            f.write(full)
    return {"status": status, "wall_s": round(result.elapsed, 3),
            "done_s": round(result.done_at, 3) if result.done_at is not None else None,
            "event": event, "data": data if keep_dir else None, "report_by_object": by_object,
            "report_top": top}


# ---------------------------------------------------------------- one case

def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def new_record(case, **more):
    """What every case's record starts with: the case as it was set, and no run yet."""
    return {"name": case.name, "description": case.description, "purpose": case.purpose,
            "files": [{"name": n, "bytes": s} for n, s in case.files],
            "total_bytes": case.total_bytes, "piece_bytes": case.piece_kib * 1024, "runs": [], **more}


def measure(case, record, args, scratch_parent, runs):
    """What every case does around its runs: the disk space checked, then a
    Swarm in a scratch directory of its own holding the case's data and
    torrent, runs(sw, torrent) on it, the logs kept when a run failed and
    the data removed either way. A harness error ends the case with
    record["error"]. False when there was no room to run at all."""
    free = free_bytes(scratch_parent)
    if free < case.disk_needed():
        record["error"] = (f"needs {case.disk_needed() / GIB:.1f} GiB free in {scratch_parent}, "
                           f"{free / GIB:.1f} GiB there")
        say(f"{case.name}: {record['error']}; not run")
        return False
    scratch = tempfile.mkdtemp(prefix=f"compare-aria2-{case.name}-", dir=scratch_parent)
    try:
        with Swarm(scratch=scratch, keep=args.keep, log=say) as sw:
            say(f"{case.name}: making {case.total_bytes / MIB:.0f} MiB of data in {sw.root}")
            sw.make_data(case.files, folder=case.folder)
            torrent = sw.make_torrent(piece_length=case.piece_kib * 1024)
            record["num_pieces"] = torrent.num_pieces
            runs(sw, torrent)
            if any(r["status"] != "ok" for r in record["runs"] + [record.get("perf", {"status": "ok"})]):
                sw.keep = True  # the failed runs' logs
    except HarnessError as e:
        record["error"] = str(e).splitlines()[0]
        say(f"{case.name}: FAILED: {e}")
    if os.path.isdir(scratch) and not args.keep:
        # Logs kept for a failure are small; the data is not.
        shutil.rmtree(os.path.join(scratch, "data"), ignore_errors=True)
        say(f"{case.name}: logs kept in {scratch}")
    return True


def disk_write_s(sw, torrent):
    """The disk's floor under a local case's "100 %": its data written once
    with direct I/O and flushed (dd), as our program stores every piece;
    neither aria2c nor curl waits for the disk."""
    target = os.path.join(sw.root, "disk-floor.bin")
    started = time.monotonic()
    subprocess.run(["dd", f"if={os.path.join(sw.data_dir, torrent.files[0][0])}", f"of={target}", "bs=1M",
                    "oflag=direct", "conv=fdatasync"], check=True, capture_output=True)
    elapsed = time.monotonic() - started
    os.remove(target)
    return round(elapsed, 3)


def run_case(case, command, args, perf_argv, scratch_parent):
    record = new_record(case)
    if case.links:
        rate, seconds = bound(case.links, case.total_bytes)
        record["links"] = [l.as_dict() for l in case.links]
        record["never_unchoking_peers"] = {"before": case.chokers[0], "after": case.chokers[1]}
        record["bound"] = {"rate_Bps": round(rate), "time_s": round(seconds, 3),
                           "rule": f"sum over the best {OUR_CONNECTIONS} peers of min(cap, 5 x 16384 B / RTT)"}
        if case.leechers:
            # Every byte enters the swarm through the one seeder's cap, whoever relays it.
            rate = case.links[0].rate
            record["bound"] = {"rate_Bps": rate, "time_s": round(case.total_bytes / rate, 3),
                               "rule": "all the data enters the swarm through it",
                               "label": "bound of the seeder's cap"}
            record["leechers"] = case.leechers
        if case.seed is not None:
            record["seed"] = case.seed
        if case.leechers:
            record["all_links_bound"] = dict(record["bound"], label="bound of the seeder's cap")
        else:
            rate, seconds = all_links_bound(case.links, case.total_bytes)
            record["all_links_bound"] = {
                "rate_Bps": round(rate), "time_s": round(seconds, 3), "label": "bound of every link",
                "rule": f"size / sum of every seeder's cap; uncapped: {FAST_PIPELINE} x 16 KiB / RTT"}
    turns = [(OURS, command)] + ([(OURS_FAST, command)] if args.fast else []) + [(ARIA2, shutil.which("aria2c"))]
    record["programs"] = [p for p, _ in turns]

    def runs(sw, torrent):
        tracker = sw.start_static_tracker() if case.static else sw.start_tracker()
        links, leechers = None, None
        if case.links:
            links = SlowLinks(sw, case.links, args.delay_proxy)
            if case.static:
                ahead = [sw.start_peer(fault="never_unchoke") for _ in range(case.chokers[0])]
                behind = [sw.start_peer(fault="never_unchoke", handshake_delay=LATE_HANDSHAKE_S)
                          for _ in range(case.chokers[1])]
                tracker.ports = [p.port for p in ahead] + links.listen_ports + [p.port for p in behind]
            links.wait_ready(timeout=120)
            leechers = Leechers(sw, case.leechers) if case.leechers else None
            record["proxy_ports"] = links.listen_ports
        else:
            sw.start_aria2_seeder()
            sw.start_transmission_seeder()
            sw.start_lt_seeder()
            # transmission checks the data first: about 20 MiB/s on a busy machine.
            sw.wait_announced(3, timeout=max(300, case.total_bytes / (20 * MIB)))
        os.sync()  # the data's write-back must not land in the first run
        floors = []
        for index in range(1, args.runs + 1):
            if not case.links and not case.folder:
                floors.append(disk_write_s(sw, torrent))
                say(f"run {index}: dd wrote the data with direct I/O and flushed it in {fmt_s(floors[-1])}")
                record["disk_write_s"] = statistics.median(floors)
            for program, cmd in turns:
                if leechers:
                    tracker.ports = links.listen_ports + leechers.choose_ports()
                if links:
                    links.announce()
                    order = links.tracker_order()
                    before, cpu = links.totals(), links.cpu_seconds()
                churn = ChurnRun(links, case.churn, Downloader(cmd)) if case.churn else None
                if leechers:
                    started = time.monotonic()
                    leechers.start(timeout=60)
                    lead = time.monotonic() - started
                try:
                    run = run_once(sw, program, cmd, index, args.timeout, churn and churn.on_line)
                    if churn:
                        run.update(churn.finish())
                    if leechers:
                        # Their head start: they may have some data before the downloader begins.
                        run["leechers_lead_s"] = round(lead, 2)
                        run["leecher_progress_at_end"] = leechers.progress()
                        say(f"run {index}, {program}: the leechers started {lead:.2f} s before it and had "
                            + " ".join(f"{p:.0%}" if p is not None else "-"
                                       for p in run["leecher_progress_at_end"]) + " when it ended")
                finally:
                    if churn:
                        churn.close()
                    if leechers:
                        leechers.stop()
                if links:
                    run["tracker_order"] = order
                    run["bytes_per_seeder"] = [a - b for a, b in zip(links.totals(), before)]
                    run["proxy_cpu_s"] = round(links.cpu_seconds() - cpu, 2)
                    add_shares(run, record["bound"]["time_s"], record["all_links_bound"]["time_s"])
                    if churn:
                        add_gap_shares(run, case)
                    given = ""
                    if "given_ports" in run and not case.leechers:
                        seen = [l for l, p in zip(case.links, links.listen_ports) if p in run["given_ports"]]
                        rate, secs = bound(seen, case.total_bytes)
                        run["given_bound_s"] = round(secs, 2)
                        t = run["done_s"]
                        run["share_of_given_bound"] = round(secs / t, 3) if t and run["status"] == "ok" else None
                        given = (f"; bound of the {len(seen)} seeders the tracker gave it {fmt_s(secs)}, "
                                 f"share {fmt_share(run['share_of_given_bound'])}")
                    say(f"run {index}, {program}: tracker order {order}; MiB from each seeder: "
                        + " ".join(f"{n / MIB:.1f}" for n in run["bytes_per_seeder"])
                        + f"; delay_proxy CPU {run['proxy_cpu_s']:.2f} s" + given)
                record["runs"].append(run)
        if perf_argv:
            say(f"{case.name}: one more run of {OURS} under {' '.join(perf_argv)}")
            record["perf"] = perf_run(sw, case, command, perf_argv, args.timeout, args.perf_dir)

    if not measure(case, record, args, scratch_parent, runs):
        return record
    record["median"], record["ratio_done_to_aria2c_wall"] = medians(record["runs"])
    if case.links:
        m, b = record["median"], record["bound"]["time_s"]
        record["share_of_bound"] = {OURS: round(b / m[OURS]["done_s"], 3) if m[OURS]["done_s"] else None,
                                    ARIA2: round(b / m[ARIA2]["wall_s"], 3) if m[ARIA2]["wall_s"] else None}
        given = [r["share_of_given_bound"] for r in record["runs"] if r.get("share_of_given_bound") is not None]
        record["share_of_given_bound"] = round(statistics.median(given), 3) if given else None
        record["ours_over_bound"] = round(m[OURS]["done_s"] / b, 3) if m[OURS]["done_s"] else None
        ab = record["all_links_bound"]["time_s"]
        record["over_all_links"] = {p: ratio(finish_time(m[p], p), ab) for p in PROGRAMS}
    m = record["median"]
    # The whole run against aria2c's, and --fast against the default.
    record["wall_over_aria2c_wall"] = {p: ratio(m[p]["wall_s"], m[ARIA2]["wall_s"]) for p in (OURS, OURS_FAST)}
    record["fast_done_over_default_done"] = ratio(m[OURS_FAST]["done_s"], m[OURS]["done_s"])
    record["fast_cpu_over_aria2c_cpu"] = ratio(m[OURS_FAST]["cpu_s"], m[ARIA2]["cpu_s"])
    if case.churn:
        record["churn"] = {"links": case.churn.indices, "at": case.churn.at, "gap_s": case.churn.gap_s,
                           "rule": "at the bound's rate up to the share reported at the kill, then the "
                                   "others alone for the run's gap, then all again"}
        for key in ("bound_with_gap_s", "share_of_gap_bound"):
            record[key] = {p: median_of(record["runs"], p, key) for p in PROGRAMS}
    return record


WEBSEED_KEYS = ("webseed_bytes", "webseed_requests", "webseed_mean_range_bytes", "webseed_share")


def run_webseed_case(case, command, args, perf_argv, scratch_parent):
    """A web seed, and with case.links slow seeders beside it: our program
    with --fast, curl (the web seed alone: the yardstick of its link), curl
    with its file flushed (the same with our durability) and aria2c take turns, each given the torrent with url-list. Each run adds
    what the web seed sent it (nginx's log) and with seeders what each of
    them sent (their proxy's totals), hence the web seed's share."""
    record = new_record(case, webseed={"rtt_ms": case.webseed.rtt_ms, "rate_Bps": case.webseed.rate})
    if case.links:
        record["links"] = [l.as_dict() for l in case.links]
        record["never_unchoking_peers"] = {"before": 0, "after": 0}
        # What the web seed saves: the seeders' caps would take this long on their own.
        rate, seconds = all_links_bound(case.links, case.total_bytes)
        record["seeders_alone"] = {"rate_Bps": round(rate), "time_s": round(seconds, 3)}
    # curl fetches one file from one source: it has nothing to say beside seeders.
    curl = [] if case.links or case.folder else [(CURL, shutil.which("curl")), (CURL_FLUSHED, "/bin/sh")]
    turns = ([(OURS_FAST, command)] if args.fast else []) + curl + [(ARIA2, shutil.which("aria2c"))]
    record["programs"] = [p for p, _ in turns]
    timeout = min(args.timeout, WEBSEED_TIMEOUT_S + case.total_bytes / MIB)

    def runs(sw, torrent):
        # Lists nobody but the links' seeders, if any.
        tracker = sw.start_static_tracker()
        seed = WebSeed(sw, args.delay_proxy, case.webseed.rtt_ms, case.webseed.rate)
        record["webseed"]["url"] = seed.url
        links = None
        if case.links:
            links = SlowLinks(sw, case.links, args.delay_proxy)
            tracker.ports = links.listen_ports
            links.wait_ready(timeout=120)
            record["proxy_ports"] = links.listen_ports
        curl_args = ["-sS", "--fail", "--create-dirs", "-o", os.path.join("{out}", torrent.files[0][0]), seed.url]
        flushed_args = ["-c", 'curl "$@" && exec sync -d "$5"', "sh", *curl_args]
        own_args = {CURL: curl_args, CURL_FLUSHED: flushed_args}
        os.sync()  # the data's write-back must not land in the first run
        for index in range(1, args.runs + 1):
            for program, cmd in turns:
                mark = seed.mark()
                before = links.totals() if links else None
                run = run_once(sw, program, cmd, index, timeout, args=own_args.get(program),
                               torrent_path=seed.torrent_path)
                ws = summarize(seed.requests(mark))
                run.update(webseed_bytes=ws["bytes"], webseed_requests=ws["requests"],
                           webseed_mean_range_bytes=ws["mean_range_bytes"],
                           webseed_other_statuses=ws["other_statuses"])
                line = (f"run {index}, {program}: the web seed sent {ws['bytes'] / MIB:.1f} MiB in "
                        f"{ws['requests']} request(s)")
                if ws["mean_range_bytes"]:
                    line += f", ranges of {ws['mean_range_bytes'] / 1024:.0f} KiB on average"
                if ws["other_statuses"]:
                    line += ", statuses " + " ".join(f"{k} x {v}" for k, v in sorted(ws["other_statuses"].items()))
                if links:
                    run["bytes_per_seeder"] = [a - b for a, b in zip(links.totals(), before)]
                    total = ws["bytes"] + sum(run["bytes_per_seeder"])
                    run["webseed_share"] = round(ws["bytes"] / total, 3) if total else None
                    line += ("; MiB from each seeder: " + " ".join(f"{n / MIB:.1f}" for n in run["bytes_per_seeder"])
                             + f"; the web seed's share {fmt_share(run['webseed_share'])}")
                say(line)
                record["runs"].append(run)
        if perf_argv and args.fast:
            say(f"{case.name}: one more run of {OURS_FAST} under {' '.join(perf_argv)}")
            record["perf"] = dict(perf_run(sw, case, command, perf_argv, timeout, args.perf_dir,
                                           OUR_ARGS[OURS_FAST], seed.torrent_path), program=OURS_FAST)

    if not measure(case, record, args, scratch_parent, runs):
        return record
    record["median"], record["ratio_done_to_aria2c_wall"] = medians(record["runs"], ALL_PROGRAMS)
    m = record["median"]
    record["wall_over_aria2c_wall"] = {p: ratio(m[p]["wall_s"], m[ARIA2]["wall_s"])
                                       for p in (OURS_FAST, CURL, CURL_FLUSHED)}
    # Speeds over the same bytes: the inverse ratio of the wall times.
    record["speed_over_curl"] = {p: ratio(m[CURL]["wall_s"], m[p]["wall_s"]) for p in (OURS_FAST, ARIA2)}
    record["speed_over_curl_flushed"] = {p: ratio(m[CURL_FLUSHED]["wall_s"], m[p]["wall_s"]) for p in (OURS_FAST, ARIA2)}
    record["webseed_median"] = {p: {k: median_of(record["runs"], p, k) for k in WEBSEED_KEYS} for p in ALL_PROGRAMS}
    return record


def finish_time(run, program):
    """What a program's time is judged by: ours, the line reporting 100 %;
    aria2c's, its wall time (it says nothing alike)."""
    return run["wall_s"] if program == ARIA2 else run["done_s"]


def ratio(a, b):
    return round(a / b, 3) if a and b else None


def add_shares(run, bound_s, all_links_s):
    """The bound of our limits' time over the run's (not for --fast, which
    lifts them), and the run's time as a multiple of the bound of every link."""
    t = finish_time(run, run["program"]) if run["status"] == "ok" else None
    if run["program"] != OURS_FAST:
        run["share_of_bound"] = round(bound_s / t, 3) if t else None
    run["over_all_links"] = ratio(t, all_links_s)


def add_gap_shares(run, case):
    """For a run whose seeders left and came back: the bound with the gap it
    had, and the share of it."""
    if "gap_s" not in run:
        say(f"run {run['run']}, {run['program']}: ended before it reported {case.churn.at:.0%}, "
            f"so no seeder left")
        return
    b = case.churn.bound(case.links, case.total_bytes, run["killed_at_done"], run["gap_s"])
    t = finish_time(run, run["program"])
    run["bound_with_gap_s"] = round(b, 2)
    run["share_of_gap_bound"] = round(b / t, 3) if t and run["status"] == "ok" else None
    say(f"run {run['run']}, {run['program']}: seeders killed {fmt_s(run['killed_at_s'])} in, at "
        f"{run['killed_at_done']:.0%}, away {fmt_s(run['gap_s'])}; bound with the gap {fmt_s(b)}, "
        f"share {fmt_share(run['share_of_gap_bound'])}")


# ---------------------------------------------------------------- output

def fmt_s(v):
    if v is None:
        return "-"
    return f"{v:.2f} s" if v < 10 else f"{v:.1f} s"


def fmt_mib(kib):
    return f"{kib / 1024:.0f} MiB" if kib is not None else "-"


def fmt_share(v):
    return f"{v:.2f}" if v is not None else "-"


def fmt_mib_b(n):
    return f"{n / MIB:.1f}" if n is not None else "-"


def fmt_kib_b(n):
    return f"{n / 1024:.0f} KiB" if n is not None else "-"


def fmt_count(n):
    return f"{n:g}" if n is not None else "-"


COLUMN = {OURS: OURS, OURS_FAST: "--fast", ARIA2: ARIA2, CURL: CURL, CURL_FLUSHED: CURL_FLUSHED}
WIDTH = {OURS: 16, OURS_FAST: 10, ARIA2: 10, CURL: 10, CURL_FLUSHED: 13}


def print_case(rec, runs_per_program, fast_note=None):
    print()
    pieces = f", {rec['num_pieces']} pieces" if "num_pieces" in rec else ""
    purpose = "  [for peak RSS]" if rec["purpose"] == "rss" else ""
    print(f"== {rec['name']}: {rec['description']}{pieces}{purpose}")
    ws = rec.get("webseed")
    if ws:
        print(f"   web seed: {ws.get('url', 'nginx')} through delay_proxy, {ws['rtt_ms']:g} ms {fmt_rate(ws['rate_Bps'])}")
    if rec.get("links"):
        print("   seeders in the tracker's order: "
              + with_chokers(rec, "; ".join(f"{l['rtt_ms']:g} ms {fmt_rate(l['rate_Bps'])}" for l in rec["links"])))
    bounded = "bound" in rec
    if rec.get("error"):
        print(f"   not measured: {rec['error']}")
    cols = rec.get("programs", [OURS, ARIA2])

    def row(label, cells, tail=""):
        """cells: by program; a program without a cell is left blank."""
        text = "".join(f" {cells.get(p, ''):>{WIDTH[p]}}" for p in cols)
        print(f"   {label:<29}{text}{tail}".rstrip())

    if rec["runs"]:
        m = rec["median"]
        ok = {p: sum(1 for r in rec["runs"] if r["program"] == p and r["status"] == "ok") for p in cols}
        row(f"median of {runs_per_program} run(s) each", {p: COLUMN[p] for p in cols})
        row("time to 100 %", {p: fmt_s(m[p]["done_s"]) for p in cols if p not in (ARIA2, CURL, CURL_FLUSHED)})
        row("wall time", {p: fmt_s(m[p]["wall_s"]) for p in cols})
        row("CPU (user + system)", {p: fmt_s(m[p]["cpu_s"]) for p in cols})
        row("peak RSS", {p: fmt_mib(m[p]["peak_rss_kib"]) for p in cols})
        ratio_ = rec["ratio_done_to_aria2c_wall"]
        if OURS in cols:
            row("ratio: our 100 % / aria2c wall", {OURS: str(ratio_) if ratio_ is not None else "-"})
        if rec.get("disk_write_s") and m[ARIA2]["wall_s"]:
            floor = rec["disk_write_s"]
            row("dd: direct write + flush", {cols[0]: fmt_s(floor)},
                f"   (the disk's floor; / aria2c wall {floor / m[ARIA2]['wall_s']:.3f})")
        walls = rec.get("wall_over_aria2c_wall", {})
        row("wall / aria2c wall", {p: fmt_share(walls.get(p)) for p in cols if p != ARIA2})
        if OURS_FAST in cols and OURS in cols:
            row("--fast 100 % / default 100 %", {OURS_FAST: fmt_share(rec.get("fast_done_over_default_done"))})
        if ws:
            wm = rec["webseed_median"]
            if CURL in cols:
                row("speed: curl wall / wall", {p: fmt_share(rec["speed_over_curl"].get(p))
                                                for p in cols if p not in (CURL, CURL_FLUSHED)})
            if CURL_FLUSHED in cols:
                row("speed: curl+flush wall / wall", {p: fmt_share(rec["speed_over_curl_flushed"].get(p))
                                                        for p in cols if p not in (CURL, CURL_FLUSHED)})
            row("MiB from the web seed", {p: fmt_mib_b(wm[p]["webseed_bytes"]) for p in cols}, "   (nginx's log)")
            row("  in requests", {p: fmt_count(wm[p]["webseed_requests"]) for p in cols})
            row("  mean range (206)", {p: fmt_kib_b(wm[p]["webseed_mean_range_bytes"]) for p in cols})
            if rec.get("seeders_alone"):
                sa = rec["seeders_alone"]
                row("the seeders alone", {cols[0]: fmt_s(sa["time_s"])}, f"   ({fmt_rate(sa['rate_Bps'])}: their caps)")
            if rec.get("links"):
                row("the web seed's share of bytes", {p: fmt_share(wm[p]["webseed_share"]) for p in cols if p != CURL})
        if bounded:
            b, sh = rec["bound"], rec["share_of_bound"]
            how = b["rule"] if "label" in b else f"best {OUR_CONNECTIONS} peers, each min(cap, 5 x 16 KiB / RTT)"
            row(b.get("label", "bound of our limits"), {OURS: fmt_s(b["time_s"])},
                f"   ({fmt_rate(b['rate_Bps'])}: {how})")
            row("share of bound: bound / time", {OURS: fmt_share(sh[OURS]), ARIA2: fmt_share(sh[ARIA2])})
            if "seed" in rec:
                row("our time / bound", {OURS: fmt_share(rec["ours_over_bound"])})
            if rec.get("share_of_given_bound") is not None:
                row("  of the seeders it was given", {OURS: fmt_share(rec["share_of_given_bound"])})
            if rec.get("churn"):
                g, gs = rec["bound_with_gap_s"], rec["share_of_gap_bound"]
                row("bound with the gap", {p: fmt_s(g.get(p)) for p in cols},
                    f"   (each run's gap; {rec['churn']['rule']})")
                row("share of it: bound / time", {p: fmt_share(gs.get(p)) for p in cols})
            ab = rec["all_links_bound"]
            if ab["label"] != b.get("label"):  # the leechers' bound is both
                row(ab["label"], {OURS: fmt_s(ab["time_s"])}, f"   ({fmt_rate(ab['rate_Bps'])}: {ab['rule']})")
            row("time / that bound", {p: fmt_share(rec["over_all_links"].get(p)) for p in cols})
        if fast_note:
            print(f"   --fast: {fast_note}")
        if any(ok[p] < runs_per_program for p in cols):
            print("   (medians of the successful runs only: "
                  + ", ".join(f"{ok[p]} of {COLUMN[p]}" for p in cols) + ")")
        shares = " share x all" if bounded else ""
        print(f"   {'run':>3}  {'program':<23} {'wall':>8} {'100 % at':>9} {'CPU':>8} {'peak RSS':>9} "
              f"{'load':>5}{shares}  result")
        for r in rec["runs"]:
            print(f"   {r['run']:>3}  {r['program']:<23} {fmt_s(r['wall_s']):>8} {fmt_s(r['done_s']):>9} "
                  f"{fmt_s(r['cpu_s']):>8} {fmt_mib(r['peak_rss_kib']):>9} {r['load1_at_start']:>5.2f}"
                  + (f" {fmt_share(r.get('share_of_bound')):>5} {fmt_share(r.get('over_all_links')):>5}"
                     if bounded else "") + f"  {r['status']}"
                  + (f"; seeders away {fmt_s(r['gap_s'])} from {fmt_s(r['killed_at_s'])} "
                     f"({r['killed_at_done']:.0%}), share of the bound "
                     f"with the gap {fmt_share(r.get('share_of_gap_bound'))}" if "gap_s" in r else "")
                  + (f"; web seed {fmt_mib_b(r['webseed_bytes'])} MiB" if "webseed_bytes" in r else ""))
    perf = rec.get("perf")
    if perf:
        print(f"   perf run of {perf.get('program', OURS)}: wall {fmt_s(perf['wall_s'])}, 100 % at {fmt_s(perf['done_s'])}, "
              f"event {perf['event'] or '?'}, {perf['status']}"
              + (f", data in {perf['data']}" if perf["data"] else ""))
        for line in perf["report_by_object"] + [""] + perf["report_top"]:
            print(f"   | {line}")
    sys.stdout.flush()


def random_summary(records):
    """Over the random swarms measured: per seed our median time to 100 %,
    aria2c's median wall time, the bound and our time / bound; the median of
    that ratio and the seed where it is worst (highest). With --fast also its
    time to 100 % over the bound of every link, its wall time and CPU over
    aria2c's, each with its median and worst seed. None if none ran."""
    seeds = []
    for r in records:
        if "seed" not in r:
            continue
        m = r.get("median", {})
        seeds.append({
            "seed": r["seed"], "case": r["name"], "seeders": len(r["links"]),
            "ours_done_s": m.get(OURS, {}).get("done_s"), "aria2c_wall_s": m.get(ARIA2, {}).get("wall_s"),
            "bound_s": r["bound"]["time_s"], "ours_over_bound": r.get("ours_over_bound"),
            "all_links_bound_s": r["all_links_bound"]["time_s"],
            "fast_done_s": m.get(OURS_FAST, {}).get("done_s"), "fast_wall_s": m.get(OURS_FAST, {}).get("wall_s"),
            "fast_over_all_links": r.get("over_all_links", {}).get(OURS_FAST),
            "fast_wall_over_aria2c_wall": r.get("wall_over_aria2c_wall", {}).get(OURS_FAST),
            "fast_cpu_over_aria2c_cpu": r.get("fast_cpu_over_aria2c_cpu")})
    if not seeds:
        return None
    out = {"seeds": seeds}
    for key, name in (("ours_over_bound", None), ("fast_over_all_links", "fast"),
                      ("fast_wall_over_aria2c_wall", "fast_wall"), ("fast_cpu_over_aria2c_cpu", "fast_cpu")):
        measured = [s for s in seeds if s[key] is not None]
        worst = max(measured, key=lambda s: s[key]) if measured else None
        stats = {"measured": len(measured),
                 "median": round(statistics.median(s[key] for s in measured), 3) if measured else None,
                 "worst": {"seed": worst["seed"], key: worst[key]} if worst else None}
        if name is None:
            # The keys of the default's summary, as before.
            out.update(measured=stats["measured"], median_ours_over_bound=stats["median"], worst=stats["worst"])
        else:
            out[name] = stats
    return out


def summary_line(rs):
    worst = rs["worst"]
    line = (f"over {rs['measured']} of {len(rs['seeds'])} random swarms: median of our time / bound "
            f"{fmt_share(rs['median_ours_over_bound'])}; worst seed "
            + (f"{worst['seed']} ({fmt_share(worst['ours_over_bound'])})" if worst else "-"))
    for name, what in (("fast", "--fast 100 % / bound of every link"), ("fast_wall", "--fast wall / aria2c wall"),
                       ("fast_cpu", "--fast CPU / aria2c CPU")):
        st = rs.get(name)
        if st and st["measured"]:
            w = st["worst"]
            line += (f"; {what}: median {fmt_share(st['median'])}, worst seed {w['seed']} "
                     f"({fmt_share(next(v for k, v in w.items() if k != 'seed'))})")
    return line


def print_random_summary(rs):
    fast = any(s["fast_done_s"] is not None for s in rs["seeds"])
    print()
    print("== random swarms: medians per seed")
    print(f"   {'seed':>4} {'seeders':>7} {'bound':>8} {OURS + ' 100 %':>22} {'aria2c wall':>11} "
          f"{'ours / bound':>12}"
          + (f" {'all links':>9} {'--fast 100 %':>12} {'x all links':>11} {'--fast wall':>11} "
             f"{'/ aria2c':>8} {'CPU / aria2c':>12}" if fast else ""))
    for s in rs["seeds"]:
        print(f"   {s['seed']:>4} {s['seeders']:>7} {fmt_s(s['bound_s']):>8} {fmt_s(s['ours_done_s']):>22} "
              f"{fmt_s(s['aria2c_wall_s']):>11} {fmt_share(s['ours_over_bound']):>12}"
              + (f" {fmt_s(s['all_links_bound_s']):>9} {fmt_s(s['fast_done_s']):>12} "
                 f"{fmt_share(s['fast_over_all_links']):>11} {fmt_s(s['fast_wall_s']):>11} "
                 f"{fmt_share(s['fast_wall_over_aria2c_wall']):>8} {fmt_share(s['fast_cpu_over_aria2c_cpu']):>12}"
                 if fast else ""))
    print(f"   {summary_line(rs)}")
    sys.stdout.flush()


# The whole-swarm mode's targets: (what, measured value, limit); only those
# whose cases ran are judged.
FAST_RSS_MIB = 96
# How a value meets its limit, and how that is said.
OPS = {"<=": (lambda v, l: v <= l, "at most"), "<": (lambda v, l: v < l, "below"),
       ">=": (lambda v, l: v >= l, "at least"), ">": (lambda v, l: v > l, "above")}


def targets(summary):
    recs = {r["name"]: r for r in summary["cases"]}
    out = []

    def judge(what, value, limit, below=False, unjudged=None, op=None):
        op = op or ("<" if below else "<=")
        met = None if value is None or unjudged else OPS[op][0](value, limit)
        out.append({"target": what, "value": value, "limit": limit, "op": op, "met": met, "unjudged": unjudged})

    rs = summary.get("random_summary")
    if rs and rs.get("fast", {}).get("measured"):
        judge("random swarms: --fast 100 % / bound of every link, median", rs["fast"]["median"], 1.15)
        judge("random swarms: --fast 100 % / bound of every link, worst seed",
              rs["fast"]["worst"]["fast_over_all_links"], 1.3)
    if rs and rs.get("fast_wall", {}).get("measured"):
        judge("random swarms: --fast wall / aria2c wall, median", rs["fast_wall"]["median"], 0.6)
        judge("random swarms: --fast wall / aria2c wall, worst seed (below 1)",
              rs["fast_wall"]["worst"]["fast_wall_over_aria2c_wall"], 1.0, below=True)
    if rs and rs.get("fast_cpu", {}).get("measured"):
        judge("random swarms: --fast CPU / aria2c CPU, median", rs["fast_cpu"]["median"], 1.0)
    for name in ("rtt20", "rtt50", "rtt100"):
        if name in recs and OURS_FAST in recs[name].get("programs", []):
            judge(f"{name}: --fast wall / aria2c wall", recs[name].get("wall_over_aria2c_wall", {}).get(OURS_FAST),
                  0.8)
    for name in ("mixed", "last"):
        if name in recs and OURS_FAST in recs[name].get("programs", []):
            # An uncapped seeder's link sets no rate: the bound then counts it at
            # FAST_PIPELINE blocks per round trip, more than any machine here carries.
            uncapped = sum(1 for l in recs[name]["links"] if not l["rate_Bps"])
            judge(f"{name}: --fast 100 % / bound of every link", recs[name].get("over_all_links", {}).get(OURS_FAST),
                  1.2, unjudged=f"{uncapped} uncapped seeders" if uncapped else None)
    if "leechers" in recs and OURS_FAST in recs["leechers"].get("programs", []):
        judge("leechers: --fast wall / aria2c wall", recs["leechers"].get("wall_over_aria2c_wall", {}).get(OURS_FAST), 0.9)
    for name in ("1g-1m", "1g-256k"):
        if name in recs and recs[name]["runs"]:
            if OURS_FAST in recs[name].get("programs", []):
                judge(f"{name}: --fast 100 % / default 100 %", recs[name]["fast_done_over_default_done"], 1.0)
            judge(f"{name}: default 100 % / aria2c wall", recs[name]["ratio_done_to_aria2c_wall"], 0.4)
    ws, wsp = recs.get("webseed"), recs.get("webseed_peers")
    if ws and ws["runs"] and OURS_FAST in ws["programs"]:
        judge("webseed: --fast speed / curl's (curl wall / --fast wall)", ws["speed_over_curl"][OURS_FAST], 0.9,
              op=">=")
        judge("webseed: --fast wall / aria2c wall", ws["wall_over_aria2c_wall"][OURS_FAST], 1.0)
    if wsp and wsp["runs"] and OURS_FAST in wsp["programs"]:
        judge("webseed_peers: --fast, the web seed's share of the bytes", wsp["webseed_median"][OURS_FAST]["webseed_share"],
              0.5, op=">")
        alone = ws["median"][OURS_FAST]["wall_s"] if ws else None
        judge("webseed_peers: --fast wall / webseed's --fast wall", ratio(wsp["median"][OURS_FAST]["wall_s"], alone),
              1.1, unjudged=None if ws else "webseed did not run")
    rss = [r["median"][OURS_FAST]["peak_rss_kib"] for r in summary["cases"]
           if r.get("links") and r["runs"] and r["median"][OURS_FAST]["peak_rss_kib"] is not None]
    if rss:
        judge("swarms behind the proxy: --fast peak RSS, MiB, highest median", round(max(rss) / 1024), FAST_RSS_MIB)
    return out


def print_targets(ts):
    print()
    print("== targets of --fast and the default (median of the runs; not timed tests)")
    for t in ts:
        verdict = {True: "met", False: "NOT met", None: "-"}[t["met"]]
        if t.get("unjudged"):
            verdict += f" (not judged: {t['unjudged']})"
        value = "-" if t["value"] is None else f"{t['value']:g}"
        print(f"   {t['target']:<66} {value:>7}  ({OPS[t['op']][1]} {t['limit']:g}) {verdict}")
    sys.stdout.flush()


def write_json(path, summary):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(summary, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def write_markdown(path, summary):
    """One table row per case, medians: for the README or a report."""
    rows = ["| case | data | seeders (tracker's order) | bound of our limits | our \"100 %\" | share of bound "
            "| aria2c wall | aria2c share | ratio | bound of every link | --fast \"100 %\" | --fast / that bound "
            "| --fast wall / aria2c wall | CPU: ours, --fast, aria2c | peak RSS: ours, --fast, aria2c "
            "| load at start |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    # The web-seed cases have a table of their own, below.
    swarms = [rec for rec in summary["cases"] if not rec.get("webseed")]
    if not swarms:
        rows = []
    for rec in swarms:
        m = rec.get("median", {})
        ours, theirs = m.get(OURS, {}), m.get(ARIA2, {})
        sh = rec.get("share_of_bound", {})
        loads = [r["load1_at_start"] for r in rec["runs"]]
        b = rec.get("bound")
        bound_cell = f"{fmt_s(b['time_s'])} ({fmt_rate(b['rate_Bps'])})" if b else "-"
        if b and "label" in b:
            bound_cell += f", {b['label'].removeprefix('bound of ')}"
        share = {p: fmt_share(sh.get(p)) if b else "-" for p in (OURS, ARIA2)}
        if rec.get("churn"):
            bound_cell += f"; with the gap {fmt_s(rec['bound_with_gap_s'][OURS])}"
            share = {p: f"{share[p]} (with the gap {fmt_share(rec['share_of_gap_bound'][p])})" for p in share}
        fast = m.get(OURS_FAST, {})
        ab = rec.get("all_links_bound")
        cells = [rec["name"], f"{rec['total_bytes'] / MIB:.0f} MiB, {rec['piece_bytes'] // 1024} KiB pieces",
                 seeders_cell(rec),
                 bound_cell, fmt_s(ours.get("done_s")), share[OURS], fmt_s(theirs.get("wall_s")), share[ARIA2],
                 f"{rec['ratio_done_to_aria2c_wall']:.2f}" if rec.get("ratio_done_to_aria2c_wall") else "-",
                 f"{fmt_s(ab['time_s'])} ({fmt_rate(ab['rate_Bps'])})" if ab else "-",
                 fmt_s(fast.get("done_s")), fmt_share(rec.get("over_all_links", {}).get(OURS_FAST)),
                 fmt_share(rec.get("wall_over_aria2c_wall", {}).get(OURS_FAST)),
                 ", ".join(fmt_s(m.get(p, {}).get("cpu_s")) for p in PROGRAMS),
                 ", ".join(fmt_mib(m.get(p, {}).get("peak_rss_kib")) for p in PROGRAMS),
                 f"{min(loads):.2f}-{max(loads):.2f}" if loads else "-"]
        rows.append("| " + " | ".join(cells) + " |")
    rs = summary.get("random_summary")
    if rs:
        rows += ["", "| seed | seeders | bound | our \"100 %\" | aria2c wall | our time / bound "
                 "| bound of every link | --fast \"100 %\" | --fast / that bound | --fast wall / aria2c wall "
                 "| --fast CPU / aria2c CPU |",
                 "|---|---|---|---|---|---|---|---|---|---|---|"]
        rows += [f"| {s['seed']} | {s['seeders']} | {fmt_s(s['bound_s'])} | {fmt_s(s['ours_done_s'])} | "
                 f"{fmt_s(s['aria2c_wall_s'])} | {fmt_share(s['ours_over_bound'])} | "
                 f"{fmt_s(s['all_links_bound_s'])} | {fmt_s(s['fast_done_s'])} | "
                 f"{fmt_share(s['fast_over_all_links'])} | {fmt_share(s['fast_wall_over_aria2c_wall'])} | "
                 f"{fmt_share(s['fast_cpu_over_aria2c_cpu'])} |" for s in rs["seeds"]]
        rows += ["", summary_line(rs)[0].upper() + summary_line(rs)[1:] + "."]
    rows += webseed_rows(summary)
    ts = summary.get("targets")
    if ts:
        rows += ["", "| target | measured | limit | met |", "|---|---|---|---|"]
        rows += [f"| {t['target']} | {'-' if t['value'] is None else t['value']} | {OPS[t['op']][1]} {t['limit']:g} | "
                 f"{'-, ' + t['unjudged'] if t.get('unjudged') else {True: 'yes', False: 'no', None: '-'}[t['met']]} |"
                 for t in ts]
    while rows and not rows[0]:
        rows.pop(0)
    with open(path, "w") as f:
        f.write("\n".join(rows) + "\n")


def webseed_rows(summary):
    """The web-seed cases' table (medians), if any ran."""
    recs = [r for r in summary["cases"] if r.get("webseed")]
    if not recs:
        return []
    progs = (OURS_FAST, CURL, ARIA2)
    rows = ["", "| case | data | sources | wall: --fast, curl, aria2c | --fast \"100 %\" "
            "| speed / curl's: --fast, aria2c | --fast wall / aria2c wall | MiB from the web seed: --fast, aria2c "
            "| its requests: --fast, aria2c | its share: --fast, aria2c | CPU: --fast, curl, aria2c "
            "| peak RSS: --fast, curl, aria2c |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for rec in recs:
        m, wm, ws = rec.get("median", {}), rec.get("webseed_median", {}), rec["webseed"]
        sources = f"web seed {ws['rtt_ms']:g} ms, {fmt_rate(ws['rate_Bps'])}"
        if rec.get("links"):
            sources += "; " + describe(rec["links"])
        both = (OURS_FAST, ARIA2)
        cells = [rec["name"], f"{rec['total_bytes'] / MIB:.0f} MiB, {rec['piece_bytes'] // 1024} KiB pieces", sources,
                 ", ".join(fmt_s(m.get(p, {}).get("wall_s")) for p in progs),
                 fmt_s(m.get(OURS_FAST, {}).get("done_s")),
                 ", ".join(fmt_share(rec.get("speed_over_curl", {}).get(p)) for p in both),
                 fmt_share(rec.get("wall_over_aria2c_wall", {}).get(OURS_FAST)),
                 ", ".join(fmt_mib_b(wm.get(p, {}).get("webseed_bytes")) for p in both),
                 ", ".join(fmt_count(wm.get(p, {}).get("webseed_requests")) for p in both),
                 ", ".join(fmt_share(wm.get(p, {}).get("webseed_share")) for p in both),
                 ", ".join(fmt_s(m.get(p, {}).get("cpu_s")) for p in progs),
                 ", ".join(fmt_mib(m.get(p, {}).get("peak_rss_kib")) for p in progs)]
        rows.append("| " + " | ".join(cells) + " |")
    return rows


def with_chokers(rec, seeders):
    """The seeders' description between the never-unchoking peers listed
    before and after them, if any, and before the leechers."""
    if rec.get("leechers"):
        seeders += f"; {rec['leechers']} leechers, no delay, empty at the start"
    chokers = rec["never_unchoking_peers"]
    if not chokers["before"] + chokers["after"]:
        return seeders
    return (f"{chokers['before']} never unchoking; {seeders}; {chokers['after']} never unchoking, "
            f"answering late")


def seeders_cell(rec):
    if not rec.get("links"):
        return "aria2c, transmission, libtorrent (no delay)"
    if "seed" in rec:
        # Every random seeder differs: their ranges say more than a list.
        rtts = [l["rtt_ms"] for l in rec["links"]]
        rates = [l["rate_Bps"] for l in rec["links"]]
        return f"{len(rtts)} x {min(rtts):g}-{max(rtts):g} ms, {fmt_rate(min(rates))} to {fmt_rate(max(rates))}"
    return with_chokers(rec, describe(rec["links"]))


def build_type(program):
    """The CMake build type of the tree the binary came from, when it says."""
    cache = os.path.join(os.path.dirname(program), "CMakeCache.txt")
    try:
        m = re.search(r"^CMAKE_BUILD_TYPE:STRING=(.*)$", open(cache).read(), re.M)
    except OSError:
        return None
    # Empty means the project's default.
    return (m.group(1) or "default (RelWithDebInfo)") if m else None


def knows_fast(program):
    """Whether the binary has the whole-swarm mode: its --help names --fast."""
    try:
        r = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return re.search(r"(^|[\s,])--fast(?![\w-])", r.stdout + r.stderr, re.M) is not None


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--downloader", default=os.path.join(REPO, "build", OURS),
                    help="our program (default build/torrent-download); a copy of it is run")
    ap.add_argument("--cases", nargs="+", metavar="NAME",
                    help=f"cases to run, from {' '.join(all_cases(1024))}, by spaces or commas; random stands "
                         f"for all the random* ones (default: {' '.join(DEFAULT_CASES)})")
    ap.add_argument("--fast-column", choices=("auto", "yes", "no"), default="auto",
                    help="also run our program with --fast in every case, between the default and aria2c: "
                         "auto (default) when its --help names --fast")
    ap.add_argument("--runs", type=int, default=3, help="runs of each program per case (default 3)")
    ap.add_argument("--size-mib", type=int, default=1024,
                    help="size of the 1g-* cases in MiB (4g-1m: four times it); for trials")
    ap.add_argument("--net-size-mib", type=int, default=256,
                    help="size of the rtt* and webseed* cases in MiB (mixed, last, churn, random* and leechers: "
                         "a quarter of it); for trials")
    ap.add_argument("--delay-proxy", default=os.path.join(REPO, "build", "bench", "delay_proxy"),
                    help="bench/delay_proxy.cpp built, for the rtt* and mixed cases "
                         "(default build/bench/delay_proxy); a copy of it is run")
    ap.add_argument("--timeout", type=float, default=1800, help="seconds one download may take")
    ap.add_argument("--perf", action="store_true",
                    help="one more run of our program per case under perf record, with the top of its profile")
    ap.add_argument("--perf-dir", help="keep perf data and full reports in this directory")
    ap.add_argument("--json", metavar="FILE", help="write the results as JSON to FILE")
    ap.add_argument("--markdown", metavar="FILE", help="write a table of the medians, one row per case, to FILE")
    ap.add_argument("--scratch", default=tempfile.gettempdir(),
                    help="where the work directories go (default: the temporary directory)")
    ap.add_argument("--keep", action="store_true", help="keep the work directories (not the outputs)")
    args = ap.parse_args()

    cases = all_cases(args.size_mib, args.net_size_mib)
    names = [n for arg in args.cases or DEFAULT_CASES for name in arg.split(",") if name
             for n in CASE_GROUPS.get(name, [name])]
    unknown = [n for n in names if n not in cases]
    if unknown:
        say(f"unknown case(s) {' '.join(unknown)}; there are {' '.join(cases)}")
        return 2
    if args.runs < 0 or args.runs == 0 and not args.perf:
        say("--runs must be at least 1 (or 0 with --perf)")
        return 2
    source = os.path.abspath(args.downloader)
    if not os.access(source, os.X_OK):
        say(f"no downloader at {source}")
        return 2
    if not os.access(TIME, os.X_OK):
        say(f"{TIME} is missing (Debian package 'time'): it gives the CPU and memory figures")
        return 2
    if not shutil.which("aria2c"):
        say("aria2c is missing")
        return 2
    webseeds = [n for n in names if cases[n].webseed]
    if webseeds and not shutil.which("curl"):
        say(f"curl is missing: {' '.join(webseeds)} need it")
        return 2
    if webseeds and not (os.access("/usr/sbin/nginx", os.X_OK) or shutil.which("nginx")):
        say(f"nginx is missing (Debian package nginx): {' '.join(webseeds)} serve their web seed with it")
        return 2
    proxy_source = os.path.abspath(args.delay_proxy)
    if any(cases[n].links or cases[n].webseed for n in names) and not os.access(proxy_source, os.X_OK):
        say(f"no delay_proxy at {proxy_source}: build it (cmake --build BUILD --target delay_proxy) "
            f"and name it with --delay-proxy")
        return 2
    scratch_parent = os.path.abspath(args.scratch)
    # Cases run one after the other, each removing its swarm, so the largest one decides.
    free = free_bytes(scratch_parent)
    short = [c for c in (cases[n] for n in names) if c.disk_needed() > free]
    if short:
        for c in short:
            say(f"{c.name} needs {c.disk_needed() / GIB:.1f} GiB free in {scratch_parent} "
                f"(data, one output and a margin); there are {free / GIB:.1f} GiB")
        say("not enough disk space: free some, choose another --scratch, or leave those cases out")
        return 2
    supported = knows_fast(source)
    if args.fast_column == "yes" and not supported:
        say(f"{source} has no --fast (its --help does not name it): no --fast column")
        return 2
    args.fast = args.fast_column == "yes" or args.fast_column == "auto" and supported
    fast_note = None if args.fast else (
        "n/a: not asked for (--fast-column no)" if args.fast_column == "no" else "n/a: the binary has no --fast")
    perf_argv = None
    if args.perf:
        perf_argv, err = perf_command()
        if not perf_argv:
            say(f"perf record does not work here: {err}")
            return 2
        if args.perf_dir:
            os.makedirs(args.perf_dir, exist_ok=True)
            args.perf_dir = os.path.abspath(args.perf_dir)

    # Others may rebuild build/ meanwhile: every run uses the same bytes.
    bin_dir = tempfile.mkdtemp(prefix="compare-aria2-bin-")
    command = os.path.join(bin_dir, OURS)
    shutil.copy2(source, command)
    if os.access(proxy_source, os.X_OK):
        args.delay_proxy = os.path.join(bin_dir, "delay_proxy")
        shutil.copy2(proxy_source, args.delay_proxy)
    aria2_version = subprocess.run(["aria2c", "--version"], capture_output=True,
                                   text=True).stdout.splitlines()[:1]
    summary = {
        "started": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "downloader": {"path": source, "sha256": sha256(command), "build_type": build_type(source)},
        "aria2c": aria2_version[0] if aria2_version else None,
        "cpus": os.cpu_count(), "runs_per_program": args.runs, "size_mib": args.size_mib,
        "net_size_mib": args.net_size_mib, "fast_column": args.fast, "cases": [],
    }
    say(f"{OURS}: copy of {source} (sha256 {summary['downloader']['sha256'][:16]}...), "
        f"build type {summary['downloader']['build_type'] or 'unknown'}; cases {' '.join(names)}, "
        f"{args.runs} run(s) of each program; --fast column: {'yes' if args.fast else fast_note}")
    try:
        for name in names:
            run = run_webseed_case if cases[name].webseed else run_case
            rec = run(cases[name], command, args, perf_argv, scratch_parent)
            summary["cases"].append(rec)
            print_case(rec, args.runs, fast_note)
            if "seed" in rec:
                summary["random_summary"] = random_summary(summary["cases"])
            summary["targets"] = targets(summary)
            if args.json:
                write_json(args.json, summary)
            if args.markdown:
                write_markdown(args.markdown, summary)
    except KeyboardInterrupt:
        say("interrupted; everything started was stopped")
        return 130
    finally:
        shutil.rmtree(bin_dir, ignore_errors=True)
    if summary.get("random_summary"):
        print_random_summary(summary["random_summary"])
    if summary.get("targets"):
        print_targets(summary["targets"])
    if args.json:
        say(f"results written to {args.json}")
    failed = any(c.get("error") or any(r["status"] != "ok" for r in c["runs"])
                 or c.get("perf", {}).get("status", "ok") != "ok" for c in summary["cases"])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

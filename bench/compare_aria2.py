#!/usr/bin/python3
"""Times torrent-download against aria2c on the same local swarm: the same
torrent, the same tracker and the same three seeders (aria2c, transmission-cli,
libtorrent) on 127.0.0.1, one download after the other in one run. Prints the
wall time of each and its peak resident memory (from /usr/bin/time -v, when it
is installed). Run by bench/compare_aria2.sh."""

import argparse
import os
import re
import shutil
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from swarm import Downloader, HarnessError, Swarm  # noqa: E402
from demo import MNIST_FILES  # noqa: E402

TIME = "/usr/bin/time"
MIB = 1024 * 1024


def say(msg):
    print(f"[compare] {msg}", flush=True)


def peak_rss_kib(path):
    try:
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(path).read())
    except OSError:
        return None
    return int(m.group(1)) if m else None


def timed(sw, command, label, timeout):
    prefix = []
    rss_file = os.path.join(sw.root, f"time-{label}.txt")
    if os.access(TIME, os.X_OK):
        prefix = [TIME, "-v", "-o", rss_file]
    result = sw.download(Downloader(command, prefix=prefix), timeout, work_name=f"client-{label}")
    status = "ok"
    try:
        result.expect_complete()
    except HarnessError as e:
        status = "FAILED: " + str(e).splitlines()[0]
    # The next download needs the disk space more than this one's files.
    shutil.rmtree(result.out_dir, ignore_errors=True)
    return result.elapsed, result.done_at, peak_rss_kib(rss_file), status


def one_set(name, files, folder, piece_kib, program, timeout, keep):
    rows = []
    with Swarm(keep=keep, log=say) as sw:
        say(f"{name}: making data")
        sw.make_data(files, folder=folder)
        sw.make_torrent(piece_length=piece_kib * 1024)
        sw.start_tracker()
        sw.start_aria2_seeder()
        sw.start_transmission_seeder()
        sw.start_lt_seeder()
        sw.wait_announced(3, timeout=300)  # transmission first checks a large set
        for label, command in (("torrent-download", program), ("aria2c", shutil.which("aria2c"))):
            elapsed, done_at, rss, status = timed(sw, command, label, timeout)
            rows.append((name, piece_kib, label, elapsed, done_at, rss, status))
            say(f"{name}, {piece_kib} KiB pieces, {label}: {elapsed:.1f}s, {status}")
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--downloader", default=os.path.join(REPO, "build", "torrent-download"))
    ap.add_argument("--size-mib", type=int, default=1024, help="size of the large set")
    ap.add_argument("--piece-kib", type=int, nargs="+", default=[1024, 256],
                    help="piece sizes of the large set, one run each")
    ap.add_argument("--timeout", type=float, default=1800, help="seconds one download may take")
    ap.add_argument("--no-demo-set", action="store_true", help="skip the MNIST-shaped set")
    ap.add_argument("--keep", action="store_true", help="keep the work directories")
    args = ap.parse_args()
    program = os.path.abspath(args.downloader)
    if not os.access(program, os.X_OK):
        say(f"no downloader at {program}")
        return 2
    if not os.access(TIME, os.X_OK):
        say(f"{TIME} is missing (Debian package 'time'): no peak memory figures")

    rows = []
    try:
        if not args.no_demo_set:
            rows += one_set("MNIST-shaped set", MNIST_FILES, "mnist", 256, program, args.timeout,
                            args.keep)
        for piece_kib in args.piece_kib:
            rows += one_set(f"{args.size_mib} MiB file", [("large.bin", args.size_mib * MIB)], None,
                            piece_kib, program, args.timeout, args.keep)
    except KeyboardInterrupt:
        say("interrupted; everything started was stopped")
        return 130

    print()
    # wall time: start to exit. 100% at: start to the output line that first
    # reports every piece (torrent-download notices completion on its next
    # 5-second tick and only then exits).
    print(f"{'data set':<20} {'pieces':>8} {'downloader':<17} {'wall time':>10} {'100% at':>9} "
          f"{'peak RSS':>10}  result")
    for name, piece_kib, label, elapsed, done_at, rss, status in rows:
        rss_text = f"{rss / 1024:.0f} MiB" if rss else "-"
        done_text = f"{done_at:.1f}s" if done_at is not None else "-"
        print(f"{name:<20} {str(piece_kib) + ' KiB':>8} {label:<17} {elapsed:>9.1f}s {done_text:>9} "
              f"{rss_text:>10}  {status}")
    return 0 if all(r[-1] == "ok" for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A run stopped half-way, then continued: how many pieces the second run
fetches against how many were missing, and what was in flight at the stop.

    /usr/bin/python3 bench/continue_bench.py [--downloader PATH] [--mib 256] [--runs 3]

A local swarm (opentracker, an aria2c and a libtorrent seeder, each capped so
that the run lasts long enough to stop it) serves random data in 1 MiB
pieces. Each run: the program downloads until half the pieces are verified,
gets SIGTERM, and is run again with --continue in the same directory. Per run
it prints the pieces verified before the stop, the pieces the check found on
disk, the pieces the second run fetched, and the check's own time."""

import argparse
import os
import re
import signal
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from swarm import Downloader, Swarm  # noqa: E402

MIB = 1024 * 1024
_COMPLETED = re.compile(r"^Piece (\d+) completed!")
_FOUND = re.compile(r"^✅ Found (\d+) of (\d+) pieces on disk$")


def pieces(result):
    return {int(m.group(1)) for m in map(_COMPLETED.match, result.lines) if m}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--downloader", default=os.path.join(REPO, "build", "torrent-download"))
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seeder-kib", type=int, default=16 * 1024, help="each seeder's upload cap, KiB/s")
    args = ap.parse_args()
    dl = Downloader(os.path.abspath(args.downloader))
    rows = []
    with Swarm(log=lambda m: None) as sw:
        sw.make_data([("data.bin", args.mib * MIB)])
        sw.make_torrent(piece_length=MIB)
        sw.start_tracker()
        sw.start_aria2_seeder(upload_limit_kib=args.seeder_kib)
        sw.start_lt_seeder(upload_limit_kib=args.seeder_kib)
        sw.wait_announced(2)
        n = sw.torrent.num_pieces
        for run in range(args.runs):
            work = f"run{run}"
            stopped = sw.download(dl, 600, work_name=work, signal_at=(0.5, signal.SIGTERM))
            verified = pieces(stopped)
            began = time.monotonic()
            marks = {}

            def on_line(line):
                if "STEP 4" in line and "step4" not in marks:
                    marks["step4"] = time.monotonic()

            cont = sw.download(dl, 600, work_name=work, args=["--continue", "mnist.torrent", "{out}"],
                               on_line=on_line)
            cont.expect_complete()
            found = next(int(m.group(1)) for m in map(_FOUND.match, cont.lines) if m)
            fetched = pieces(cont)
            rows.append((len(verified), found, n - found, len(fetched), marks.get("step4", began) - began))
            print(f"run {run + 1}: verified before the stop {len(verified)}, found on disk {found}, "
                  f"missing {n - found}, fetched {len(fetched)} of {n}, "
                  f"in flight at the stop (found - verified) {found - len(verified)}, "
                  f"start to STEP 4 (the check) {rows[-1][4]:.2f}s", flush=True)
    bad = [r for r in rows if r[3] != r[2]]
    print(f"{len(rows)} runs; fetched exactly the missing pieces in {len(rows) - len(bad)} of them")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

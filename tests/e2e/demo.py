#!/usr/bin/python3
"""One download on a local swarm, shown as it happens: sample data shaped like
the MNIST files, its mnist.torrent, opentracker and three seeders (aria2c,
transmission-cli, libtorrent) on 127.0.0.1, then the downloader in a directory
holding mnist.torrent. Checks the files byte for byte and prints the wall time.
Run by scripts/demo.sh."""

import argparse
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from swarm import Downloader, HarnessError, Swarm  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MNIST_FILES = [
    ("train-images-idx3-ubyte.gz", 9912422),
    ("train-labels-idx1-ubyte.gz", 28881),
    ("t10k-images-idx3-ubyte.gz", 1648877),
    ("t10k-labels-idx1-ubyte.gz", 4542),
]


def say(msg):
    print(f"[demo] {msg}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--downloader", default=os.path.join(REPO, "build", "torrent-download"))
    ap.add_argument("--piece-kib", type=int, default=256)
    ap.add_argument("--timeout", type=float, default=600, help="seconds the download may take")
    ap.add_argument("--keep", action="store_true", help="keep the work directory afterwards")
    args = ap.parse_args()
    if not os.access(args.downloader, os.X_OK):
        say(f"no downloader at {args.downloader}")
        return 2

    try:
        with Swarm(keep=args.keep, log=say) as sw:
            say(f"work directory: {sw.root}")
            sw.make_data(MNIST_FILES, folder="mnist")
            sw.make_torrent(piece_length=args.piece_kib * 1024)
            sw.start_tracker()
            sw.start_aria2_seeder()
            sw.start_transmission_seeder()
            sw.start_lt_seeder()
            sw.wait_announced(3)
            say("swarm ready; the downloader's own output follows")
            print(flush=True)
            result = sw.download(Downloader(os.path.abspath(args.downloader)), args.timeout, echo=True)
            print(flush=True)
            result.expect_complete()
            say(f"all {len(sw.torrent.files)} files are byte-identical to the source "
                f"({sw.torrent.total_length} bytes)")
            say(f"download wall time: {result.elapsed:.1f}s (exit status {result.rc})")
            if args.keep:
                say(f"downloaded files are in {result.out_dir}")
    except HarnessError as e:
        say(f"FAILED: {e}")
        return 1
    except KeyboardInterrupt:
        say("interrupted; everything started was stopped")
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())

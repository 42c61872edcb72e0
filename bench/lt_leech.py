"""Downloads one torrent with libtorrent from empty, then keeps seeding it,
until SIGTERM or SIGINT: a leecher of a bench swarm, uploading to whoever
connects while it downloads.

Only the torrent's own tracker is used: no DHT, no local service discovery,
no peer exchange, no uTP. Every peer that asks is unchoked and nothing caps
the upload, so that the leechers trade with each other and with the
downloader measured as freely as they can. Prints "progress P" (0 to 1)
once a second. Run with /usr/bin/python3.
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))

import libtorrent as lt  # noqa: E402

from lt_seed import add_torrent, local_session, run_until_signalled  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--torrent", required=True)
    ap.add_argument("--save-path", required=True, help="an empty directory for the content")
    ap.add_argument("--port", type=int, required=True)
    args = ap.parse_args()

    # The default of 8 unchoke slots would choke some of a larger local swarm.
    ses = local_session(args.port, upload_rate_limit=0, download_rate_limit=0, unchoke_slots_limit=-1)
    ti = lt.torrent_info(args.torrent)
    handle = add_torrent(ses, ti, args.save_path)
    print(f"leeching {ti.name()} on 127.0.0.1:{args.port}", flush=True)

    def report():
        s = handle.status()
        print(f"progress {s.progress:.4f} peers {s.num_peers} up {s.upload_rate} down {s.download_rate}",
              flush=True)

    run_until_signalled(ses, report)
    del ses
    return 0


if __name__ == "__main__":
    sys.exit(main())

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
import signal
import sys
import threading

import libtorrent as lt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--torrent", required=True)
    ap.add_argument("--save-path", required=True, help="an empty directory for the content")
    ap.add_argument("--port", type=int, required=True)
    args = ap.parse_args()

    settings = {
        "listen_interfaces": f"127.0.0.1:{args.port}",
        "outgoing_interfaces": "127.0.0.1",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "upload_rate_limit": 0,
        "download_rate_limit": 0,
        # The default of 8 slots would choke some of a larger local swarm.
        "unchoke_slots_limit": -1,
        # Every peer here shares 127.0.0.1.
        "allow_multiple_connections_per_ip": True,
        "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.status_notification,
    }
    # flags=0: none of the default plugins, so no peer exchange.
    ses = lt.session(settings, flags=0)
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(args.torrent)
    params.save_path = args.save_path
    params.flags = lt.torrent_flags.disable_dht | lt.torrent_flags.disable_lsd | lt.torrent_flags.disable_pex
    handle = ses.add_torrent(params)
    print(f"leeching {params.ti.name()} on 127.0.0.1:{args.port}", flush=True)

    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    while not done.wait(1.0):
        for a in ses.pop_alerts():
            if a.category() & lt.alert.category_t.error_notification:
                print(f"alert: {a.message()}", flush=True)
        s = handle.status()
        print(f"progress {s.progress:.4f} peers {s.num_peers} up {s.upload_rate} down {s.download_rate}",
              flush=True)
    del ses
    return 0


if __name__ == "__main__":
    sys.exit(main())

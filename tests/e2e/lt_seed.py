"""Seeds one torrent with libtorrent until SIGTERM or SIGINT.

Only the torrent's own tracker is used: no DHT, no local service discovery,
no peer exchange, no UPnP or NAT-PMP. Run with /usr/bin/python3.
"""

import argparse
import signal
import sys
import threading

import libtorrent as lt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--torrent", required=True)
    ap.add_argument("--save-path", required=True, help="directory holding the torrent's content")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--upload-limit", type=int, default=0, help="bytes per second, 0 = none")
    ap.add_argument("--no-announce", action="store_true",
                    help="tell no tracker, and so learn of no peer: only incoming connections")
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
        "upload_rate_limit": args.upload_limit,
        # Every peer here shares 127.0.0.1.
        "allow_multiple_connections_per_ip": True,
        "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.status_notification,
    }
    if args.upload_limit:
        # Local peers bypass rate limits by default; the limit must hold here.
        settings["ignore_limits_on_local_network"] = False
    # flags=0: none of the default plugins, so no peer exchange.
    ses = lt.session(settings, flags=0)
    ti = lt.torrent_info(args.torrent)
    if args.no_announce:
        # Without its trackers; the info hash stays, as it covers only the info dictionary.
        with open(args.torrent, "rb") as f:
            meta = lt.bdecode(f.read())
        meta.pop(b"announce", None)
        meta.pop(b"announce-list", None)
        ti = lt.torrent_info(meta)
    params = lt.add_torrent_params()
    params.ti = ti
    params.save_path = args.save_path
    params.flags = (lt.torrent_flags.seed_mode | lt.torrent_flags.disable_dht
                    | lt.torrent_flags.disable_lsd | lt.torrent_flags.disable_pex)
    ses.add_torrent(params)
    print(f"seeding {ti.name()} on 127.0.0.1:{args.port}", flush=True)

    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    while not done.wait(1.0):
        for a in ses.pop_alerts():
            if a.category() & lt.alert.category_t.error_notification:
                print(f"alert: {a.message()}", flush=True)
    del ses
    return 0


if __name__ == "__main__":
    sys.exit(main())

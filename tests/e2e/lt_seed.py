"""Seeds one torrent with libtorrent until SIGTERM or SIGINT.

Only the torrent's own tracker is used: no DHT, no local service discovery,
no peer exchange, no UPnP or NAT-PMP. Run with /usr/bin/python3.

bench/lt_leech.py builds its leecher from the same session and loop.
"""

import argparse
import signal
import sys
import threading

import libtorrent as lt


def local_session(port, **settings):
    """A session on 127.0.0.1:port that learns of peers from trackers alone,
    with `settings` over the defaults."""
    base = {
        "listen_interfaces": f"127.0.0.1:{port}",
        "outgoing_interfaces": "127.0.0.1",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        # Every peer here shares 127.0.0.1.
        "allow_multiple_connections_per_ip": True,
        "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.status_notification,
    }
    base.update(settings)
    # flags=0: none of the default plugins, so no peer exchange.
    return lt.session(base, flags=0)


def add_torrent(ses, ti, save_path, flags=0):
    """ti on ses, kept from DHT, local discovery and peer exchange."""
    params = lt.add_torrent_params()
    params.ti = ti
    params.save_path = save_path
    params.flags = flags | lt.torrent_flags.disable_dht | lt.torrent_flags.disable_lsd | lt.torrent_flags.disable_pex
    return ses.add_torrent(params)


def run_until_signalled(ses, each_second=None):
    """Until SIGTERM or SIGINT: prints the error alerts, and calls
    each_second once a second."""
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    while not done.wait(1.0):
        for a in ses.pop_alerts():
            if a.category() & lt.alert.category_t.error_notification:
                print(f"alert: {a.message()}", flush=True)
        if each_second:
            each_second()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--torrent", required=True)
    ap.add_argument("--save-path", required=True, help="directory holding the torrent's content")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--upload-limit", type=int, default=0, help="bytes per second, 0 = none")
    ap.add_argument("--no-announce", action="store_true",
                    help="tell no tracker, and so learn of no peer: only incoming connections")
    args = ap.parse_args()

    settings = {"upload_rate_limit": args.upload_limit}
    if args.upload_limit:
        # Local peers bypass rate limits by default; the limit must hold here.
        settings["ignore_limits_on_local_network"] = False
    ses = local_session(args.port, **settings)
    ti = lt.torrent_info(args.torrent)
    if args.no_announce:
        # Without its trackers; the info hash stays, as it covers only the info dictionary.
        with open(args.torrent, "rb") as f:
            meta = lt.bdecode(f.read())
        meta.pop(b"announce", None)
        meta.pop(b"announce-list", None)
        ti = lt.torrent_info(meta)
    add_torrent(ses, ti, args.save_path, lt.torrent_flags.seed_mode)
    print(f"seeding {ti.name()} on 127.0.0.1:{args.port}", flush=True)
    run_until_signalled(ses)
    del ses
    return 0


if __name__ == "__main__":
    sys.exit(main())

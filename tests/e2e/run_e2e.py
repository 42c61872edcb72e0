#!/usr/bin/python3
"""End-to-end cases: the downloader against opentracker and real or scripted
seeders on 127.0.0.1. Each case must end with exit status 0 and every file
byte-identical to its source.

    /usr/bin/python3 tests/e2e/run_e2e.py [--downloader PATH] [CASE ...]

PATH defaults to build/torrent-download; aria2c works as a stand-in. With no
CASE every case runs; --list names them.
"""

import argparse
import os
import signal
import sys
import time
import traceback

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from swarm import Downloader, HarnessError, Swarm, expect_connected  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KIB, MIB = 1024, 1024 * 1024
CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def download_from_all(dl, sw, timeout, **kwargs):
    """Downloads; the result must be complete, and the program must have
    connected to every real seeder."""
    result = sw.download(dl, timeout, **kwargs)
    result.expect_complete()
    expect_connected(result, dl, [port for _, _, port in sw.seeders])
    return result


def expect_fault(peer):
    if not peer.fault_fired.is_set():
        raise HarnessError(f"scripted peer {peer.name} was never asked for a block, so its "
                           f"fault never happened and the case proved nothing")


# ---------------------------------------------------------------- real seeders

@case
def single_file_small_pieces(dl, sw):
    """16 KiB pieces, the last of them one byte; aria2c and transmission seed."""
    sw.make_data([("sample.bin", 12 * 16 * KIB + 1)])
    sw.make_torrent(piece_length=16 * KIB)
    sw.start_tracker()
    sw.start_aria2_seeder()
    sw.start_transmission_seeder()
    sw.wait_announced(2)
    download_from_all(dl, sw, timeout=120)


@case
def multi_file_three_seeders(dl, sw):
    """Files in a folder and a sub-folder, one of them a single byte, 1 MiB
    pieces with a last piece of one byte; aria2c, transmission and libtorrent."""
    sw.make_data([("a.bin", 2_000_000), ("sub/b.bin", 1), ("c.bin", 4 * MIB + 1 - 2_000_001)],
                 folder="sample")
    sw.make_torrent(piece_length=MIB)
    sw.start_tracker()
    sw.start_aria2_seeder()
    sw.start_transmission_seeder()
    sw.start_lt_seeder()
    sw.wait_announced(3)
    download_from_all(dl, sw, timeout=120)


@case
def single_file_large_pieces(dl, sw):
    """4 MiB pieces, the last one short; libtorrent and aria2c seed."""
    sw.make_data([("large.bin", 10 * MIB + 12345)])
    sw.make_torrent(piece_length=4 * MIB)
    sw.start_tracker()
    sw.start_lt_seeder()
    sw.start_aria2_seeder()
    sw.wait_announced(2)
    download_from_all(dl, sw, timeout=120)


@case
def seeder_killed(dl, sw):
    """A seeder dies (SIGKILL) mid-download; the other still has everything.
    Both are rate-limited so that the download is still running when it dies."""
    sw.make_data([("sample.bin", 4 * MIB)])
    sw.make_torrent(piece_length=256 * KIB)
    sw.start_tracker()
    victim = sw.start_aria2_seeder(upload_limit_kib=256)
    sw.start_transmission_seeder(upload_limit_kib=256)
    sw.wait_announced(2)
    killed_at = []

    def on_line(line):
        done = dl.progress(line)
        if done is not None and not killed_at and 0.2 <= done < 1:
            victim.kill()
            killed_at.append(done)
            sw.log(f"killed the aria2c seeder at {done:.0%}")

    download_from_all(dl, sw, timeout=150, on_line=on_line)
    if not killed_at:
        raise HarnessError("the download ended before the seeder could be killed mid-way")


@case
def info_hash_with_space_byte(dl, sw):
    """The info hash holds the byte 0x20, which the announce must send as %20:
    opentracker takes a '+' literally. aria2c seeds."""
    sw.make_data([("sample.bin", 100_000)], seed=20)  # seed 20: found by search, checked below
    sw.make_torrent(piece_length=32 * KIB)
    if b" " not in sw.torrent.info_hash:
        raise HarnessError("the sample data no longer gives an info hash with a 0x20 byte")
    sw.start_tracker()
    sw.start_aria2_seeder()
    sw.wait_announced(1)
    download_from_all(dl, sw, timeout=90)


# ---------------------------------------------------------------- scripted faults

# The good peer of a fault case is capped so that even a fast downloader
# turns to the faulty one before the good one has sent everything.
GOOD_PEER_KIB = 1024


def _fault_swarm(sw, size=2 * MIB, piece_length=256 * KIB):
    sw.make_data([("sample.bin", size)])
    sw.make_torrent(piece_length=piece_length)
    sw.start_tracker()


@case
def fault_disconnect_mid_piece(dl, sw):
    """A peer closes the connection in the middle of a piece; a scripted good
    peer has everything."""
    _fault_swarm(sw)
    bad = sw.start_peer(fault="disconnect")
    sw.start_peer(rate_kib=GOOD_PEER_KIB)
    download_from_all(dl, sw, timeout=150)
    expect_fault(bad)


@case
def fault_choke_mid_piece(dl, sw):
    """A peer chokes in the middle of a piece and never unchokes again; aria2c
    has everything."""
    _fault_swarm(sw)
    bad = sw.start_peer(fault="choke")
    sw.start_aria2_seeder(upload_limit_kib=GOOD_PEER_KIB)
    sw.wait_announced(2)
    download_from_all(dl, sw, timeout=150)
    expect_fault(bad)


@case
def fault_silent_peer(dl, sw):
    """A peer unchokes but never answers a request; a scripted good peer has
    everything. Its blocks must be fetched elsewhere once the requests time out."""
    _fault_swarm(sw)
    bad = sw.start_peer(fault="silent")
    sw.start_peer(rate_kib=GOOD_PEER_KIB)
    download_from_all(dl, sw, timeout=180)
    expect_fault(bad)


@case
def fault_late_bitfield(dl, sw):
    """The only peer with the data sends its bitfield seconds after the
    handshake and unchokes only a peer that is interested after seeing it."""
    _fault_swarm(sw, size=MIB)
    late = sw.start_peer(bitfield_delay=4.0)
    download_from_all(dl, sw, timeout=120)
    if late.interested_after_bitfield == 0:
        raise HarnessError("completed without an interested message after the late bitfield?")


@case
def fault_same_id_prefix(dl, sw):
    """Two peers whose ids share the first 8 bytes, each with half of the
    pieces: both must be used."""
    _fault_swarm(sw)
    n = sw.torrent.num_pieces
    prefix = b"-SAME01-"
    first = sw.start_peer(peer_id=prefix + b"aaaaaaaaaaaa", have=range(n // 2), name="same-a")
    second = sw.start_peer(peer_id=prefix + b"bbbbbbbbbbbb", have=range(n // 2, n), name="same-b")
    download_from_all(dl, sw, timeout=150)
    for peer in (first, second):
        if peer.blocks_sent == 0:
            raise HarnessError(f"{peer.name} sent nothing, yet the download completed?")


@case
def fault_corrupt_block(dl, sw):
    """A peer sends one corrupt block: the piece fails verification and is
    downloaded again. A scripted good peer has everything too."""
    _fault_swarm(sw)
    bad = sw.start_peer(fault="corrupt")
    sw.start_peer(rate_kib=GOOD_PEER_KIB)
    result = download_from_all(dl, sw, timeout=150)
    expect_fault(bad)
    if dl.kind == "program" and not result.has_line(r"^Piece \d+ failed validation, retrying\.\.\.$"):
        raise HarnessError("no \"Piece %d failed validation, retrying...\" line for the corrupt piece")


# ---------------------------------------------------------------- runner

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--downloader", default=os.path.join(REPO, "build", "torrent-download"),
                    help="the program under test, or aria2c as a stand-in")
    ap.add_argument("--scratch", help="parent directory for the cases' work (default: a temporary one)")
    ap.add_argument("--keep", action="store_true", help="keep the work of passing cases too")
    ap.add_argument("--list", action="store_true", help="list the cases and exit")
    ap.add_argument("--names", action="store_true", help=argparse.SUPPRESS)  # for CMake
    ap.add_argument("cases", nargs="*")
    args = ap.parse_args()

    if args.names:
        print("\n".join(CASES))
        return 0
    if args.list:
        for name, fn in CASES.items():
            print(f"{name:28} {fn.__doc__.split(chr(10))[0]}")
        return 0
    unknown = [c for c in args.cases if c not in CASES]
    if unknown:
        print(f"unknown case(s): {', '.join(unknown)}; see --list", file=sys.stderr)
        return 2
    command = args.downloader
    if os.path.sep not in command:
        import shutil
        command = shutil.which(command) or command
    if not os.access(command, os.X_OK):
        print(f"downloader not found or not executable: {command}", file=sys.stderr)
        return 2
    dl = Downloader(os.path.abspath(command))

    # SIGTERM (ctest, CI) unwinds like Ctrl+C, so every Swarm stops what it started.
    def on_term(signum, frame):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, on_term)

    failed = []
    for name in args.cases or list(CASES):
        scratch = None
        if args.scratch:
            os.makedirs(args.scratch, exist_ok=True)
            scratch = os.path.join(args.scratch, f"{name}-{os.getpid()}-{int(time.time())}")
        print(f"=== {name}", flush=True)
        start = time.monotonic()
        try:
            with Swarm(scratch=scratch, keep=args.keep) as sw:
                CASES[name](dl, sw)
            print(f"--- PASS {name} ({time.monotonic() - start:.1f}s)", flush=True)
        except HarnessError as e:
            print(f"--- FAIL {name} ({time.monotonic() - start:.1f}s): {e}", flush=True)
            failed.append(name)
        except Exception:
            traceback.print_exc()
            print(f"--- FAIL {name} ({time.monotonic() - start:.1f}s): harness error above", flush=True)
            failed.append(name)
        except KeyboardInterrupt:
            print(f"--- INTERRUPTED {name}", flush=True)
            return 130
    if failed:
        print(f"failed: {' '.join(failed)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

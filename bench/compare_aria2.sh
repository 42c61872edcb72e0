#!/usr/bin/env bash
# Throughput and memory of torrent-download against aria2c on one local swarm
# per case (the same torrent, tracker and seeders), the two taking turns, three
# runs each by default; prints medians, the ratio of our time to 100 % to
# aria2c's wall time, and every run. Cases: mnist, 1g-1m, 1g-256k (default)
# and 4g-1m (peak memory; about 8.5 GiB of free disk); rtt20, rtt50, rtt100,
# mixed, last (fast seeders listed after 17 slow ones), churn (fast seeders
# leave mid-run and come back) and lone (one slow seeder among peers that
# never unchoke) put libtorrent seeders behind bench/delay_proxy (a round
# trip and rate caps) and add the bound of our limits (needs --delay-proxy);
# so do random1 .. random10 (random: all ten), seeded random swarms of 6 to
# 20 seeders, summed up over the seeds at the end (median and worst of our
# time / bound); leechers has six libtorrent leechers that start empty with
# each run and one far, capped seeder, whose cap is the bound. A binary whose
# --help names --fast also runs with it, in a column of its own, against the
# bound of every seeder's link; targets stands for the cases it is judged on.
# webseed (one web seed, nginx behind the proxy, no peer; curl, and curl with
# its file flushed, beside --fast and aria2c) and webseed_peers (the same and two slow seeders) give the
# torrent a url-list (need nginx and curl, and --delay-proxy).
# Examples:
#   bench/compare_aria2.sh --json results.json
#   bench/compare_aria2.sh --cases 4g-1m
#   bench/compare_aria2.sh --cases 1g-256k --runs 0 --perf   # profile only
#   bench/compare_aria2.sh --size-mib 64 --runs 1            # quick trial
#   bench/compare_aria2.sh --cases rtt20 rtt50 rtt100 mixed \
#       --delay-proxy build-bench/bench/delay_proxy --markdown table.md
#   bench/compare_aria2.sh --cases last churn lone --delay-proxy build-bench/bench/delay_proxy
#   bench/compare_aria2.sh --cases random leechers --delay-proxy build-bench/bench/delay_proxy
#   bench/compare_aria2.sh --cases targets --delay-proxy build-bench/bench/delay_proxy --markdown fast.md
#   bench/compare_aria2.sh --cases webseed,webseed_peers --delay-proxy build-bench/bench/delay_proxy
# Needs build/torrent-download (or --downloader), aria2c, opentracker,
# transmission-cli, the libtorrent bindings and /usr/bin/time (the webseed
# cases: nginx and curl); --perf needs
# perf. All options: bench/compare_aria2.sh --help.
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/compare_aria2.py "$@"

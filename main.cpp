// torrent-download: downloads the content of a torrent (./mnist.torrent, or
// the first argument when it names a .torrent file) into an output directory
// ("./downloads", or the second argument).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/rand.h>

#include "internal/common/buffer.hpp"
#include "internal/common/channel.hpp"
#include "internal/common/console.hpp"
#include "internal/common/error.hpp"
#include "internal/common/event_loop.hpp"
#include "internal/common/mutex.hpp"
#include "internal/common/result.hpp"
#include "internal/common/status_line.hpp"
#include "internal/peer/connection.hpp"
#include "internal/pieces/checker.hpp"
#include "internal/torrent/download.hpp"
#include "internal/torrent/parser.hpp"
#include "internal/torrent/selection.hpp"
#include "internal/torrent/torrent.hpp"
#include "internal/tracker/client.hpp"
#include "internal/tracker/swarm_announce.hpp"
#include "internal/tracker/tiers.hpp"
#include "internal/tracker/types.hpp"

namespace {

constexpr const char* kTorrentFile = "mnist.torrent";
constexpr const char* kDefaultOutputDir = "./downloads";
constexpr mode_t kDirMode = 0755;
constexpr int64_t kAnnouncePort = 6881;
constexpr int64_t kPeersWanted = 10;
// Peers downloading at once (--peers): the default, the default with
// --fast, and the range taken.
constexpr int kDefaultPeers = 5;
constexpr int kDefaultFastPeers = 50;
constexpr int kMinPeers = 1;
constexpr int kMaxPeersOption = 200;
// Connections kept open beyond the downloading peers: candidates that wait
// for a place.
constexpr int kSpareConnections = 10;
// With --fast the announce asks for as many peers as may be connected, and
// never fewer than this.
constexpr int64_t kFastPeersWanted = 50;

// The program's own id, presented to the tracker and to every peer.
common::Bytes20 generatePeerID() {
  common::Bytes20 id{};
  std::memcpy(id.data(), "-QW0100-", 8);
  // The secure source is taken as infallible.
  (void)RAND_bytes(id.data() + 8, 12);
  return id;
}

common::Error pathError(std::string_view op, const std::string& path, int err) {
  return common::Error(fmt::format("{} {}: {}", op, common::EscapeBytes(path), common::Error::FromErrno(err).Message()),
                       common::ErrorKind::System, err);
}

// Creates the directory and every missing parent; an existing directory is success.
common::Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return common::Ok();
    return pathError("mkdir", path, ENOTDIR);
  }
  // The parent first: everything before the last run of slashes.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  while (end > 1 && path[end - 1] == '/') --end;
  if (end > 0) {
    if (auto st2 = mkdirAll(path.substr(0, end), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Made meanwhile by someone else, or "dir/" after "dir": fine if it is a directory.
    const bool found = ::lstat(path.c_str(), &st) == 0;
    if (found && S_ISDIR(st.st_mode)) return common::Ok();
    // A symbolic link that loops or whose target is missing: "File exists"
    // would not say what is wrong with it.
    if (err == EEXIST && found && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
      const int why = errno;
      return common::Error(fmt::format("mkdir {}: a symbolic link that leads nowhere ({})", common::EscapeBytes(path),
                                       common::Error::FromErrno(why).Message()),
                           common::ErrorKind::System, why);
    }
    return pathError("mkdir", path, err);
  }
  return common::Ok();
}

// What the command line asks for.
struct Invocation {
  std::string torrentFile = kTorrentFile;
  std::string outputDir = kDefaultOutputDir;
  bool resume = false;  // -c: keep what is on disk
  bool quiet = false;   // -q: stages, summary, warnings, errors and a status line
  bool fast = false;    // -f: the whole swarm, asked again while peers are missing
  int peers = kDefaultPeers;  // -p: peers downloading at once
  bool list = false;          // -l: print the torrent's files and exit
  std::optional<std::string> select;  // -s: only these files, judged once the torrent is read
  std::string ignoredFirst;  // a first argument that does not name a torrent
};

bool endsInTorrent(std::string lower) {
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.ends_with(".torrent");
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr int kUsageStatus = 2;

[[noreturn]] void usageError(std::string_view message) {
  common::DrainOut();
  const std::string line = fmt::format("torrent-download: {}\n", message);
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  std::_Exit(kUsageStatus);
}

// `[OPTIONS] [TORRENT] [DIR]`. The first argument names the metainfo file
// only when it ends in ".torrent"; anything else there is ignored, as it
// always was, so older invocations keep their meaning. Arguments after the
// second are ignored too.
Invocation parseCommandLine(int argc, char** argv) {
  CLI::App app{"Downloads the content of a torrent from its swarm, verifying every piece by SHA-1.",
               "torrent-download"};
  app.set_version_flag("--version", "torrent-download " TORRENT_DOWNLOAD_VERSION, "Print the version and exit");
  app.footer(
      "TORRENT is read when it ends in \".torrent\"; any other first argument is ignored and\n"
      "./mnist.torrent is read. Exit status: 0 done or stopped by a signal, 1 a stage failed,\n"
      "2 the command line cannot be used.");
  Invocation inv;
  std::string first;
  std::string peersText;
  std::string selectText;
  std::vector<std::string> rest;
  app.add_flag("-c,--continue", inv.resume,
               "Keep the files already in DIR, check their pieces and fetch only the missing ones");
  app.add_flag("-q,--quiet", inv.quiet,
               "Print only the stages, the torrent's summary, warnings and errors, and one status line");
  app.add_flag("-f,--fast", inv.fast,
               "Use the whole swarm: more peers, asked for more at once, the trackers asked again while "
               "connections are missing, the torrent's web seeds beside them; exit at the last piece");
  // Taken as text: the range and the wording of a bad value are ours.
  CLI::Option* peersOption =
      app.add_option("-p,--peers", peersText,
                     fmt::format("Peers downloading at once, {} to {} (default: {}, or {} with --fast); {} more "
                                 "connections wait for a place",
                                 kMinPeers, kMaxPeersOption, kDefaultPeers, kDefaultFastPeers, kSpareConnections))
          ->type_name("N")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // as a later flag overrides
  app.add_flag("-l,--list", inv.list,
               "Print the torrent's files, numbered from 1, with their sizes and paths, and exit without "
               "contacting a tracker or touching DIR; --fast, --quiet and --peers change nothing there, "
               "--select and --continue are refused");
  CLI::Option* selectOption =
      app.add_option("-s,--select", selectText,
                     "Fetch only these files, by their numbers in --list: for example 2, or 1,3-5; files sharing a "
                     "piece with them hold only that piece's bytes")
          ->type_name("LIST")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("TORRENT", first, "The metainfo file, a path ending in .torrent (default: mnist.torrent)")
      ->type_name("");
  CLI::Option* dirOption =
      app.add_option("DIR", inv.outputDir, "The output directory (default: ./downloads)")->type_name("");
  app.add_option("rest", rest)->group("");  // ignored, as ever
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    common::WriteOut(app.help());
    common::DrainOut();
    std::_Exit(0);
  } catch (const CLI::CallForVersion& e) {
    common::WriteOut(fmt::format("{}\n", e.what()));
    common::DrainOut();
    std::_Exit(0);
  } catch (const CLI::ExtrasError&) {
    // Only options can be left over: extra positionals are taken by `rest`.
    std::string unknown;
    for (const auto& arg : app.remaining()) {
      if (arg.starts_with("-")) {
        unknown = arg;
        break;
      }
    }
    usageError(fmt::format("unknown option {} (see torrent-download --help)", common::EscapeBytes(unknown)));
  } catch (const CLI::ParseError& e) {
    usageError(fmt::format("{} (see torrent-download --help)", common::EscapeBytes(e.what())));
  }
  if (peersOption->count() > 0) {
    int value = 0;
    const char* end = peersText.data() + peersText.size();
    const auto [ptr, ec] = std::from_chars(peersText.data(), end, value);
    if (ec == std::errc::invalid_argument || ptr != end || peersText.empty()) {
      usageError(fmt::format("--peers takes a number from {} to {}, not \"{}\" (see torrent-download --help)",
                             kMinPeers, kMaxPeersOption, common::EscapeBytes(peersText)));
    }
    if (ec == std::errc::result_out_of_range || value < kMinPeers || value > kMaxPeersOption) {
      usageError(fmt::format("--peers takes a number from {} to {}, not {} (see torrent-download --help)", kMinPeers,
                             kMaxPeersOption, common::EscapeBytes(peersText)));
    }
    inv.peers = value;
  } else if (inv.fast) {
    inv.peers = kDefaultFastPeers;
  }
  if (selectOption->count() > 0) inv.select = selectText;
  // What to fetch and what to keep belong to a download: with --list,
  // taken in silence, they would seem to have shaped the table. Checked
  // here rather than by the parser, whose note would break the help's
  // columns.
  if (inv.list && (inv.select || inv.resume)) {
    usageError(fmt::format("--list does not go with {}: it only prints the files (see torrent-download --help)",
                           inv.select ? "--select" : "--continue"));
  }
  if (first.starts_with("magnet:")) {
    usageError("magnet links are not supported: give the path of a .torrent file");
  }
  // "X.Torrent" is meant the same way as "x.torrent".
  if (endsInTorrent(first)) {
    inv.torrentFile = first;
    // "a.torrent b.torrent" (a shell's *.torrent) would fetch a alone, into a
    // folder named after b, or fail to make one over the file b.
    const bool secondIsTorrent = dirOption->count() > 0 && endsInTorrent(inv.outputDir) && !isDirectory(inv.outputDir);
    if (secondIsTorrent || std::any_of(rest.begin(), rest.end(), endsInTorrent)) {
      usageError("one torrent at a time: torrent-download [OPTIONS] [TORRENT] [DIR]");
    }
  } else {
    // "out x.torrent" would read ./mnist.torrent into a folder named after
    // the torrent meant; an existing directory of that name is still taken.
    if (dirOption->count() > 0 && endsInTorrent(inv.outputDir) && !isDirectory(inv.outputDir)) {
      usageError("the torrent comes first: torrent-download [OPTIONS] [TORRENT] [DIR]");
    }
    inv.ignoredFirst = first;
  }
  return inv;
}

// A stage's header, after an empty line (but quiet, where the stages stand
// one under the other).
void stepHeader(std::string_view text) {
  if (common::IsQuiet()) {
    common::Notice("{}\n", text);
  } else {
    common::Print("\n{}\n", text);
  }
}

// Why the torrent could not be read, when a first argument was taken for
// nothing: a file it names would have been read had it ended in ".torrent".
std::string ignoredFirstHint(const Invocation& inv) {
  struct stat st {};
  if (inv.ignoredFirst.empty() || inv.torrentFile != kTorrentFile) return {};
  if (::stat(inv.ignoredFirst.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (::access(kTorrentFile, F_OK) == 0 || errno != ENOENT) return {};
  return fmt::format("💡 {} was not read: a first argument is read as the torrent only when it ends in \".torrent\"",
                     common::EscapeBytes(inv.ignoredFirst));
}

// Where the torrent's web seeds could have carried a run that peers could not.
constexpr const char* kWebSeedsHint = "💡 This torrent has web seeds: run again with --fast to use them";

[[noreturn]] void torrentUnreadable(const Invocation& inv, const common::Error& err) {
  const std::string message = fmt::format("❌ Failed to parse torrent: {}", err.Message());
  // Refused only for naming no tracker: its web seeds, which --fast uses, need none.
  if (!inv.fast && torrent::Open(inv.torrentFile, {.WebSeedsWithoutTracker = true})) {
    common::Fatal(message, kWebSeedsHint);
  }
  common::Fatal(message, ignoredFirstHint(inv));
}

// STEP 1: the summary of the metainfo, read and validated by torrent::Open.
torrent::Torrent parseTorrentStage(const Invocation& inv, common::Result<torrent::Torrent> t) {
  common::Notice("🔍 STEP 1: Parsing torrent file...\n");
  if (!t) torrentUnreadable(inv, t.error());
  common::Notice("✅ Torrent parsed successfully\n");
  // The torrent chose these texts: escaped, so they cannot drive the terminal.
  common::Notice("   📁 Name: {}\n", common::EscapeBytes(t->Info->Name));
  common::Notice("   💾 Size: {}\n", common::FormatBytes(t->Info->GetTotalLength()));
  common::Notice("   🧩 Pieces: {}\n", t->Info->Pieces.size());
  // A torrent with only an announce-list shows the first tracker it names.
  const std::vector<std::string> trackers = t->Trackers();
  const std::string& announce = t->Announce.empty() && !trackers.empty() ? trackers.front() : t->Announce;
  // A torrent of web seeds alone names no tracker: nothing to show.
  if (!announce.empty()) common::Notice("    Announce URL: {}\n", common::EscapeBytes(common::RedactedUrl(announce)));
  if (trackers.size() > 1) {
    common::Notice("    Trackers: {} ({})\n", trackers.size(),
                   inv.fast ? "tier by tier, a silent one not holding up the next" : "tried in order until one gives peers");
  }
  if (inv.fast && !t->WebSeeds.empty()) common::Notice("    Web seeds: {}\n", t->WebSeeds.size());
  common::FlushOut();
  return std::move(*t);
}

// --list: one row per file, numbered as --select takes them, its path
// escaped as the summary escapes the name; then the count and the size.
std::string fileTable(const torrent::Torrent& t) {
  const std::vector<file::FileInfo> files = torrent::createFileInfoFromTorrent(t);
  std::vector<std::string> sizes;
  std::size_t sizeWidth = std::string_view("Size").size();
  for (const auto& f : files) {
    sizes.push_back(common::FormatBytes(f.Length));
    sizeWidth = std::max(sizeWidth, sizes.back().size());
  }
  const std::size_t numberWidth = std::max<std::size_t>(1, fmt::formatted_size("{}", files.size()));
  std::string table = fmt::format("{:>{}}  {:>{}}  {}\n", "#", numberWidth, "Size", sizeWidth, "Path");
  for (std::size_t i = 0; i < files.size(); ++i) {
    table += fmt::format("{:>{}}  {:>{}}  {}\n", i + 1, numberWidth, sizes[i], sizeWidth,
                         common::EscapeBytes(files[i].Path));
  }
  table += fmt::format("{} file{}, {}\n", files.size(), files.size() == 1 ? "" : "s",
                       common::FormatBytes(t.Info->GetTotalLength()));
  return table;
}

// STEP 2: the output directory, with its parents.
void outputDirStage(const std::string& outputDir) {
  stepHeader("🔍 STEP 2: Creating output directory...");
  // Said plainly: mkdir's own error would read "mkdir : No such file or directory".
  if (outputDir.empty()) common::Fatal("❌ Failed to create output directory: the output directory argument is empty");
  if (auto st = mkdirAll(outputDir, kDirMode); !st) {
    common::Fatal(fmt::format("❌ Failed to create output directory: {}", st.error().Message()));
  }
  common::Print("✅ Output directory ready: {}\n", common::EscapeBytes(outputDir));
  common::FlushOut();
}

// STEP 3: the peer id; only its client prefix is ever printed.
common::Bytes20 peerIdStage() {
  stepHeader("🔍 STEP 3: Generating peer ID...");
  const common::Bytes20 peerID = generatePeerID();
  common::Print("✅ Peer ID generated: {}\n", common::HexString(std::span(peerID).first(8)));
  return peerID;
}

// The announce request of this run: `left` is what is still missing.
tracker::TrackerRequest announceRequest(const torrent::Torrent& t, const common::Bytes20& peerID, int64_t left,
                                        int64_t numWant) {
  tracker::TrackerRequest request;
  request.InfoHash = t.InfoHash;
  request.PeerID = peerID;
  request.Port = kAnnouncePort;
  request.Uploaded = 0;
  request.Downloaded = 0;
  request.Left = left;
  request.Compact = true;
  request.Event = "started";
  request.NumWant = numWant;
  return request;
}

// While another tracker remains, one that does not even connect is given up
// after this, rather than after the whole exchange's 30 s.
constexpr auto kTrackerConnectTimeout = std::chrono::seconds(10);
// No tracker is asked after this much announcing (the one under way may
// take its own time-out more).
constexpr auto kAnnounceBudget = std::chrono::minutes(2);
// With --fast, trackers are asked several at once: a round ends sooner.
constexpr auto kSwarmAnnounceBudget = std::chrono::seconds(30);
// The "stopped" announce as a --fast run ends holds up the exit this long
// at most.
constexpr auto kStoppedAnnounceBound = std::chrono::seconds(2);
constexpr std::size_t kReasonsInFatalLine = 10;

constexpr const char* kContinueHint = "💡 Run again with --continue to fetch only the missing pieces";
// Where too few peers ended a run without --fast, which would have found more.
constexpr const char* kFastHint = "💡 Run again with --fast to ask the trackers for more peers, and to ask them again";
constexpr const char* kContinueFastHint =
    "💡 Run again with --continue to fetch only the missing pieces, and with --fast to ask the trackers for more "
    "peers, and to ask them again";

std::string_view morePeersHint(bool fast) { return fast ? "" : kFastHint; }

// What a run does when the trackers or the peers give it nothing to fetch
// from: with --fast and web seeds it goes on with them alone; otherwise it
// ends, and a torrent with web seeds says how they would have helped.
struct NoPeers {
  bool webSeeds = false;  // the torrent has some
  bool fast = false;

  bool GoesOn() const { return webSeeds && fast; }

  // message starts with "❌ ": that line ends the run, or with "⚠️ " in
  // its place says that the run goes on.
  void End(std::string_view message, std::string_view followUp = {}) const {
    if (GoesOn()) {
      message.remove_prefix(std::min(message.size(), std::string_view("❌ ").size()));
      common::Notice("⚠️ {}: going on with the web seeds\n", message);
      common::FlushOut();
      return;
    }
    if (!webSeeds) common::Fatal(message, followUp);
    const std::string both =
        followUp.empty() ? std::string(kWebSeedsHint) : fmt::format("{}\n{}", kWebSeedsHint, followUp);
    common::Fatal(message, both);
  }
};

// Each tracker that gave no peers has a line as it happens.
void sayTrackerFailure(const tracker::TrackerFailure& f) {
  common::Notice("   ⚠️ Tracker {}: {}\n", common::EscapeBytes(common::RedactedUrl(f.URL)), f.Reason);
  common::FlushOut();
}

// No tracker of several gave peers: the line that ends the run names them.
void failNoTrackerGavePeers(const std::vector<tracker::TrackerFailure>& failures, std::size_t notTried,
                            std::chrono::steady_clock::duration budget, std::size_t trackers, const NoPeers& noPeers) {
  const bool fast = noPeers.fast;
  std::vector<std::string> reasons;
  bool anyFailed = false;  // an error, not just an answer without peers
  for (const auto& f : failures) {
    // Each failure has its line above; the fatal line stays readable.
    if (reasons.size() < kReasonsInFatalLine) reasons.push_back(fmt::format("{}: {}", common::EscapeBytes(f.URL), f.Reason));
    anyFailed = anyFailed || f.Failed;
  }
  if (failures.size() > kReasonsInFatalLine) {
    reasons.push_back(fmt::format("{} more failed as listed above", failures.size() - kReasonsInFatalLine));
  }
  if (notTried > 0) {
    common::Notice("   ⚠️ {} more trackers not tried: {} spent announcing\n", notTried, common::FormatDuration(budget));
    reasons.push_back(fmt::format("{} more not tried", notTried));
  }
  noPeers.End(fmt::format("❌ {} from tracker: none of the {} trackers gave peers: {}",
                          anyFailed ? "Failed to get peers" : "No peers available", trackers, fmt::join(reasons, "; ")),
              anyFailed ? "" : morePeersHint(fast));
}

// With --fast an HTTP tracker's IPv6 peers are dialled too, after the
// others.
void withIPv6Peers(tracker::TrackerResponse& resp) {
  resp.Peers.insert(resp.Peers.end(), resp.Peers6.begin(), resp.Peers6.end());
  resp.Peers6.clear();
}

// With --fast: the torrent's trackers for the whole run, tier by tier, and
// the one that answered last, which is asked again and told of our exit.
// The announcer is used by one task at a time: STEP 4, then the task that
// asks again; the exit reads only the address that answered.
class FastTrackers {
 public:
  explicit FastTrackers(const torrent::Torrent& t)
      : client_(httpSettings(), tracker::generatePeerID(), kAnnouncePort),
        swarm_(tiersOf(t), {.Budget = std::chrono::duration_cast<std::chrono::milliseconds>(kSwarmAnnounceBudget)}) {}

  tracker::SwarmAnswer Announce(const tracker::TrackerRequest& request,
                                const std::function<void(const tracker::TrackerFailure&)>& onFailure = {}) {
    return remember(swarm_.Announce(client_, request, onFailure));
  }
  tracker::SwarmAnswer Again(const tracker::TrackerRequest& request) { return remember(swarm_.Again(client_, request)); }
  // A tracker asked without the announcer (the torrent's only one) answered.
  void Answered(std::string url) {
    common::MutexLock lock(mu_);
    answered_ = std::move(url);
  }
  // One "stopped" announce to the tracker that answered last, bounded.
  void SayStopped(tracker::TrackerRequest request) {
    std::string url;
    {
      common::MutexLock lock(mu_);
      url = answered_;
    }
    if (url.empty()) return;
    request.Event = "stopped";
    tracker::AnnounceStopped(client_, url, request, kStoppedAnnounceBound);
  }

 private:
  static tracker::HTTPClient httpSettings() {
    tracker::HTTPClient http;
    http.ConnectTimeout = kTrackerConnectTimeout;
    return http;
  }
  // With an "announce-list" its tiers alone; otherwise the one address.
  static std::vector<std::vector<std::string>> tiersOf(const torrent::Torrent& t) {
    if (!t.AnnounceList.empty()) return t.AnnounceList;
    return {{t.Announce}};
  }
  tracker::SwarmAnswer remember(tracker::SwarmAnswer answer) {
    if (answer.Response) {
      common::MutexLock lock(mu_);
      answered_ = answer.URL;
    }
    return answer;
  }

  const tracker::TrackerClient client_;
  tracker::SwarmAnnouncer swarm_;
  common::Mutex mu_;  // a leaf
  std::string answered_ GUARDED_BY(mu_);
};

// STEP 4: the announce of the run, and the peers it gave. The first
// tracker that answers with peers is used, in the torrent's order. With
// --fast and web seeds a run that gets no peer goes on with none listed.
tracker::TrackerResponse announceStage(const torrent::Torrent& t, const common::Bytes20& peerID, int64_t left,
                                       int64_t numWant, FastTrackers* swarm, const NoPeers& noPeers) {
  const bool fast = swarm != nullptr;
  stepHeader("🔍 STEP 4: Contacting tracker...");
  common::FlushOut();
  const std::vector<std::string> trackers = t.Trackers();
  if (trackers.empty() && noPeers.GoesOn()) {
    // Only a torrent with web seeds is taken without a tracker.
    common::Notice("⚠️ No tracker: fetching from the web seeds only\n");
    common::FlushOut();
    return {};
  }
  std::optional<tracker::TrackerResponse> resp;
  if (trackers.size() <= 1) {
    // One tracker: its own error or reason ends the run.
    const tracker::TrackerClient client = tracker::NewTrackerClient(kAnnouncePort);
    tracker::TrackerRequest request = announceRequest(t, peerID, left, numWant);
    const std::string& url = trackers.empty() ? t.Announce : trackers.front();
    auto got = client.Announce(url, request);
    if (got && fast) {
      withIPv6Peers(*got);
      swarm->Answered(url);
    }
    if (!got) {
      noPeers.End(fmt::format("❌ Failed to get peers from tracker: {}",
                              common::CutMiddle(got.error().Message(), tracker::kMaxReasonBytes)));
      return {};
    }
    if (got->Peers.empty()) {
      // With --fast it is asked again: what it lists then may do.
      if (fast && !noPeers.GoesOn() && got->FailureReason.empty()) {
        common::Notice("⚠️ No peers available from tracker: waiting for it to list some\n");
        common::FlushOut();
        return std::move(*got);
      }
      // The tracker's own reason, when it gave one, is what the user needs.
      if (!got->FailureReason.empty()) {
        noPeers.End(fmt::format("❌ No peers available from tracker: {}",
                                common::CutMiddle(common::EscapeBytes(got->FailureReason), tracker::kMaxReasonBytes)),
                    morePeersHint(fast));
      } else {
        noPeers.End("❌ No peers available from tracker", morePeersHint(fast));
      }
      // Its interval still says when to ask again.
      return std::move(*got);
    }
    resp = std::move(*got);
  } else if (swarm != nullptr) {
    // The tiers in their shuffled order, a silent tracker not holding up
    // the next.
    tracker::SwarmAnswer got = swarm->Announce(announceRequest(t, peerID, left, numWant), sayTrackerFailure);
    if (!got.Response) {
      failNoTrackerGavePeers(got.Failures, got.NotTried, kSwarmAnnounceBudget, trackers.size(), noPeers);
      return {};
    }
    withIPv6Peers(*got.Response);
    resp = std::move(got.Response);
  } else {
    tracker::HTTPClient http;
    http.ConnectTimeout = kTrackerConnectTimeout;
    const tracker::TrackerClient client(http, tracker::generatePeerID(), kAnnouncePort);
    auto tried = tracker::AnnounceInOrder(client, trackers, announceRequest(t, peerID, left, numWant), kAnnounceBudget,
                                          sayTrackerFailure);
    if (!tried.Response) {
      failNoTrackerGavePeers(tried.Failures, tried.NotTried, kAnnounceBudget, trackers.size(), noPeers);
      return {};
    }
    resp = std::move(tried.Response);
  }
  common::Print("✅ Got {} peers from tracker\n", resp->Peers.size());
  for (size_t i = 0; i < resp->Peers.size(); ++i) {
    const auto& peer = resp->Peers[i];
    // An IPv6 address in brackets, or its last group would read as the port.
    common::Print("   Peer {}: {}\n", i + 1, peer.String());
  }
  common::FlushOut();
  return std::move(*resp);
}

// Outcome of one connection attempt: exactly one of conn and err, and the
// address's place in the tracker's list.
using connResult = torrent::DialResult;

constexpr size_t kMaxPeers = 50;
// With --fast, the most addresses taken from one answer: several times what
// is asked for, so a tracker cannot have us dial whatever it lists.
constexpr size_t kMaxFastAddresses = 1000;
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kOverallTimeout = std::chrono::seconds(15);
constexpr auto kProgressInterval = std::chrono::seconds(5);

// The process ends here, without waiting for any task.
[[noreturn]] void exitNow(int status) {
  common::DrainOut();
  std::_Exit(status);
}

// Before any file is touched: the torrent's own entry in the output
// directory is this run's until it exits (another run of the same torrent
// is refused; other torrents share the directory), and a run that would
// create the files anew finds none that holds bytes, so it destroys no
// earlier download.
void claimStage(torrent::Downloader& downloader, bool resume) {
  file::Writer& writer = downloader.GetPieceMgr().GetWriter();
  if (auto st = writer.Claim(); !st) {
    common::Fatal(fmt::format("❌ Failed to initialize file system: {}", st.error().Message()));
  }
  // Until STEP 5 creates the files, a run that ends leaves no empty entry.
  common::SetBeforeFatal([&writer] { writer.RemoveEntryIfUnused(); });
  if (!resume && writer.FindFileWithData()) {
    common::Fatal(fmt::format("❌ {} already exists: run again with --continue to keep it and fetch only what is "
                              "missing, or remove it to start over",
                              writer.EntryPath()));
  }
}

// Before any peer is asked: the bytes still to be written must fit in what
// the output's file system has free (for root, its reserve too), or the run
// would end at its first write past it. A file system that tells no size is
// written into as before.
void spaceStage(const std::string& outputDir, int64_t toWrite) {
  struct statvfs vfs {};
  if (::statvfs(outputDir.c_str(), &vfs) != 0) return;
  // Its free count means nothing there ("Not enough space" on a small one),
  // and the files could not be created at STEP 5 anyway, after the announce.
  if ((vfs.f_flag & ST_RDONLY) != 0 && toWrite > 0) {
    common::Fatal(fmt::format("❌ Failed to initialize file system: {}: {}", common::EscapeBytes(outputDir),
                              std::strerror(EROFS)));
  }
  if (vfs.f_blocks == 0 || vfs.f_frsize == 0) return;
  const uint64_t blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
  const uint64_t unit = vfs.f_frsize;
  const int64_t free = blocks > static_cast<uint64_t>(INT64_MAX) / unit ? INT64_MAX
                                                                        : static_cast<int64_t>(blocks * unit);
  if (toWrite > free) {
    common::Fatal(fmt::format("❌ Not enough space in {}: {} bytes to write, {} free", common::EscapeBytes(outputDir),
                              toWrite, free));
  }
}

// With --continue, before the announce: what is on disk already counts, and
// a run with nothing missing ends here, without contacting a tracker.
void checkStage(torrent::Downloader& downloader, const std::string& outputDir) {
  stepHeader("🔍 Checking the pieces already on disk...");
  common::FlushOut();
  pieces::Manager& mgr = downloader.GetPieceMgr();
  const int64_t total = mgr.GetWantedCount();
  const auto began = std::chrono::steady_clock::now();
  auto found = mgr.InitializeFromDisk({}, [&](const pieces::CheckProgress& p) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    common::Print("   🔎 Checked {}/{} pieces ({:.1f}%), {} found, {:.0f} MB/s\n", p.Checked, total,
                  total > 0 ? 100.0 * static_cast<double>(p.Checked) / static_cast<double>(total) : 100.0, p.Good,
                  seconds > 0 ? static_cast<double>(p.BytesRead) / seconds / 1e6 : 0.0);
    common::FlushOut();
  });
  if (!found) common::Fatal(fmt::format("❌ Failed to check the files on disk: {}", found.error().Message()));
  common::Notice("✅ Found {} of {} pieces on disk\n", *found, total);
  if (*found == total) {
    common::Notice("\n🎉 Nothing to download: all {} pieces are on disk in {}\n", total,
                   common::EscapeBytes(outputDir));
    exitNow(0);
  }
  common::FlushOut();
}

// STEP 5: the coordinator, with storage initialised and its loop running.
void downloaderStage(torrent::Downloader& downloader) {
  stepHeader("🔍 STEP 5: Creating downloader...");
  // From here on what is created stays, as every fatal exit leaves it.
  common::SetBeforeFatal(nullptr);
  // Without its files the download could never end: fatal here, not a
  // run that shows 0% for ever.
  if (auto st = downloader.Start(); !st) {
    common::Fatal(fmt::format("❌ Failed to initialize file system: {}", st.error()));
  }
  common::Print("✅ Downloader created and started\n");
  common::FlushOut();
}

// The interrupt, termination and hang-up signals received (notifySignals):
// taken from STEP 5 on, when pieces start to arrive, so that one during
// STEP 6 stops the run as one during STEP 7 does.
struct Signals {
  common::Channel<int> Queue{1};
  std::stop_source Received;  // at the first one
};

// STEP 6: a batch of parallel attempts; the first successes go to the
// downloader. While every attempt failed and addresses are left untried,
// the next batch follows: the run ends only once none is left. Attempts
// still out then report to the downloader, through the same dialer.
// askAgain: the trackers are asked again later (--fast), so a run that
// listed no one, or whose first dials all failed, waits for what they list;
// the download is told so, and the line that ends the run if nobody comes
// is returned. A signal ends the attempts; STEP 7 then stops the run.
std::optional<std::string> connectStage(const torrent::Torrent& t, const common::Bytes20& peerID,
                                        const tracker::TrackerResponse& resp, torrent::Downloader& downloader,
                                        const NoPeers& noPeers, bool askAgain, const Signals& signals) {
  const bool fast = noPeers.fast;
  stepHeader("🔍 STEP 6: Connecting to peers (PARALLEL)...");
  // IPv6 peers are dialled as [address]:port. With --fast every address
  // listed may be dialled, up to a bound: the announce asked for that many.
  std::vector<std::string> listed;
  listed.reserve(resp.Peers.size());
  for (const auto& peer : resp.Peers) listed.push_back(peer.String());
  const std::vector<std::string> addresses =
      torrent::DistinctAddresses(listed, fast ? kMaxFastAddresses : kMaxPeers);
  const size_t considered = addresses.size();
  // As many attempts as connections may be open; the first successes take
  // the places.
  const torrent::Places::Options& places = downloader.PlaceRules();
  const auto batch = static_cast<size_t>(places.MaxConnections);
  torrent::FirstBatches batches(considered, {.Batch = batch,
                                             .Wanted = places.MaxPeers,
                                             .Overall = kOverallTimeout,
                                             .ConnectTimeout = kConnectTimeout});
  // The same dialer serves STEP 6 and, later, the replacement of lost peers.
  // With --fast the dials speak the protocol's extensions.
  const auto dialer =
      std::make_shared<torrent::Dialer>(torrent::NewDialer(t, peerID, kConnectTimeout, /*extensions=*/fast), batch);
  const auto attempt = [&](size_t i) {
    asio::post(common::NetworkLoop(), [dialer, i, address = addresses[i]] { (void)dialer->Dial(i, address); });
  };
  // A run going on with the web seeds alone has no one to dial.
  const bool noneListed = addresses.empty() && (noPeers.GoesOn() || askAgain);
  const std::vector<size_t> first =
      noneListed ? std::vector<size_t>{} : batches.Begin(std::chrono::steady_clock::now());
  auto pool = std::make_unique<torrent::PeerPool>(addresses, first.size());
  for (size_t i : first) attempt(i);

  // With --fast the run ends at its last piece: a dial still out (an
  // address that accepts and never answers the handshake) must not hold a
  // finished run until it times out.
  const std::stop_token finished = fast ? downloader.CompletedToken() : std::stop_token{};
  const std::stop_token signalled = signals.Received.get_token();
  std::stop_source waitEnds;
  using EndWait = std::stop_callback<std::function<void()>>;
  const std::function<void()> end = [&waitEnds] { waitEnds.request_stop(); };
  const EndWait onFinished(finished, end), onSignal(signalled, end);
  while (!batches.Done()) {
    common::FlushOut();
    connResult r;
    const common::RecvStatus got = dialer->Results().ReceiveUntil(r, waitEnds.get_token(), batches.Deadline());
    if (got == common::RecvStatus::Stopped) break;
    if (got != common::RecvStatus::Item) {
      batches.Expire();
      continue;
    }
    batches.Report(r);
    if (r.err) {
      pool->Failed(r.index, std::chrono::steady_clock::now());
    } else {
      pool->Connected(r.index);
      downloader.AddPeer(std::move(r.conn), r.index, r.addr);
    }
    for (size_t i : batches.NextBatch(std::chrono::steady_clock::now())) {
      pool->Take(i);
      attempt(i);
    }
  }
  // A run going on without peers already said why when none was listed.
  const bool nobody = batches.Connected() == 0 && !finished.stop_requested() && !signalled.stop_requested();
  std::optional<std::string> giveUp;
  if (nobody && askAgain && !noPeers.GoesOn()) {
    if (noneListed) {
      giveUp = "❌ No peers available from tracker";  // said at STEP 4 already
    } else {
      common::Notice("⚠️ Could not connect to any peers: waiting for the tracker to list more\n");
      giveUp = "❌ Could not connect to any peers. Try a different network or VPN.";
    }
    downloader.WaitForAddresses();
  } else if (nobody && !noneListed) {
    // Going on, the advice to change networks does not apply.
    noPeers.End(noPeers.GoesOn() ? "❌ Could not connect to any peers"
                                 : "❌ Could not connect to any peers. Try a different network or VPN.",
                morePeersHint(fast));
  }
  if (batches.Connected() > 0) common::Print("✅ Connected to {} peers successfully\n", batches.Connected());
  common::FlushOut();
  downloader.SetPeerSource(std::move(pool), dialer);
  return giveUp;
}

// With --fast: while fewer connections are open than the cap and every
// address listed has been dialled, the trackers are asked again (the one
// that answered last first), never sooner than their last answer allows,
// and what they list joins the download's addresses. It waits on the
// network loop; only an announce under way, which blocks, has a thread.
class AskingAgain : public std::enable_shared_from_this<AskingAgain> {
 public:
  // giveUp: no first dial connected; the download waits for the addresses
  // asked for here (Downloader::WaitForAddresses), and ends with this line
  // if none connects. Peers all lost mid-run are waited for the same way.
  AskingAgain(std::shared_ptr<FastTrackers> trackers, tracker::TrackerRequest request,
              const tracker::TrackerResponse& first, int64_t leftAtStart, torrent::Downloader& downloader,
              std::optional<std::string> giveUp)
      : trackers_(std::move(trackers)),
        request_(std::move(request)),
        leftAtStart_(leftAtStart),
        downloader_(downloader),
        timer_(common::NetworkLoop()),
        giveUp_(std::move(giveUp)),
        awaiting_(giveUp_.has_value()) {
    request_.Event.clear();  // a regular announce: "started" was the first
    request_.TrackerID = first.TrackerID;
    tracker::SwarmAnswer firstAnswer;
    firstAnswer.Interval = first.Interval;
    firstAnswer.MinInterval = first.MinInterval;
    interval_ = firstAnswer.Wait();
  }

  void Start() {
    downloader_.WaitWhenOutOfPeers();
    asio::co_spawn(common::NetworkLoop(), run(shared_from_this()), common::RethrowFailure);
  }

  // No announce starts after this; one under way is not waited for, and
  // what it lists is dropped.
  void Stop() {
    asio::post(common::NetworkLoop(), [self = shared_from_this()] {
      self->stopped_ = true;
      self->timer_.cancel();
    });
  }

 private:
  // How often the need for more peers is looked at between announces.
  static constexpr auto kPeersNeededCheck = std::chrono::seconds(1);
  // A run with no peer yet (or none left) ends as STEP 6 would have (as
  // losing the last one would have) once this long has passed, or once
  // this many answers were dialled in vain, whichever comes first: long
  // enough for a tracker's usual minimum interval and a few dials, short
  // enough that a dead swarm is not watched for ever.
  static constexpr auto kFirstPeerWait = std::chrono::minutes(2);
  static constexpr int kFirstPeerAnswers = 3;

  static asio::awaitable<void> run(std::shared_ptr<AskingAgain> self) { co_await self->askWhileMissing(); }

  asio::awaitable<void> askWhileMissing() {
    using Clock = std::chrono::steady_clock;
    const auto cap = static_cast<std::size_t>(downloader_.PlaceRules().MaxConnections);
    Clock::time_point giveUpAt = Clock::now() + kFirstPeerWait;
    int answersInVain = 0;
    Clock::time_point nextAsk = Clock::now() + interval_;
    for (;;) {
      // Each second also looks for a peer to wait for, or one waited for.
      timer_.expires_at(std::min(nextAsk, Clock::now() + kPeersNeededCheck));
      std::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopped_) co_return;
      const torrent::Downloader::Status status = downloader_.GetStatus();
      if (!awaiting_ && status.OutOfPeers) {
        awaiting_ = true;
        lostAll_ = true;
        giveUpAt = Clock::now() + kFirstPeerWait;
        answersInVain = 0;
      }
      if (awaiting_ && status.Connected > 0) {
        awaiting_ = false;
        downloader_.EndWaitForAddresses();
      }
      if (awaiting_) {
        const bool inVain = answersInVain >= kFirstPeerAnswers && !status.AddressesLeft && !status.Dialling;
        if (inVain || Clock::now() >= giveUpAt) {
          if (lostAll_) {
            downloader_.GiveUpWaitForAddresses();
          } else {
            downloader_.EndWaitForAddresses(giveUp_);
          }
          co_return;
        }
      }
      if (Clock::now() < nextAsk) continue;
      if (status.Connected >= cap || status.AddressesLeft) {
        nextAsk = Clock::now() + kPeersNeededCheck;
        continue;
      }
      const int64_t left = downloader_.GetPieceMgr().GetBytesLeft();
      request_.Left = left;
      request_.Downloaded = leftAtStart_ - left;
      tracker::SwarmAnswer got = co_await announceAgain();
      if (stopped_) co_return;
      if (awaiting_) ++answersInVain;  // a failed announce counts as one in vain
      if (got.Response) {
        withIPv6Peers(*got.Response);
        if (!got.Response->TrackerID.empty()) request_.TrackerID = got.Response->TrackerID;
        interval_ = got.Wait();
        std::vector<std::string> listed;
        listed.reserve(got.Response->Peers.size());
        for (const auto& peer : got.Response->Peers) listed.push_back(peer.String());
        common::Print("   📡 Asked the tracker again: {} peers listed\n", listed.size());
        common::FlushOut();
        downloader_.AddAddresses(torrent::DistinctAddresses(listed, kMaxFastAddresses));
      }
      nextAsk = Clock::now() + interval_;
    }
  }

  // One round of announces, which blocks, on a thread that lasts as long
  // as the round; the answer comes back through the loop. The thread is
  // detached: the process may exit while it still waits.
  asio::awaitable<tracker::SwarmAnswer> announceAgain() {
    auto answered = std::make_shared<Answered>(common::NetworkLoop(), 1);
    std::thread([self = shared_from_this(), answered, request = request_] {
      tracker::SwarmAnswer got = self->trackers_->Again(request);
      asio::post(common::NetworkLoop(), [answered, got = std::move(got)]() mutable {
        answered->try_send(asio::error_code{}, std::move(got));
      });
    }).detach();
    co_return co_await answered->async_receive(asio::use_awaitable);
  }

  using Answered = asio::experimental::channel<void(asio::error_code, tracker::SwarmAnswer)>;
  const std::shared_ptr<FastTrackers> trackers_;
  tracker::TrackerRequest request_;
  const int64_t leftAtStart_;
  torrent::Downloader& downloader_;
  asio::steady_timer timer_;
  std::chrono::seconds interval_{60};
  const std::optional<std::string> giveUp_;
  bool awaiting_;         // for a first peer, or with lostAll_ for one again
  bool lostAll_ = false;  // the peers were lost mid-run
  bool stopped_ = false;
};

// Takes the signals' bytes out of the pipe, on the network loop.
asio::awaitable<void> drainSignals(int fd, std::shared_ptr<Signals> signals) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  uint8_t byte = 0;
  for (;;) {
    std::error_code ec;
    co_await asio::async_read(pipe, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    (void)signals->Queue.TryOffer(byte);  // one waiting signal is enough
    signals->Received.request_stop();
  }
}

// Interrupt, termination and hang-up signals, delivered to a queue instead
// of ending the process: the handler only writes to a pipe that the network
// loop drains (its own handler would interrupt other tasks' calls; this one
// restarts them). A hang-up (the terminal closed) stops the run like a
// termination.
std::shared_ptr<Signals> notifySignals() {
  auto signals = std::make_shared<Signals>();
  static int pipeFds[2] = {-1, -1};
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return signals;
  struct sigaction sa {};
  sa.sa_handler = [](int sig) {
    const int saved = errno;
    const auto byte = static_cast<uint8_t>(sig);
    (void)!::write(pipeFds[1], &byte, 1);
    errno = saved;
  };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  asio::co_spawn(common::NetworkLoop(), drainSignals(pipeFds[0], signals), common::RethrowFailure);
  return signals;
}

// When the run began: the closing line of a quiet run gives its time.
const std::chrono::steady_clock::time_point kRunStart = std::chrono::steady_clock::now();

// "64.0 MB in 5s (12.8 MB/s)": what this run fetched, over its time so far.
std::string fetchedSummary(int64_t bytes) {
  const auto took = std::chrono::steady_clock::now() - kRunStart;
  const double seconds = std::chrono::duration<double>(took).count();
  return fmt::format("{} in {} ({}/s)", common::FormatBytes(bytes), common::FormatDuration(took),
                     common::FormatBytes(seconds > 0 ? static_cast<int64_t>(static_cast<double>(bytes) / seconds) : 0));
}

// A terminal that cannot erase a line (TERM unset or dumb, as in an editor's
// shell buffer) would show the erase as text: it is given lines, as a pipe is.
bool canEraseLines() {
  if (::isatty(STDOUT_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

// STEP 7: a progress line every five seconds until completion or a signal.
// Quiet, the status line instead, every second: rewritten in place on a
// terminal, otherwise a line every five; completion is seen within the second.
// With --fast completion is seen as it happens. leftAtStart: the bytes
// missing when the download began. beforeExit: run before the download
// is stopped, on every way out.
[[noreturn]] void monitorStage(torrent::Downloader& downloader, const std::string& outputDir, int64_t leftAtStart,
                               bool fast, const std::function<void()>& beforeExit, Signals& signals) {
  using Clock = std::chrono::steady_clock;
  stepHeader("🔍 STEP 7: Starting download monitoring...");
  common::Print("   📊 Progress will be shown every 5 seconds\n");
  common::Print("   🛑 Press Ctrl+C to stop\n\n");
  common::FlushOut();
  const bool quiet = common::IsQuiet();
  const bool inPlace = quiet && canEraseLines();
  constexpr auto kStatusInterval = std::chrono::seconds(1);
  constexpr int kStatusLinesEvery = 5;  // ticks, off a terminal
  const auto interval = quiet ? Clock::duration(kStatusInterval) : Clock::duration(kProgressInterval);
  pieces::Manager& mgr = downloader.GetPieceMgr();
  common::RecentRate recent;
  recent.Add(Clock::now(), downloader.GetStatus().ReceivedBytes);
  // The wait ends on a failure and, with --fast, on completion too.
  std::stop_source ended;
  using EndWait = std::stop_callback<std::function<void()>>;
  const std::function<void()> end = [&ended] { ended.request_stop(); };
  EndWait onFailure(downloader.FailedToken(), end);
  std::optional<EndWait> onCompletion;
  if (fast) onCompletion.emplace(downloader.CompletedToken(), end);
  const auto finish = [&] {
    beforeExit();
    downloader.Stop();
    exitNow(0);
  };
  auto nextTick = Clock::now() + interval;
  for (int tick = 1;; ++tick) {
    int sig = 0;
    common::RecvStatus got = signals.Queue.ReceiveUntil(sig, ended.get_token(), nextTick);
    const bool completedNow = fast && downloader.CompletedToken().stop_requested();
    if (got == common::RecvStatus::Stopped && completedNow) got = common::RecvStatus::Timeout;
    if (got == common::RecvStatus::Stopped) {
      // The download cannot go on (storage failed, no peer left); the files
      // written so far stay.
      const std::string failure = downloader.GetFailure().value_or("❌ Download failed");
      // Only peers were missing: another run can take up where this one ended.
      std::string_view hint;
      if (failure.starts_with("❌ All peers are gone")) {
        hint = fast ? kContinueHint : kContinueFastHint;
      } else if (failure.starts_with("❌ All peers")) {
        hint = kContinueHint;
      }
      beforeExit();
      common::Fatal(failure, hint);
    }
    if (got == common::RecvStatus::Item) {
      beforeExit();
      if (quiet) {
        downloader.Stop();
        common::Notice("🛑 Stopped at {:.1f}% ({}/{} pieces): {}\n", downloader.GetProgress(), mgr.GetDownloaded(),
                       mgr.GetWantedCount(), fetchedSummary(leftAtStart - mgr.GetBytesLeft()));
        if (!downloader.IsComplete()) common::Notice("{}\n", kContinueHint);
        exitNow(0);
      }
      common::Print("\n🛑 Shutdown signal received. Stopping downloader...\n");
      downloader.Stop();
      common::Print("Downloader stopped. Exiting.\n");
      if (!downloader.IsComplete()) common::Print("{}\n", kContinueHint);
      exitNow(0);
    }
    // A tick, or with --fast the completion before it.
    if (!completedNow) nextTick += interval;
    if (quiet) {
      const torrent::Downloader::Status status = downloader.GetStatus();
      recent.Add(Clock::now(), status.ReceivedBytes);
      if (completedNow || downloader.IsComplete()) {
        common::Notice("🎉 Download completed: {}, saved to {}\n", fetchedSummary(leftAtStart - mgr.GetBytesLeft()),
                       common::EscapeBytes(outputDir));
        finish();
      }
      const std::string line = common::FormatStatusLine({downloader.GetProgress(), mgr.GetDownloaded(),
                                                         mgr.GetWantedCount(), recent.PerSecond(), mgr.GetBytesLeft(),
                                                         status.Downloading, status.Connected});
      if (inPlace) {
        struct winsize size {};
        const std::size_t columns = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
        common::ShowStatusInPlace(common::FitToWidth(line, columns));
      } else if (tick % kStatusLinesEvery == 0) {
        common::Notice("{}\n", line);
        common::FlushOut();
      }
      continue;
    }
    const double progress = downloader.GetProgress();
    const bool completion = completedNow || downloader.IsComplete();
    const double speed = mgr.GetDownloadSpeed();
    common::Print("📊 Progress: {:.2f}% ({}/{} pieces) | Speed: {:.2f} KB/s\n", progress, mgr.GetDownloaded(),
               mgr.GetWantedCount(), speed / 1024);
    common::FlushOut();
    if (completion) {
      common::Print("\n🎉 Download completed! Files saved to: {}\n", common::EscapeBytes(outputDir));
      finish();
    }
  }
}

// Standard descriptors that were closed are opened on /dev/null: otherwise
// the next socket or output file would get descriptor 1 and the log would
// be written into it.
void guardStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

// A thread or buffer that the system refuses (a low ulimit -v or -u) ends
// the run with a line and status 1, as any failed stage does, not with an
// abort; anything else still aborts.
// Memory held back for that line: printing it allocates, and memory may be
// what ran out.
char* terminateReserve = nullptr;

[[noreturn]] void onTerminate() {
  delete[] std::exchange(terminateReserve, nullptr);
  if (const std::exception_ptr thrown = std::current_exception()) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
      common::Fatal("❌ Out of memory: raise the limit on memory (ulimit -v) or free some");
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::resource_unavailable_try_again) {
        common::Fatal(fmt::format("❌ Could not start a thread: {}: raise the limits on memory and processes "
                                  "(ulimit -v, ulimit -u)",
                                  e.code().message()));
      }
    } catch (...) {
    }
  }
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  terminateReserve = new char[1 << 20];
  std::set_terminate(onTerminate);
  // Two malloc arenas: with one per task (twenty and more), each keeps freed
  // piece buffers of its own and peak memory grows with the run's length.
  ::mallopt(M_ARENA_MAX, 2);
  guardStandardDescriptors();
  // A log reader that went away must not end the download: writes then fail
  // instead (sockets already send with MSG_NOSIGNAL).
  ::signal(SIGPIPE, SIG_IGN);
  // Standard output on a thread of its own, in batches: a stalled terminal
  // holds up no peer, and the per-block lines cost no system call each. Each
  // stage hands over what it printed, so the log lags by 50 ms at most.
  common::WriteOutOnItsOwnThread();

  const Invocation inv = parseCommandLine(argc, argv);
  common::SetQuiet(inv.quiet);
  const std::string& outputDir = inv.outputDir;
  // Read before anything is printed: --list and --select need its files.
  // With --fast a torrent with web seeds needs no tracker; --list, which
  // asks none, lists it either way.
  common::Result<torrent::Torrent> opened =
      torrent::Open(inv.torrentFile, {.WebSeedsWithoutTracker = inv.fast || inv.list});
  if (inv.list) {
    if (!opened) torrentUnreadable(inv, opened.error());
    common::WriteOut(fileTable(*opened));
    exitNow(0);
  }
  // One flag per file, and per piece: what a --select run fetches.
  std::vector<bool> wantedFiles, wantedPieces;
  if (inv.select && opened) {
    const std::vector<file::FileInfo> files = torrent::createFileInfoFromTorrent(*opened);
    auto chosen = torrent::ParseFileSelection(*inv.select, files.size());
    if (!chosen) usageError(fmt::format("--select {} (see torrent-download --help)", chosen.error().Message()));
    wantedFiles = std::move(*chosen);
    wantedPieces =
        torrent::WantedPieces(files, opened->Info->PieceLength, opened->Info->GetTotalLength(), wantedFiles);
  }
  const torrent::Torrent t = parseTorrentStage(inv, std::move(opened));
  outputDirStage(outputDir);
  const common::Bytes20 peerID = peerIdStage();
  torrent::DownloaderOptions options;
  options.Fast = inv.fast;
  if (inv.fast) options.WebSeeds = t.WebSeeds;
  const NoPeers noPeers{.webSeeds = !t.WebSeeds.empty(), .fast = inv.fast};
  options.PlaceRules.MaxPeers = inv.peers;
  options.PlaceRules.MaxConnections = inv.peers + kSpareConnections;
  // A peer that names our address lets us skip it when a tracker lists us.
  if (inv.fast) options.PlaceRules.OurPort = static_cast<int>(kAnnouncePort);
  auto downloader = std::make_unique<torrent::Downloader>(t, outputDir, options);
  if (!wantedFiles.empty()) {
    // Before the claim: files left alone are neither checked nor created.
    if (auto st = downloader->GetPieceMgr().GetWriter().SelectFiles(wantedFiles); !st) {
      common::Fatal(fmt::format("❌ Failed to initialize file system: {}", st.error().Message()));
    }
    // Only they are asked for, counted in the progress and checked by --continue.
    downloader->GetPieceMgr().SetWantedPieces(wantedPieces);
  }
  claimStage(*downloader, inv.resume);
  if (inv.resume) checkStage(*downloader, outputDir);
  const int64_t left = downloader->GetPieceMgr().GetBytesLeft();
  spaceStage(outputDir, left);
  const int64_t numWant =
      inv.fast ? std::max<int64_t>(kFastPeersWanted, options.PlaceRules.MaxConnections) : kPeersWanted;
  std::shared_ptr<FastTrackers> trackers;
  // A torrent without a tracker (taken for its web seeds) has none to ask.
  if (inv.fast && !t.Trackers().empty()) trackers = std::make_shared<FastTrackers>(t);
  const tracker::TrackerResponse announced =
      announceStage(t, peerID, left, numWant, inv.fast ? trackers.get() : nullptr, noPeers);
  const std::shared_ptr<Signals> signals = notifySignals();
  downloaderStage(*downloader);
  std::optional<std::string> giveUp =
      connectStage(t, peerID, announced, *downloader, noPeers, trackers != nullptr, *signals);
  // Before any exit of the monitor: no more announces, and with --fast the
  // tracker that answered hears that we are gone.
  std::function<void()> beforeExit = [] {};
  if (trackers) {
    const tracker::TrackerRequest request = announceRequest(t, peerID, left, numWant);
    auto askingAgain =
        std::make_shared<AskingAgain>(trackers, request, announced, left, *downloader, std::move(giveUp));
    askingAgain->Start();
    beforeExit = [askingAgain, trackers, request, left, &downloader = *downloader]() mutable {
      askingAgain->Stop();
      tracker::TrackerRequest stopped = request;
      stopped.Left = downloader.GetPieceMgr().GetBytesLeft();
      stopped.Downloaded = left - stopped.Left;
      trackers->SayStopped(stopped);
    };
  }
  monitorStage(*downloader, outputDir, left, inv.fast, std::move(beforeExit), *signals);
}

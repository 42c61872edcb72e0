// Feeds a synthetic torrent's blocks through the piece manager into real files
// and reports the throughput, the peak resident memory, and where the time of
// one piece goes (hashing, copying into the piece, writing, flushing).
//
// usage: storage_bench [total MiB = 1024] [piece KiB = 256 and 1024]
// Files go to a fresh directory under /tmp that is removed afterwards.
//
// usage: storage_bench check FILE.torrent DIR [tasks = one per core] [read KiB = 1024]
// Checks the torrent's files under DIR as a continued download does
// (Manager::InitializeFromDisk) and reports the time, the speed and what was
// found; bench/check_bench.sh runs it beside another client's check.

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/pieces/manager.hpp"
#include "internal/pieces/piece.hpp"
#include "internal/torrent/parser.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Deterministic, incompressible-looking content of one piece.
void fill(std::vector<uint8_t>& buf, int64_t piece) {
  uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(piece + 1);
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(buf.data() + i, &x, 8);
  }
}

common::Bytes20 sha1(std::span<const uint8_t> data) {
  common::Bytes20 d;
  EVP_Digest(data.data(), data.size(), d.data(), nullptr, EVP_sha1(), nullptr);
  return d;
}

long peakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct Quiet {  // the manager prints several lines per piece
  Quiet() {
    std::fflush(stdout);
    saved = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
  int saved;
};

void run(int64_t total, int64_t pieceLength) {
  const int64_t count = (total + pieceLength - 1) / pieceLength;
  std::vector<uint8_t> buf(static_cast<size_t>(pieceLength));
  const double mib = static_cast<double>(total) / (1 << 20);

  // The expected digests (untimed).
  std::vector<common::Bytes20> hashes(static_cast<size_t>(count));
  for (int64_t p = 0; p < count; ++p) {
    fill(buf, p);
    hashes[static_cast<size_t>(p)] = sha1(buf);
  }

  // Content generation alone, to subtract it from the whole road below.
  auto t = Clock::now();
  for (int64_t p = 0; p < count; ++p) fill(buf, p);
  const double gen = seconds(t);

  // The stages alone, over one piece's bytes (their speed does not depend on
  // the content) and at most 256 MiB of pieces (nor on the torrent's size).
  const int64_t stages = std::min<int64_t>(count, (int64_t{256} << 20) / pieceLength);
  // Hashing: one digest per piece.
  common::Bytes20 sink{};
  t = Clock::now();
  for (int64_t p = 0; p < stages; ++p) sink[p % 20] ^= sha1(buf)[0];
  const double hash = seconds(t);

  // Copying blocks into a piece (allocation of its buffer included).
  t = Clock::now();
  for (int64_t p = 0; p < stages; ++p) {
    pieces::Piece piece(p, {}, pieceLength);
    for (int64_t b = 0; b < pieceLength; b += pieces::kBlockSize) {
      (void)piece.SetBlock(b, std::span(buf).subspan(static_cast<size_t>(b), pieces::kBlockSize));
    }
  }
  const double copy = seconds(t);

  char tmpl[] = "/tmp/storage-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);

  // Writing alone, then writing with a flush per piece, into a sparse file.
  double write = 0, flush = 0;
  for (bool sync : {false, true}) {
    const std::string path = dir + "/raw";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    (void)::ftruncate(fd, stages * pieceLength);
    t = Clock::now();
    for (int64_t p = 0; p < stages; ++p) {
      (void)!::pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(p * pieceLength));
      if (sync) ::fdatasync(fd);
    }
    if (!sync) ::fdatasync(fd);  // outside the timing: not part of the write cost
    (sync ? flush : write) = seconds(t);
    ::close(fd);
    std::filesystem::remove(path);
  }
  flush -= write;

  // The whole road: blocks through HandlePieceMessage into the output file.
  auto manager = pieces::NewManager(hashes, pieceLength, total, {{"data.bin", total, 0}}, dir);
  int64_t failures = 0;
  double whole;
  {
    Quiet quiet;
    if (!manager->Initialize()) failures++;
    t = Clock::now();
    for (int64_t p = 0; p < count; ++p) {
      fill(buf, p);
      for (int64_t b = 0; b < pieceLength; b += pieces::kBlockSize) {
        if (!manager->HandlePieceMessage(p, b, std::span(buf).subspan(static_cast<size_t>(b), pieces::kBlockSize))) {
          failures++;
        }
      }
    }
    whole = seconds(t) - gen;
    (void)manager->Close();
  }
  const bool complete = manager->IsComplete();
  std::filesystem::remove_all(dir);

  fmt::print("{:6.0f} MiB, {:4} KiB pieces: {:7.1f} MiB/s through HandlePieceMessage ({:.2f} s{}{})\n", mib,
             pieceLength / 1024, mib / whole, whole, complete ? "" : ", INCOMPLETE",
             failures ? fmt::format(", {} failures", failures) : "");
  const double n = static_cast<double>(stages);
  fmt::print("    per piece: hash {:6.1f} us ({:6.0f} MiB/s) | copy {:5.1f} us | write {:6.1f} us | flush {:7.1f} us\n",
             hash / n * 1e6, n * static_cast<double>(pieceLength) / (1 << 20) / hash, copy / n * 1e6,
             write / n * 1e6, flush / n * 1e6);
  fmt::print("    share of the sum: hash {:.0f}% copy {:.0f}% write {:.0f}% flush {:.0f}%\n",
             100 * hash / (hash + copy + write + flush), 100 * copy / (hash + copy + write + flush),
             100 * write / (hash + copy + write + flush), 100 * flush / (hash + copy + write + flush));
  std::fflush(stdout);
  if (sink[0] == 0xFF && sink[1] == 0xFF) fmt::print(" ");  // keeps the digests alive
}

// The torrent's files as the downloader lays them out under the output directory.
std::vector<file::FileInfo> layout(const torrent::Info& info) {
  if (info.Files.empty()) return {{info.Name, info.Length.value_or(0), 0}};
  std::vector<file::FileInfo> files;
  int64_t offset = 0;
  for (const torrent::File& f : info.Files) {
    std::string path = info.Name;
    for (const std::string& element : f.Path) path += "/" + element;
    files.push_back({std::move(path), f.Length, offset});
    offset += f.Length;
  }
  return files;
}

int check(int argc, char** argv) {
  if (argc < 4) {
    fmt::print(stderr, "usage: storage_bench check FILE.torrent DIR [tasks] [read KiB]\n");
    return 2;
  }
  auto t = torrent::Open(argv[2]);
  if (!t) {
    fmt::print(stderr, "{}\n", t.error().Message());
    return 1;
  }
  const torrent::Info& info = *t->Info;
  pieces::CheckOptions options;
  if (argc > 4) options.Tasks = std::atoi(argv[4]);
  if (argc > 5) options.ReadSize = std::atoll(argv[5]) << 10;
  auto manager = pieces::NewManager(info.Pieces, info.PieceLength, info.GetTotalLength(), layout(info), argv[3]);
  const auto start = Clock::now();
  common::Result<int64_t> found = 0;
  {
    Quiet quiet;
    found = manager->InitializeFromDisk(options, [](const pieces::CheckProgress& p) {
      fmt::print(stderr, "  {}/{} pieces checked, {} good, {} MiB read\n", p.Checked, p.Total, p.Good,
                 p.BytesRead >> 20);
    });
  }
  const double took = seconds(start);
  if (!found) {
    fmt::print(stderr, "{}\n", found.error().Message());
    return 1;
  }
  const double gb = static_cast<double>(info.GetTotalLength()) / 1e9;
  fmt::print("{} of {} pieces of {} KiB good in {:.3f} s: {:.2f} GB/s, peak resident memory {} MiB\n", *found,
             manager->GetTotalPieces(), info.PieceLength >> 10, took, gb / took, peakRssKiB() / 1024);
  return *found == manager->GetTotalPieces() ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "check") return check(argc, argv);
  const int64_t totalMiB = argc > 1 ? std::atoll(argv[1]) : 1024;
  std::vector<int64_t> pieceKiB;
  if (argc > 2) {
    pieceKiB.push_back(std::atoll(argv[2]));
  } else {
    pieceKiB = {256, 1024};
  }
  for (int64_t kib : pieceKiB) run(totalMiB << 20, kib << 10);
  fmt::print("peak resident memory: {} MiB\n", peakRssKiB() / 1024);
}

// Feeds a synthetic torrent's blocks through the piece manager into real files
// and reports the throughput, the peak resident memory, and where the time of
// one piece goes (hashing, copying into the piece, writing, flushing).
//
// usage: storage_bench [total MiB = 1024] [piece KiB = 256 and 1024]
// Files go to a fresh directory under /tmp that is removed afterwards.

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

}  // namespace

int main(int argc, char** argv) {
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

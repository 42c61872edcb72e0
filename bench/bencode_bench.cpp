// Decodes a synthetic 10 MB metainfo file (a large "pieces" string and many
// file entries) repeatedly and reports the decode rate next to a plain copy
// of the same bytes, which is the ceiling.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/bencode/bencode_decode.hpp"

namespace {

std::string str(const std::string& s) { return fmt::format("{}:{}", s.size(), s); }

std::string makeMetainfo(size_t files, size_t pieceBytes) {
  std::string out = "d8:announce" + str("http://tracker.example:6969/announce") +
                    "10:created by" + str("bench") + "13:creation datei1700000000e4:infod5:filesl";
  for (size_t i = 0; i < files; ++i) {
    out += fmt::format("d6:lengthi{}e4:pathl", 1000 + i * 7);
    out += str(fmt::format("dir{:04}", i % 100));
    out += str(fmt::format("sample-file-{:06}.bin", i));
    out += "ee";
  }
  out += "e4:name" + str("dataset") + "12:piece lengthi262144e6:pieces";
  std::string pieces(pieceBytes, '\0');
  uint32_t x = 12345;
  for (auto& c : pieces) {  // hash-like bytes
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  out += str(pieces);
  out += "ee";
  return out;
}

double decodeRate(const std::string& data, int rounds, size_t& checksum) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto v = bencode::Decode(bytes);
    if (!v) {
      fmt::print(stderr, "decode failed: {}\n", v.error().Message());
      std::exit(1);
    }
    checksum += v->AsDict().size();
  }
  const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(data.size()) / 1e6 * rounds / sec;
}

}  // namespace

int main() {
  constexpr int kRounds = 30;
  size_t checksum = 0;
  struct Shape {
    const char* name;
    size_t files;
    size_t pieceBytes;
  };
  const Shape shapes[] = {
      {"40000 file entries + 8 MiB of piece hashes", 40000, 8 * 1024 * 1024},
      {"1 file entry + 10 MiB of piece hashes", 1, 10 * 1024 * 1024},
      {"150000 file entries + 20 KiB of piece hashes", 150000, 20 * 1024},
  };
  for (const auto& shape : shapes) {
    const std::string data = makeMetainfo(shape.files, shape.pieceBytes);
    const double rate = decodeRate(data, kRounds, checksum);
    fmt::print("decode {:.1f} MB ({}): {:.0f} MB/s, {:.2f} ms per file\n",
               static_cast<double>(data.size()) / 1e6, shape.name, rate,
               static_cast<double>(data.size()) / 1e3 / rate);
  }

  // The ceiling: one plain copy of 10 MB.
  const std::string data(10 * 1000 * 1000, 'x');
  std::vector<char> copy(data.size());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    std::memcpy(copy.data(), data.data(), data.size());
    checksum += static_cast<unsigned char>(copy[static_cast<size_t>(i)]);
  }
  const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("memcpy 10 MB into a reused buffer: {:.0f} MB/s\n", 10.0 * kRounds / sec);
  fmt::print("(checksum {})\n", checksum);
  return 0;
}

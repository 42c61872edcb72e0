#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace webseed::testing {

// Debian's nginx as a child of the test, on free loopback ports, serving
// Root() at "/" (and these fixed places):
//   /gone/...     404
//   /busy/...     503 with "Retry-After: 2"
//   /moved/X      302 to /X
//   /loop/...     302 to itself, for ever
//   /norange/X    X, ignoring Range (200 with the whole file)
// and, when the openssl tool is there, the same over TLS with a
// self-signed certificate on TlsPort().
class Nginx {
 public:
  Nginx();
  // Stops nginx and removes its directory.
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Empty when it runs; else why not, with its error log.
  const std::string& Failure() const { return failure_; }
  std::string Url(std::string_view path) const;     // http://127.0.0.1:PORT + path
  std::string TlsUrl(std::string_view path) const;  // empty without TLS
  // Writes a file under the root, making its folders.
  void Put(const std::string& relative, std::string_view bytes) const;

 private:
  std::string start();

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  uint16_t tlsPort_ = 0;
  std::string failure_;
};

// n bytes that differ at every offset a wrong range could start from.
std::string Pattern(size_t n, uint32_t seed);

}  // namespace webseed::testing

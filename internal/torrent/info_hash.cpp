#include "internal/torrent/info_hash.hpp"

#include <openssl/evp.h>

namespace torrent {

common::Result<common::Bytes20> SHA1(std::span<const uint8_t> data) {
  common::Bytes20 out{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha1(), nullptr) != 1 ||
      size != out.size()) {
    return common::Errorf("SHA-1 digest failed");
  }
  return out;
}

}  // namespace torrent

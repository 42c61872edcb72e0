#include "internal/torrent/peer_record.hpp"

#include <span>

#include "internal/common/console.hpp"

namespace torrent {

PeerRecord::PeerRecord(std::shared_ptr<peer::Connection> c, std::string addr, std::optional<std::size_t> index)
    : conn(std::move(c)),
      name(conn->Name()),
      address(common::EscapeBytes(addr)),
      poolIndex(index),
      id(pieces::NextSenderId()) {}

}  // namespace torrent

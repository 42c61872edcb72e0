#include "internal/torrent/peer_record.hpp"

#include <atomic>
#include <span>

#include "internal/common/console.hpp"

namespace torrent {

namespace {

std::atomic<pieces::SenderId> lastId{pieces::kUnknownSender};

}  // namespace

PeerRecord::PeerRecord(std::shared_ptr<peer::Connection> c, std::string addr, std::optional<std::size_t> index)
    : conn(std::move(c)),
      name(conn->Name()),
      address(common::EscapeBytes(addr)),
      poolIndex(index),
      id(++lastId) {}

}  // namespace torrent

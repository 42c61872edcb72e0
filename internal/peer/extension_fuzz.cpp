// Extension handshakes from arbitrary bytes: parsing must end in a value or
// an error, never a crash, and what it keeps must stay within its bounds.
#include <cstdlib>

#include "internal/peer/extension.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = peer::ParseExtensionHandshake({data, size});
  if (!got) return 0;
  if (got->Client && got->Client->size() > peer::kMaxClientLength) std::abort();
  if (got->Messages.size() > peer::kMaxExtensionNames) std::abort();
  for (const auto& [name, id] : got->Messages) {
    if (name.size() > peer::kMaxExtensionNameLength) std::abort();
  }
  if (got->YourIP && got->YourIP->empty()) std::abort();
  return 0;
}

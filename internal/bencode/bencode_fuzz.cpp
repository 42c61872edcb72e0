#include <cstddef>
#include <cstdint>

#include "internal/bencode/bencode_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = bencode::Decode({data, size});
  // The step-by-step walk of a dictionary, as the metainfo parser drives it.
  if (size > 0 && data[0] == 'd') {
    bencode::BencodeDecoder d = bencode::NewDecoder({data, size});
    d.Pos = 1;
    while (d.Pos < static_cast<int64_t>(size) && data[d.Pos] != 'e') {
      if (!d.DecodeString()) break;
      const int64_t start = d.Pos;
      if (!d.Decode()) break;
      if (d.Pos <= start || d.Pos > static_cast<int64_t>(size)) __builtin_trap();
    }
  }
  return 0;
}

// The datagram record decoder on arbitrary bytes: no crash, no read outside the input,
// views inside the input, and every record it yields survives our own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tunnel/udp_records.hpp"

using quillmoth::tunnel::RecordDecoder;
using quillmoth::tunnel::RecordView;

namespace {

bool inside(std::span<const uint8_t> in, const void* p, size_t n) {
  auto b = reinterpret_cast<const uint8_t*>(p);
  return n == 0 || (b >= in.data() && b + n <= in.data() + in.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  RecordDecoder dec;
  size_t pos = 0;
  while (pos < in.size()) {
    RecordView r;
    auto st = dec.Next(in.subspan(pos), r);
    if (st.err) break;
    if (st.consumed > in.size() - pos) std::abort();
    pos += st.consumed;
    if (!st.record) {
      // More bytes are needed than there are: the need must say so.
      if (st.need <= in.size() - pos) std::abort();
      break;
    }
    if (!inside(in, r.Src.data(), r.Src.size()) || !inside(in, r.Payload.data(), r.Payload.size())) std::abort();
    // Our own encoding of the record decodes to the same record.
    std::vector<uint8_t> stream(quillmoth::tunnel::RecordDefinition().begin(), quillmoth::tunnel::RecordDefinition().end());
    std::vector<uint8_t> value;
    quillmoth::tunnel::EncodeRecordValue(value, r.Src, r.Payload);
    stream.insert(stream.end(), value.begin(), value.end());
    RecordDecoder again;
    RecordView back;
    auto st2 = again.Next(stream, back);
    if (st2.err || !st2.record || st2.consumed != stream.size() || back.Src != r.Src ||
        !std::equal(back.Payload.begin(), back.Payload.end(), r.Payload.begin(), r.Payload.end())) {
      std::abort();
    }
  }
  return 0;
}

// Every SSH message decoder on hostile bytes: decoding must never read out of
// bounds, and what decodes must re-encode to bytes that decode to the same message.
// The version reader and the authentication machine get the same input.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ssh/connection/auth.hpp"
#include "ssh/messages.hpp"
#include "ssh/transport/version.hpp"

namespace ssh = quillmoth::ssh;

namespace {

template <typename M>
void Check(std::span<const uint8_t> data) {
  auto m = M::Decode(data);
  if (!m) return;
  auto again = ssh::Marshal(*m);
  auto m2 = M::Decode(again);
  if (!m2 || ssh::Marshal(*m2) != again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = bytes[0];
  std::span<const uint8_t> data(bytes + 1, size - 1);
  switch (which % 20) {
    case 0: Check<ssh::KexInit>(data); break;
    case 1: Check<ssh::KexDHInit>(data); break;
    case 2: Check<ssh::KexDHReply>(data); break;
    case 3: Check<ssh::Disconnect>(data); break;
    case 4: Check<ssh::Unimplemented>(data); break;
    case 5: Check<ssh::ServiceMessage>(data); break;
    case 6: Check<ssh::UserauthRequest>(data); break;
    case 7: Check<ssh::UserauthFailure>(data); break;
    case 8: Check<ssh::UserauthBanner>(data); break;
    case 9: Check<ssh::GlobalRequestMsg>(data); break;
    case 10: Check<ssh::GlobalReplyMsg>(data); break;
    case 11: Check<ssh::ChannelOpenMsg>(data); break;
    case 12: Check<ssh::ChannelOpenConfirmMsg>(data); break;
    case 13: Check<ssh::ChannelOpenFailureMsg>(data); break;
    case 14: Check<ssh::ChannelWindowAdjustMsg>(data); break;
    case 15: Check<ssh::ChannelDataMsg>(data); break;
    case 16: Check<ssh::ChannelExtendedDataMsg>(data); break;
    case 17: Check<ssh::ChannelSimpleMsg>(data); break;
    case 18: Check<ssh::ChannelRequestMsg>(data); break;
    case 19: {
      ssh::transport::VersionReader vr;
      auto r = vr.Feed(data);
      if (r.consumed > data.size()) std::abort();
      // The authentication machine fed the same bytes as a run of messages.
      ssh::connection::PasswordAuth auth("u", "p");
      auth.Start();
      size_t pos = 0;
      while (pos < data.size()) {
        size_t n = std::min<size_t>(data[pos] % 64 + 1, data.size() - pos);
        auto step = auth.Handle(data.subspan(pos, n));
        if (step.err) break;
        pos += n;
      }
      break;
    }
  }
  ssh::PeekRecipient(data);
  return 0;
}

// libFuzzer target for the packet opener. The first byte picks the cipher/MAC (or
// "none") and the mode:
//  - raw (top bit clear): the rest is received bytes, delivered in chunks whose
//    sizes come from the second byte; the opener must never crash or over-read;
//  - sealed (top bit set): the rest is split into payloads that a sealer with the
//    same keys turns into packets; one byte is flipped unless the flip position is
//    past the end. Unflipped, every payload must come back intact; flipped, the
//    opener must stop short of the whole stream (for "none", only stay in bounds).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ssh/crypto/packet_codec.hpp"

namespace {

using quillmoth::ssh::crypto::DirectionKeys;
using quillmoth::ssh::crypto::KeySizesFor;
using quillmoth::ssh::crypto::PacketOpener;
using quillmoth::ssh::crypto::PacketSealer;

struct Suite {
  const char *cipher, *mac;
};
constexpr Suite kSuites[] = {
    {"none", ""},
    {"aes128-gcm@openssh.com", ""},
    {"aes256-gcm@openssh.com", ""},
    {"chacha20-poly1305@openssh.com", ""},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes192-ctr", "hmac-sha2-512-etm@openssh.com"},
    {"aes256-ctr", "hmac-sha2-256"},
    {"aes128-ctr", "hmac-sha2-512"},
    {"aes256-ctr", "hmac-sha1"},
};

DirectionKeys FixedKeys(const Suite& s) {
  auto sizes = KeySizesFor(s.cipher, s.mac);
  if (!sizes) __builtin_trap();
  return {s.cipher, s.mac, std::vector<uint8_t>(sizes->iv, 0x11), std::vector<uint8_t>(sizes->key, 0x22),
          std::vector<uint8_t>(sizes->mac_key, 0x33)};
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void Raw(const Suite& s, const uint8_t* data, size_t size) {
  if (size < 1) return;
  PacketOpener opener;
  Check(opener.SetKeys(FixedKeys(s)).ok());
  const size_t chunk = 1 + data[0] % 64;
  data++, size--;
  // Chunks go through WritableArea/Commit, as the transport delivers them.
  for (size_t pos = 0; pos < size;) {
    const size_t n = std::min(chunk, size - pos);
    auto area = opener.WritableArea(n);
    Check(area.size() >= n);
    std::memcpy(area.data(), data + pos, n);
    opener.Commit(n);
    pos += n;
    for (;;) {
      auto r = opener.Next();
      if (r.status == PacketOpener::Status::NeedMore) break;
      if (r.status == PacketOpener::Status::Failed) {
        Check(!r.err.ok() && opener.Next().status == PacketOpener::Status::Failed);
        return;
      }
      // Touch the payload so an out-of-bounds view is caught by ASan.
      volatile uint8_t sink = 0;
      for (uint8_t b : r.payload) sink = sink ^ b;
    }
  }
}

void Sealed(const Suite& s, const uint8_t* data, size_t size) {
  if (size < 3) return;
  const size_t flip_at = (size_t{data[0]} << 8) | data[1];
  const uint8_t pieces = data[2] % 8 + 1;
  data += 3, size -= 3;
  PacketSealer sealer;
  PacketOpener opener;
  Check(sealer.SetKeys(FixedKeys(s)).ok() && opener.SetKeys(FixedKeys(s)).ok());
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint8_t> wire;
  for (size_t i = 0, step = size / pieces + 1; i < size; i += step) {
    payloads.emplace_back(data + i, data + std::min(size, i + step));
    sealer.Seal(payloads.back(), wire);
  }
  const bool flipped = flip_at < wire.size();
  if (flipped) wire[flip_at] ^= 0x80;
  opener.Feed(wire);
  // A flip in clear packets can reframe the stream; only the bounds matter there.
  const bool checked = !flipped || std::string_view(s.cipher) != "none";
  size_t got = 0;
  for (;;) {
    auto r = opener.Next();
    if (r.status == PacketOpener::Status::NeedMore) break;
    if (r.status == PacketOpener::Status::Failed) {
      Check(flipped);
      return;
    }
    if (!checked) continue;
    Check(got < payloads.size());
    const auto& want = payloads[got++];
    Check(r.payload.size() == want.size() && std::equal(want.begin(), want.end(), r.payload.begin()));
  }
  // Without a flip everything arrives; with one, an authenticated cipher cannot
  // have delivered the whole stream unchanged.
  if (!flipped) Check(got == payloads.size());
  if (flipped && checked) Check(got < payloads.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Suite& s = kSuites[(data[0] & 0x7f) % std::size(kSuites)];
  if (data[0] & 0x80) {
    Sealed(s, data + 1, size - 1);
  } else {
    Raw(s, data + 1, size - 1);
  }
  return 0;
}

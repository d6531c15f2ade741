#pragma once
// One direction's packet protection, as used by the packet codec. A cipher works on
// a whole packet in place: `packet` is the 4-byte length field followed by the
// padding length, payload and padding; `tag` is the MAC or AEAD tag after it.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "ssh/crypto/packet_codec.hpp"
#include "ssh/wire/big_endian.hpp"

namespace quillmoth::ssh::crypto::detail {

struct PacketShape {
  size_t block_size = 8;      // alignment unit, at least 8
  size_t tag_size = 0;        // MAC or tag bytes after the packet
  size_t head_size = 4;       // bytes the opener needs to learn the packet length
  bool length_outside = false;  // length field excluded from the alignment (AEAD, etm)
};

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  const PacketShape& shape() const { return shape_; }

  // Encrypts `packet` and writes the tag. The end of the payload area (before the
  // padding) is filled from `payload` while encrypting, saving a separate copy pass;
  // the other bytes (with any head of the payload) are encrypted in place. Failure here is a broken invariant (the keys
  // were accepted), so implementations throw.
  virtual void Seal(uint32_t seq, std::span<uint8_t> packet, std::span<const uint8_t> payload,
                    std::span<uint8_t> tag) = 0;
  // The packet length from the first head_size bytes; may decrypt them in place
  // (only ciphers whose MAC covers the plaintext do so).
  virtual uint32_t PacketLength(uint32_t seq, std::span<uint8_t> head) = 0;
  // Checks the tag, then decrypts the rest of `packet` in place. False when the tag
  // does not match (or the library fails), in which case the packet is garbage.
  virtual bool Open(uint32_t seq, std::span<uint8_t> packet, std::span<const uint8_t> tag) = 0;

 protected:
  PacketShape shape_;
};

// The cipher for `keys`, with key sizes checked; "none" gives the plain codec.
common::Error MakePacketCipher(const DirectionKeys& keys, bool seal, std::unique_ptr<PacketCipher>& out);

// Per-cipher constructors (keys already checked against KeySizesFor).
std::unique_ptr<PacketCipher> MakeNone();
std::unique_ptr<PacketCipher> MakeAesGcm(const DirectionKeys& keys, bool seal);
// AES-GCM through the multi-buffer library, preferred to OpenSSL's; null where the
// CPU lacks what it needs.
std::unique_ptr<PacketCipher> MakeMultiBufferAesGcm(const DirectionKeys& keys);
std::unique_ptr<PacketCipher> MakeChaChaPoly(const DirectionKeys& keys);
std::unique_ptr<PacketCipher> MakeCtrHmac(const DirectionKeys& keys, bool seal);

using wire::GetU32;
using wire::PutU32;

// A packet to seal as three pieces of (destination, source, length): the bytes
// before `payload` (from `from`: 0 to include the length field, 4 without; they hold
// the padding length and any head of the payload already in place), `payload` taken
// from the caller's buffer (the payload's last bytes), and the padding.
struct SealPieces {
  struct Piece {
    uint8_t* out;
    const uint8_t* in;
    size_t len;
  };
  Piece piece[3];
  SealPieces(std::span<uint8_t> packet, std::span<const uint8_t> payload, size_t from) {
    uint8_t* p = packet.data();
    const size_t pad_at = packet.size() - p[4];  // (the padding length, still clear)
    const size_t payload_at = pad_at - payload.size();
    piece[0] = {p + from, p + from, payload_at - from};
    piece[1] = {p + payload_at, payload.data(), payload.size()};
    piece[2] = {p + pad_at, p + pad_at, packet.size() - pad_at};
  }
  // Runs `crypt(out, in, len)` over the pieces in order; false if one fails.
  template <typename F>
  bool Each(F&& crypt) const {
    for (const Piece& c : piece)
      if (c.len && !crypt(c.out, c.in, c.len)) return false;
    return true;
  }
};

// Throws for a library failure on a path that cannot fail with valid inputs.
[[noreturn]] void ThrowLibraryFailure(const char* what);

}  // namespace quillmoth::ssh::crypto::detail

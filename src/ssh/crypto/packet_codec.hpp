#pragma once
// The SSH binary packet protocol (RFC 4253 section 6) without I/O: a sealer turns
// payloads into wire bytes and an opener turns wire bytes back into payloads, each
// with the keys of its direction. Packets are encrypted and decrypted in place; no
// heap allocation per packet.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quillmoth::ssh::crypto {

// Largest packet accepted (length field), checked before any allocation.
inline constexpr uint32_t kMaxPacketLength = 256 * 1024;

// Keys of one direction, derived after a key exchange.
struct DirectionKeys {
  std::string cipher;  // e.g. "aes128-gcm@openssh.com"
  std::string mac;     // empty for AEAD ciphers
  std::vector<uint8_t> iv, key, mac_key;
};

struct KeySizes {
  size_t iv = 0, key = 0, mac_key = 0;
};
// Sizes the key derivation must produce; none for an unknown cipher or MAC.
std::optional<KeySizes> KeySizesFor(std::string_view cipher, std::string_view mac);
bool IsAEAD(std::string_view cipher);
// Preference order: AES-GCM first when the CPU has AES instructions, else
// chacha20-poly1305 first.
std::vector<std::string> SupportedCiphers();
std::vector<std::string> SupportedMACs();
// Bytes after which the client re-keys by default (RFC 4344): 1 GiB for
// chacha20-poly1305, 64 GiB for AES.
uint64_t DefaultRekeyBytes(std::string_view cipher);

class PacketSealer {
 public:
  PacketSealer();
  ~PacketSealer();
  PacketSealer(PacketSealer&&) noexcept;
  PacketSealer& operator=(PacketSealer&&) noexcept;

  // Switches to new keys (after our SSH_MSG_NEWKEYS was sealed).
  common::Error SetKeys(const DirectionKeys& keys);
  // Appends one packet carrying `payload` to `out`: length, padding length, payload,
  // random padding, then the MAC or tag; advances the sequence number. A payload
  // whose packet would exceed kMaxPacketLength is a caller bug (std::length_error).
  void Seal(std::span<const uint8_t> payload, std::vector<uint8_t>& out);
  // The same into caller-owned room, for a send buffer kept at a fixed size (growing
  // a vector zero-fills the new bytes first, an extra pass over each packet).
  // `out` must hold at least SealedSize(payload.size()) bytes; returns the bytes
  // written, which equal SealedSize.
  size_t SealInto(std::span<const uint8_t> payload, std::span<uint8_t> out);
  // The same for the payload `head` followed by `payload` (a message's fields before
  // its data): the data is encrypted from where it lies.
  size_t SealInto(std::span<const uint8_t> head, std::span<const uint8_t> payload, std::span<uint8_t> out);
  // Bytes Seal/SealInto produce for a payload of `payload_size` under the current keys.
  size_t SealedSize(size_t payload_size) const;
  uint32_t sequence() const;
  void reset_sequence();  // strict key exchange
  // Starts from sequence number `seq` (tests and fuzzing: packets near the 2^32 wrap).
  void set_sequence(uint32_t seq);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class PacketOpener {
 public:
  enum class Status { NeedMore, Packet, Failed };
  struct Result {
    Status status = Status::NeedMore;
    std::span<const uint8_t> payload;  // valid until the next call on the opener
    common::Error err;                 // for Failed: bad length, bad MAC, bad padding
  };

  PacketOpener();
  ~PacketOpener();
  PacketOpener(PacketOpener&&) noexcept;
  PacketOpener& operator=(PacketOpener&&) noexcept;

  // Room for at least `min` received bytes; write into it, then Commit.
  std::span<uint8_t> WritableArea(size_t min);
  void Commit(size_t n);
  // Copies received bytes in (convenience for tests and fuzzing).
  void Feed(std::span<const uint8_t> data);
  // Decodes the next complete packet, in place. Never reads past one packet, so keys
  // can change between calls.
  Result Next();
  // Switches to new keys (after the peer's SSH_MSG_NEWKEYS was opened).
  common::Error SetKeys(const DirectionKeys& keys);
  uint32_t sequence() const;
  void reset_sequence();  // strict key exchange
  // Starts from sequence number `seq` (tests and fuzzing: packets near the 2^32 wrap).
  void set_sequence(uint32_t seq);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmoth::ssh::crypto

// The binary packet framing: padding, sequence numbers and the receive buffer.
#include "ssh/crypto/packet_codec.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "ssh/crypto/packet_cipher.hpp"

namespace quillmoth::ssh::crypto {
namespace detail {
namespace {

// Before the first NEWKEYS: clear packets aligned to 8 bytes, no MAC.
class NoneCipher final : public PacketCipher {
 public:
  NoneCipher() { shape_ = {.block_size = 8, .tag_size = 0, .head_size = 4, .length_outside = false}; }
  void Seal(uint32_t, std::span<uint8_t> packet, std::span<const uint8_t> payload, std::span<uint8_t>) override {
    if (!payload.empty()) std::memcpy(packet.data() + packet.size() - packet[4] - payload.size(), payload.data(), payload.size());
  }
  uint32_t PacketLength(uint32_t, std::span<uint8_t> head) override { return GetU32(head.data()); }
  bool Open(uint32_t, std::span<uint8_t>, std::span<const uint8_t>) override { return true; }
};

}  // namespace

std::unique_ptr<PacketCipher> MakeNone() { return std::make_unique<NoneCipher>(); }

}  // namespace detail

// ---------------------------------------------------------------------------------
// Sealer

struct PacketSealer::Impl {
  std::unique_ptr<detail::PacketCipher> cipher = detail::MakeNone();
  uint32_t seq = 0;
  // Padding bytes come from a pool refilled in batches: one RAND_bytes call per
  // many packets instead of one per packet.
  std::array<uint8_t, 4096> pool{};
  size_t pool_pos = pool.size();

  const uint8_t* Random(size_t n) {
    if (pool.size() - pool_pos < n) {
      if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1)
        detail::ThrowLibraryFailure("random padding");
      pool_pos = 0;
    }
    const uint8_t* p = pool.data() + pool_pos;
    pool_pos += n;
    return p;
  }
};

PacketSealer::PacketSealer() : impl_(std::make_unique<Impl>()) {}
PacketSealer::~PacketSealer() = default;
PacketSealer::PacketSealer(PacketSealer&&) noexcept = default;
PacketSealer& PacketSealer::operator=(PacketSealer&&) noexcept = default;

common::Error PacketSealer::SetKeys(const DirectionKeys& keys) {
  std::unique_ptr<detail::PacketCipher> cipher;
  if (auto err = detail::MakePacketCipher(keys, true, cipher)) return err;
  impl_->cipher = std::move(cipher);
  return {};
}

namespace {

// Padding for `payload_size` bytes: at least 4, up to the block boundary.
size_t PaddingFor(const detail::PacketShape& shape, size_t payload_size) {
  const size_t bs = shape.block_size;
  const size_t aligned = 1 + payload_size + (shape.length_outside ? 0 : 4);
  size_t padding = bs - aligned % bs;
  if (padding < 4) padding += bs;
  return padding;
}

}  // namespace

size_t PacketSealer::SealedSize(size_t payload_size) const {
  const detail::PacketShape& shape = impl_->cipher->shape();
  return 4 + 1 + payload_size + PaddingFor(shape, payload_size) + shape.tag_size;
}

size_t PacketSealer::SealInto(std::span<const uint8_t> payload, std::span<uint8_t> out) {
  return SealInto({}, payload, out);
}

size_t PacketSealer::SealInto(std::span<const uint8_t> head, std::span<const uint8_t> payload, std::span<uint8_t> out) {
  const detail::PacketShape& shape = impl_->cipher->shape();
  const size_t size = head.size() + payload.size();
  const size_t padding = PaddingFor(shape, size);
  const size_t packet_len = 1 + size + padding;
  if (packet_len > kMaxPacketLength) throw std::length_error("ssh: payload too large for one packet");
  const size_t total = 4 + packet_len + shape.tag_size;
  if (out.size() < total) throw std::length_error("ssh: SealInto given less than SealedSize bytes");

  // The cipher fills the payload area from `payload` as it encrypts (one pass
  // instead of a copy and then an in-place pass); a small head goes in first.
  uint8_t* p = out.data();
  detail::PutU32(p, static_cast<uint32_t>(packet_len));
  p[4] = static_cast<uint8_t>(padding);
  if (!head.empty()) std::memcpy(p + 5, head.data(), head.size());
  std::memcpy(p + 5 + size, impl_->Random(padding), padding);
  std::span<uint8_t> packet(p, 4 + packet_len);
  impl_->cipher->Seal(impl_->seq, packet, payload, {p + packet.size(), shape.tag_size});
  ++impl_->seq;  // wraps at 2^32
  return total;
}

void PacketSealer::Seal(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  out.resize(start + SealedSize(payload.size()));
  SealInto(payload, std::span(out).subspan(start));
}

uint32_t PacketSealer::sequence() const { return impl_->seq; }
void PacketSealer::reset_sequence() { impl_->seq = 0; }
void PacketSealer::set_sequence(uint32_t seq) { impl_->seq = seq; }

// ---------------------------------------------------------------------------------
// Opener

struct PacketOpener::Impl {
  std::unique_ptr<detail::PacketCipher> cipher = detail::MakeNone();
  uint32_t seq = 0;
  // Received bytes live in buf[begin, end); a returned payload stays in place until
  // the next call, which first drops the packet (`consumed` bytes).
  std::vector<uint8_t> buf;
  size_t begin = 0, end = 0, consumed = 0;
  // The length of the packet at `begin`, once its head was read (the head may have
  // been decrypted in place, so it is read only once).
  std::optional<uint32_t> packet_len;
  common::Error failed;

  void Release() {
    begin += consumed;
    consumed = 0;
    if (begin == end) begin = end = 0;
  }

  Result Fail(std::string text) {
    // A failed tag check may leave entries on OpenSSL's per-thread error queue,
    // where they would confuse the next TLS call on this thread.
    ERR_clear_error();
    failed = common::Error::New(std::move(text));
    return {Status::Failed, {}, failed};
  }
};

PacketOpener::PacketOpener() : impl_(std::make_unique<Impl>()) {}
PacketOpener::~PacketOpener() = default;
PacketOpener::PacketOpener(PacketOpener&&) noexcept = default;
PacketOpener& PacketOpener::operator=(PacketOpener&&) noexcept = default;

std::span<uint8_t> PacketOpener::WritableArea(size_t min) {
  Impl& s = *impl_;
  s.Release();
  if (s.buf.size() - s.end < min) {
    // Move the unread tail (at most one partial packet) to the front, then grow
    // only if that is not enough; in steady state the buffer keeps its size.
    if (s.begin > 0) {
      std::memmove(s.buf.data(), s.buf.data() + s.begin, s.end - s.begin);
      s.end -= s.begin;
      s.begin = 0;
    }
    if (s.buf.size() - s.end < min) s.buf.resize(std::max(s.end + min, s.buf.size() * 2));
  }
  return {s.buf.data() + s.end, s.buf.size() - s.end};
}

void PacketOpener::Commit(size_t n) {
  Impl& s = *impl_;
  if (n > s.buf.size() - s.end) throw std::out_of_range("ssh: Commit past the writable area");
  s.end += n;
}

void PacketOpener::Feed(std::span<const uint8_t> data) {
  if (data.empty()) return;
  std::span<uint8_t> area = WritableArea(data.size());
  std::memcpy(area.data(), data.data(), data.size());
  Commit(data.size());
}

PacketOpener::Result PacketOpener::Next() {
  Impl& s = *impl_;
  if (s.failed) return {Status::Failed, {}, s.failed};
  s.Release();
  detail::PacketCipher& cipher = *s.cipher;
  const detail::PacketShape& shape = cipher.shape();
  uint8_t* p = s.buf.data() + s.begin;
  const size_t avail = s.end - s.begin;

  if (!s.packet_len) {
    if (avail < shape.head_size) return {};
    const uint32_t len = cipher.PacketLength(s.seq, {p, shape.head_size});
    // Checked before waiting for (and buffering) the rest of the packet.
    if (len < 5 || len > kMaxPacketLength) return s.Fail("ssh: bad packet length " + std::to_string(len));
    if ((shape.length_outside ? len : len + 4) % shape.block_size != 0)
      return s.Fail("ssh: packet length " + std::to_string(len) + " not a multiple of the block size");
    s.packet_len = len;
  }

  const size_t len = *s.packet_len;
  const size_t need = 4 + len + shape.tag_size;
  if (avail < need) return {};
  if (!cipher.Open(s.seq, {p, 4 + len}, {p + 4 + len, shape.tag_size}))
    return s.Fail("ssh: message authentication code incorrect");
  const size_t padding = p[4];
  if (padding < 4 || padding >= len) return s.Fail("ssh: bad padding length " + std::to_string(padding));

  s.packet_len.reset();
  s.consumed = need;
  ++s.seq;  // wraps at 2^32
  return {Status::Packet, {p + 5, len - 1 - padding}, {}};
}

common::Error PacketOpener::SetKeys(const DirectionKeys& keys) {
  std::unique_ptr<detail::PacketCipher> cipher;
  if (auto err = detail::MakePacketCipher(keys, false, cipher)) return err;
  impl_->cipher = std::move(cipher);
  impl_->packet_len.reset();
  return {};
}

uint32_t PacketOpener::sequence() const { return impl_->seq; }
void PacketOpener::reset_sequence() { impl_->seq = 0; }
void PacketOpener::set_sequence(uint32_t seq) { impl_->seq = seq; }

}  // namespace quillmoth::ssh::crypto

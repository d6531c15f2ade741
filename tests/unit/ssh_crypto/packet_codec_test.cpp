/*
 * Seals packets with PacketSealer and opens them with PacketOpener for each cipher and MAC suite,
 * then tests the opener on independently built packets and on clear ones with invented headers.
 * The sealer appends whole packets to a wire buffer; the opener is fed slices of any size and
 * asked with Next until it reports NeedMore or Failed. Both sides advance a sequence number with
 * each packet, so packets must be opened in the order they were sealed and keys changed at the
 * same packet on both sides. A returned payload points into the opener's buffer and is read before
 * more is fed.
 */
#include "ssh/crypto/packet_codec.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <set>

#include "unit/ssh_crypto/test_keys.hpp"

namespace quillmoth::ssh::crypto {
namespace {

using testing::AllSuites;
using testing::Hex;
using testing::KeysFor;
using testing::Pattern;
using testing::Suite;
using Status = PacketOpener::Status;

// The two ends of one direction, so both get the same keys. For the "none" suite no keys are set,
// and both stay in the clear state they start in.
struct Pair {
  PacketSealer sealer;
  PacketOpener opener;
  explicit Pair(const Suite& s) {
    if (s.cipher == "none") return;
    EXPECT_TRUE(sealer.SetKeys(KeysFor(s.cipher, s.mac)).ok());
    EXPECT_TRUE(opener.SetKeys(KeysFor(s.cipher, s.mac)).ok());
  }
};

// std::span has no equality operator, so payloads are copied to be compared.
std::vector<uint8_t> ToVec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

class CodecSuite : public ::testing::TestWithParam<Suite> {};

TEST_P(CodecSuite, RoundTripsPayloadSizesAcrossSequenceWrap) {
  Pair p(GetParam());
  // Six packets starting at 0xFFFFFFFD use FFFFFFFD, FFFFFFFE, FFFFFFFF, 0, 1 and 2, which leaves
  // 3 as the next number on both sides.
  p.sealer.set_sequence(0xFFFFFFFDu);
  p.opener.set_sequence(0xFFFFFFFDu);
  const size_t sizes[] = {0, 1, 15, 16, 17, 32768};
  std::vector<uint8_t> wire;
  for (size_t n : sizes) p.sealer.Seal(Pattern(n, static_cast<uint8_t>(n)), wire);
  EXPECT_EQ(p.sealer.sequence(), 3u);  // wrapped past 2^32
  p.opener.Feed(wire);
  for (size_t n : sizes) {
    auto r = p.opener.Next();
    ASSERT_EQ(r.status, Status::Packet) << "payload " << n << ": " << r.err.text();
    EXPECT_EQ(ToVec(r.payload), Pattern(n, static_cast<uint8_t>(n)));
  }
  EXPECT_EQ(p.opener.Next().status, Status::NeedMore);
  EXPECT_EQ(p.opener.sequence(), 3u);
}

TEST_P(CodecSuite, FramingFollowsPaddingAndAlignmentRules) {
  const Suite& s = GetParam();
  Pair p(s);
  // AEAD and encrypt-then-MAC suites leave the 4-byte length out of the part that must fill whole
  // blocks; the others count it in.
  const bool length_outside = IsAEAD(s.cipher) || s.mac.ends_with("-etm@openssh.com");
  const size_t block = s.cipher == "none" || s.cipher.starts_with("chacha") ? 8 : 16;
  const size_t tag = s.cipher == "none"             ? 0
                     : IsAEAD(s.cipher)             ? 16
                     : s.mac == "hmac-sha1"         ? 20
                     : s.mac.find("512") != std::string::npos ? 64
                                                    : 32;
  for (size_t n = 0; n < 40; ++n) {
    std::vector<uint8_t> wire;
    p.sealer.Seal(Pattern(n, 9), wire);
    p.opener.Feed(wire);
    auto r = p.opener.Next();
    ASSERT_EQ(r.status, Status::Packet) << r.err.text();
    // The padding length byte sits just before the payload.
    const uint8_t padding = r.payload.data()[-1];
    const size_t packet_len = 1 + n + padding;
    EXPECT_GE(padding, 4);
    // Padding is the smallest amount of at least 4 that reaches a block boundary. An empty clear
    // packet has 4 + 1 bytes; 3 more would reach 8 but are too few, so it gets 11 and ends at 16.
    EXPECT_LT(padding, 4 + block);
    EXPECT_EQ((length_outside ? packet_len : packet_len + 4) % block, 0u) << "payload " << n;
    EXPECT_EQ(wire.size(), 4 + packet_len + tag);
  }
}

TEST_P(CodecSuite, ForgedOversizeLengthFailsFromTheHeadAlone) {
  Pair p(GetParam());
  std::vector<uint8_t> wire;
  p.sealer.Seal(Pattern(100, 1), wire);
  // Every mode here leaves the length malleable before authentication (clear, or a
  // stream cipher), so flipping bit 30 yields a length over 1 GiB.
  wire[0] ^= 0x40;
  // Only 16 bytes arrive, one AES block. The opener must refuse the length from these and not
  // wait, or make room, for a gigabyte.
  p.opener.Feed(std::span(wire).first(16));
  auto r = p.opener.Next();
  ASSERT_EQ(r.status, Status::Failed);
  EXPECT_NE(r.err.text().find("bad packet length"), std::string::npos) << r.err.text();
}

TEST_P(CodecSuite, SealIntoFixedRoomMatchesSealedSize) {
  Pair p(GetParam());
  std::vector<uint8_t> room(40000, 0xee);
  for (size_t n : {0, 7, 16, 33, 32768}) {
    // The size depends on the payload length alone, so one value holds for all three packets
    // sealed in this round.
    const size_t want = p.sealer.SealedSize(n);
    ASSERT_EQ(p.sealer.SealInto(Pattern(n, 4), room), want);
    std::vector<uint8_t> appended = {1, 2, 3};  // Seal appends after existing bytes
    p.sealer.Seal(Pattern(n, 5), appended);
    ASSERT_EQ(appended.size(), 3 + want);
    // A payload given as a head and the rest, each from where it lies.
    const auto whole = Pattern(n, 6);
    // For payloads of up to 9 bytes the head takes everything and the rest is empty.
    const size_t head = std::min<size_t>(n, 9);
    std::vector<uint8_t> split(want);
    ASSERT_EQ(p.sealer.SealInto(std::span(whole).first(head), std::span(whole).subspan(head), split), want);
    // Fed in the order they were sealed, because each packet is bound to its place in the
    // sequence.
    p.opener.Feed(std::span(room).first(want));
    p.opener.Feed(std::span(appended).subspan(3));
    p.opener.Feed(split);
    for (uint8_t seed : {4, 5, 6}) {
      auto r = p.opener.Next();
      ASSERT_EQ(r.status, Status::Packet) << r.err.text();
      EXPECT_EQ(ToVec(r.payload), Pattern(n, seed));
    }
  }
  // One byte too little must throw before anything is written past the end.
  std::vector<uint8_t> small(p.sealer.SealedSize(10) - 1);
  EXPECT_THROW(p.sealer.SealInto(Pattern(10, 1), small), std::length_error);
}

TEST_P(CodecSuite, ByteAtATimeFeedingYieldsEachPacketOnce) {
  Pair p(GetParam());
  std::vector<uint8_t> wire;
  for (size_t n : {0, 100, 3}) p.sealer.Seal(Pattern(n, 3), wire);
  std::vector<size_t> got;
  for (uint8_t b : wire) {
    p.opener.Feed({&b, 1});
    // Next is asked after every byte, so a NeedMore answer must leave a half-received packet
    // intact for the next try. The loop runs on after a packet to show that it is not handed out
    // twice.
    for (;;) {
      auto r = p.opener.Next();
      ASSERT_NE(r.status, Status::Failed) << r.err.text();
      if (r.status == Status::NeedMore) break;
      EXPECT_EQ(ToVec(r.payload), Pattern(r.payload.size(), 3));
      got.push_back(r.payload.size());
    }
  }
  EXPECT_EQ(got, (std::vector<size_t>{0, 100, 3}));
}

TEST_P(CodecSuite, TamperedByteFailsWithMacErrorAndStaysFailed) {
  const Suite& s = GetParam();
  if (s.cipher == "none") GTEST_SKIP() << "no MAC";
  std::vector<uint8_t> clean;
  {
    // This first packet only tells how long the wire form is. Each round below needs a new pair,
    // because a failed opener stays failed.
    Pair p(s);
    p.sealer.Seal(Pattern(64, 1), clean);
  }
  // Every position past the length field (the length is covered too, but a changed
  // length may be caught as a bad length first).
  for (size_t i = 4; i < clean.size(); i += 7) {
    Pair p(s);
    std::vector<uint8_t> wire;
    p.sealer.Seal(Pattern(64, 1), wire);
    wire[i] ^= 0x01;
    p.opener.Feed(wire);
    auto r = p.opener.Next();
    ASSERT_EQ(r.status, Status::Failed) << "byte " << i;
    EXPECT_NE(r.err.text().find("message authentication code"), std::string::npos) << r.err.text();
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left dirty";
    // More input must not revive an opener that has failed.
    p.opener.Feed(wire);
    EXPECT_EQ(p.opener.Next().status, Status::Failed);
  }
}

TEST_P(CodecSuite, WrongSequenceNumberIsRejected) {
  const Suite& s = GetParam();
  // GCM binds its own invocation counter, not the sequence number.
  if (s.cipher == "none" || s.cipher.find("gcm") != std::string::npos) GTEST_SKIP();
  Pair p(s);
  // The sealer starts at 0, so the opener checks the packet under the wrong number while the keys
  // and bytes are right.
  p.opener.set_sequence(7);
  std::vector<uint8_t> wire;
  p.sealer.Seal(Pattern(20, 1), wire);
  p.opener.Feed(wire);
  EXPECT_EQ(p.opener.Next().status, Status::Failed);
}

INSTANTIATE_TEST_SUITE_P(AllCiphers, CodecSuite, ::testing::ValuesIn(AllSuites()),
                         [](const auto& info) { return testing::SuiteName(info.param); });

// Packets built independently by make_vectors.py (Python 'cryptography'): three
// packets at sequence numbers 0..2, with the GCM and CTR counters wrapping.
struct Vector {
  // All but the two names are hex text, and wire holds the three packets back to back.
  const char *cipher, *mac, *key, *iv, *mac_key, *wire;
};
// The included file supplies only the rows, so it has to sit inside the braces.
const Vector kVectors[] = {
#include "unit/ssh_crypto/packet_vectors.inc"
};

TEST(PacketOpener, OpensIndependentlyBuiltPackets) {
  std::vector<uint8_t> counting(40);
  for (size_t j = 0; j < counting.size(); ++j) counting[j] = static_cast<uint8_t>(j);
  const std::vector<std::vector<uint8_t>> payloads = {
      {0x15}, Hex("7175696c6c6d6f746820736179732068656c6c6f206f76657220737368"), counting};
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(std::string(v.cipher) + " " + v.mac);
    PacketOpener opener;
    // The key material takes the IV before the key, while Vector lists the key first; keep the two
    // orders apart when editing either.
    ASSERT_TRUE(opener.SetKeys({v.cipher, v.mac, Hex(v.iv), Hex(v.key), Hex(v.mac_key)}).ok());
    opener.Feed(Hex(v.wire));
    for (const auto& want : payloads) {
      auto r = opener.Next();
      ASSERT_EQ(r.status, Status::Packet) << r.err.text();
      EXPECT_EQ(ToVec(r.payload), want);
    }
    EXPECT_EQ(opener.Next().status, Status::NeedMore);
  }
}

// Clear packets (before NEWKEYS) let the tests write any header they like.
std::vector<uint8_t> ClearPacket(uint32_t length, uint8_t padding, size_t body) {
  // Writes the length big-endian without checking it against the body, which is filled with zeros,
  // so a header can claim whatever a test needs.
  std::vector<uint8_t> w = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), padding};
  w.resize(5 + body);
  return w;
}

TEST(PacketOpener, RejectsBadHeadersBeforeWaitingForTheBody) {
  // In the clear, length plus 4 must be a multiple of 8: 13 gives 17 and fails, 12 gives 16 and
  // passes. With length 12, one byte holds the padding count, so at most 11 can be padding. The
  // huge length still passes the alignment rule, 0xFFFFFFF4 + 4 being 0xFFFFFFF8, so it must fail
  // on size.
  struct Case {
    const char* name;
    uint32_t length;
    uint8_t padding;
    const char* error;
  } cases[] = {
      {"oversize", kMaxPacketLength + 4, 4, "bad packet length"},
      {"huge", 0xFFFFFFF4u, 4, "bad packet length"},
      {"too short", 4, 3, "bad packet length"},
      {"zero", 0, 0, "bad packet length"},
      {"misaligned", 13, 4, "block size"},
      {"padding under 4", 12, 3, "bad padding"},
      {"padding past packet", 12, 12, "bad padding"},
      {"padding 255", 12, 255, "bad padding"},
  };
  for (const Case& c : cases) {
    PacketOpener opener;
    // Only the header arrives for a bad length: the verdict must not wait for (and
    // buffer) the body the length claims.
    const bool length_bad = std::string_view(c.error) != "bad padding";
    // The length counts the padding byte, which ClearPacket writes itself, so the body is one
    // shorter.
    opener.Feed(ClearPacket(c.length, c.padding, length_bad ? 0 : c.length - 1));
    auto r = opener.Next();
    ASSERT_EQ(r.status, Status::Failed) << c.name;
    EXPECT_NE(r.err.text().find(c.error), std::string::npos) << c.name << ": " << r.err.text();
  }
}

TEST(PacketOpener, KeysChangeBetweenPacketsInOneBuffer) {
  // NEWKEYS in the clear, then an encrypted packet, arriving in a single read.
  PacketSealer sealer;
  PacketOpener opener;
  const DirectionKeys keys = KeysFor("aes128-ctr", "hmac-sha2-256");
  std::vector<uint8_t> wire;
  const uint8_t newkeys[] = {21};
  sealer.Seal(newkeys, wire);
  ASSERT_TRUE(sealer.SetKeys(keys).ok());
  sealer.Seal(Pattern(50, 2), wire);
  opener.Feed(wire);
  auto r = opener.Next();
  ASSERT_EQ(r.status, Status::Packet);
  EXPECT_EQ(ToVec(r.payload), std::vector<uint8_t>{21});
  // The encrypted packet is already in the buffer at this point. The opener must not have touched
  // it under the old state, and the new keys have to be set before Next is called again.
  ASSERT_TRUE(opener.SetKeys(keys).ok());
  r = opener.Next();
  ASSERT_EQ(r.status, Status::Packet) << r.err.text();
  EXPECT_EQ(ToVec(r.payload), Pattern(50, 2));
}

TEST(PacketOpener, WritableAreaReusesTheBufferInSteadyState) {
  PacketSealer sealer;
  PacketOpener opener;
  ASSERT_TRUE(sealer.SetKeys(KeysFor("chacha20-poly1305@openssh.com", "")).ok());
  ASSERT_TRUE(opener.SetKeys(KeysFor("chacha20-poly1305@openssh.com", "")).ok());
  std::vector<uint8_t> wire;
  // Payloads of 1000 to 1199 bytes, 219,900 in all, pass through the one buffer in reads of 4096.
  for (int i = 0; i < 200; ++i) sealer.Seal(Pattern(1000 + i, static_cast<uint8_t>(i)), wire);
  std::set<const uint8_t*> buffer_ends;
  size_t pos = 0, packets = 0;
  while (pos < wire.size()) {
    auto area = opener.WritableArea(4096);
    ASSERT_GE(area.size(), 4096u);
    // The end of the writable area marks the end of the buffer, so a new address here means that
    // the buffer was moved or enlarged.
    buffer_ends.insert(area.data() + area.size());
    const size_t n = std::min<size_t>(4096, wire.size() - pos);
    std::copy_n(wire.data() + pos, n, area.data());
    opener.Commit(n);
    pos += n;
    // Taking out all complete packets after each read is what frees room for the next one.
    for (auto r = opener.Next(); r.status == Status::Packet; r = opener.Next()) {
      EXPECT_EQ(ToVec(r.payload), Pattern(1000 + packets, static_cast<uint8_t>(packets)));
      ++packets;
    }
  }
  EXPECT_EQ(packets, 200u);
  // Compaction keeps the one buffer: it grows while warming up, then never again.
  EXPECT_LE(buffer_ends.size(), 3u);
}

TEST(PacketSealer, PaddingIsRandom) {
  PacketSealer sealer;
  std::vector<uint8_t> a, b;
  // An empty clear packet carries 11 padding bytes, so two equal ones by chance are out of the
  // question.
  sealer.Seal({}, a);
  sealer.Seal({}, b);
  ASSERT_EQ(a.size(), b.size());
  // Clear packets: length, padding length, then only padding.
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 5, a.end()), std::vector<uint8_t>(b.begin() + 5, b.end()));
}

TEST(PacketSealer, SetKeysRefusesUnknownNamesAndWrongSizes) {
  PacketSealer sealer;
  EXPECT_FALSE(sealer.SetKeys({"aes128-cbc", "hmac-sha1", {}, {}, {}}).ok());
  EXPECT_FALSE(sealer.SetKeys({"aes128-ctr", "hmac-md5", {}, {}, {}}).ok());
  auto keys = KeysFor("aes256-gcm@openssh.com", "");
  // 31 bytes where AES-256 needs 32.
  keys.key.pop_back();
  EXPECT_FALSE(sealer.SetKeys(keys).ok());
  keys = KeysFor("aes128-ctr", "hmac-sha1");
  // 21 bytes where HMAC-SHA1 is given 20.
  keys.mac_key.push_back(0);
  EXPECT_FALSE(sealer.SetKeys(keys).ok());
}

TEST(Algorithms, KeySizesAndPreferences) {
  // The sizes are in the order IV, key, MAC key. ChaCha20-Poly1305 takes 64 key bytes because
  // OpenSSH's construction uses two 32-byte keys, and no IV because the nonce comes from the
  // sequence number.
  struct Case {
    const char *cipher, *mac;
    KeySizes want;
  } cases[] = {
      {"aes128-gcm@openssh.com", "", {12, 16, 0}},
      {"aes256-gcm@openssh.com", "hmac-sha1", {12, 32, 0}},  // AEAD: MAC ignored
      {"chacha20-poly1305@openssh.com", "", {0, 64, 0}},
      {"aes192-ctr", "hmac-sha2-512-etm@openssh.com", {16, 24, 64}},
      {"aes256-ctr", "hmac-sha1", {16, 32, 20}},
  };
  for (const Case& c : cases) {
    auto got = KeySizesFor(c.cipher, c.mac);
    ASSERT_TRUE(got) << c.cipher;
    EXPECT_EQ(std::tie(got->iv, got->key, got->mac_key), std::tie(c.want.iv, c.want.key, c.want.mac_key)) << c.cipher;
  }
  // CTR mode gives no integrity of its own, so it has no valid sizes without a MAC.
  EXPECT_FALSE(KeySizesFor("aes128-ctr", ""));
  EXPECT_FALSE(KeySizesFor("3des-cbc", "hmac-sha1"));
  const auto ciphers = SupportedCiphers();
  ASSERT_FALSE(ciphers.empty());
  // The list is in order of preference, and its head must be an AEAD cipher.
  EXPECT_TRUE(IsAEAD(ciphers.front()));
  EXPECT_EQ(DefaultRekeyBytes("chacha20-poly1305@openssh.com"), uint64_t{1} << 30);
  // 64 GiB equals 2^32 AES blocks of 16 bytes.
  EXPECT_EQ(DefaultRekeyBytes("aes128-gcm@openssh.com"), uint64_t{64} << 30);
}

}  // namespace
}  // namespace quillmoth::ssh::crypto

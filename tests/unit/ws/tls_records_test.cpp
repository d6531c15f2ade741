// The record layer against a hostile peer: a peer built from the same traffic secrets
// seals records of its own making (split and bundled handshake messages, bad values,
// padding, oversized plaintext, floods) and the client's answers are opened back.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "cipher/aes_gcm.hpp"
#include "net/tls_records.hpp"

namespace quillmoth::net {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kHandshake = 22, kApplicationData = 23, kAlert = 21;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes key_update(uint8_t value) { return {24, 0, 0, 1, value}; }
// A NewSessionTicket of the least size: empty nonce, a one-byte ticket.
Bytes ticket() { return {4, 0, 0, 14, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 1, 7, 0, 0}; }

// One step of the peer: an inner plaintext to seal, then maybe its next write key.
struct Sealed {
  Bytes inner;
  bool next_key = false;
};
Sealed record(const Bytes& content, uint8_t type, size_t padding = 0) {
  return {content + Bytes{type} + Bytes(padding, 0)};
}
Sealed update(uint8_t value) { return {key_update(value) + Bytes{kHandshake}, true}; }

struct Peers {
  std::unique_ptr<TlsRecords> client, server;
  Peers() {
    const Bytes client_secret(32, 0x11), server_secret(32, 0x22);
    client = TlsRecords::FromSecrets(0x1301, client_secret, server_secret);
    server = TlsRecords::FromSecrets(0x1301, server_secret, client_secret);
  }

  // What the client makes of the peer's records: the data, how the last record ended
  // and what the client had to send back.
  struct Outcome {
    std::string data;
    TlsRecords::Opened::Kind last = TlsRecords::Opened::Kind::NeedMore;
    int alert_sent = -1;  // the alert the client sent, if any
    common::UninitializedBytes out;
  };
  Outcome deliver(const std::vector<Sealed>& records) {
    common::UninitializedBytes wire;
    for (const Sealed& r : records) {
      server->SealInner(r.inner, wire);
      if (r.next_key) {
        EXPECT_TRUE(server->NextWriteKey());
      }
    }
    Outcome o;
    std::span<uint8_t> in(wire.data(), wire.size());
    Bytes room(20000);
    while (!in.empty()) {
      auto r = client->Open(in, room, o.out);
      o.last = r.kind;
      if (r.kind == TlsRecords::Opened::Kind::Data) o.data.append(r.content.begin(), r.content.end());
      if (r.kind == TlsRecords::Opened::Kind::Failed || r.kind == TlsRecords::Opened::Kind::NeedMore) break;
      in = in.subspan(r.consumed);
    }
    o.alert_sent = alert_in(o.out);
    return o;
  }

  // The alert among the client's records, opened by the peer; -1 if none.
  int alert_in(common::UninitializedBytes& bytes) {
    std::span<uint8_t> in(bytes.data(), bytes.size());
    common::UninitializedBytes ignored;
    Bytes room(20000);
    while (!in.empty()) {
      auto r = server->Open(in, room, ignored);
      if (r.kind == TlsRecords::Opened::Kind::Failed) return ERR_GET_REASON(r.ec.value()) - SSL_AD_REASON_OFFSET;
      if (r.kind == TlsRecords::Opened::Kind::Closed) return 0;
      if (r.kind == TlsRecords::Opened::Kind::NeedMore) break;
      in = in.subspan(r.consumed);
    }
    return -1;
  }
};

TEST(TlsRecords, CraftedRecordsFromTheServer) {
  if (!cipher::AesGcm::New(Bytes(16))) GTEST_SKIP() << "no fast AES-GCM on this CPU";
  using Kind = TlsRecords::Opened::Kind;
  const Bytes ku0 = key_update(0);
  Bytes many_empty_tickets, full_of_tickets;
  for (int i = 0; i < 4096; i++) many_empty_tickets = many_empty_tickets + Bytes{4, 0, 0, 0};
  while (full_of_tickets.size() + ticket().size() <= TlsRecords::kMaxPlaintext) full_of_tickets = full_of_tickets + ticket();
  const struct Case {
    const char* name;
    std::vector<Sealed> records;
    std::string data;  // what the client reads
    Kind last;
    int alert;  // what the client answers with (-1: nothing)
  } cases[] = {
      {"a key update split across records, then data under the new key",
       {record({ku0.begin(), ku0.begin() + 3}, kHandshake), {Bytes(ku0.begin() + 3, ku0.end()) + Bytes{kHandshake}, true},
        record(text("after"), kApplicationData)},
       "after", Kind::Data, -1},
      {"a key update not asked to be answered changes the read key",
       {record(text("a"), kApplicationData), update(0), record(text("b"), kApplicationData)}, "ab", Kind::Data, -1},
      {"a key update with a ticket after it in the same record",
       {record(key_update(0) + ticket(), kHandshake)}, "", Kind::Failed, SSL_AD_UNEXPECTED_MESSAGE},
      {"a key update of value 2", {record(key_update(2), kHandshake)}, "", Kind::Failed, SSL_AD_ILLEGAL_PARAMETER},
      {"a key update of two bytes", {record({24, 0, 0, 2, 0, 0}, kHandshake)}, "", Kind::Failed, SSL_AD_DECODE_ERROR},
      {"4096 zero-length tickets in one record", {record(many_empty_tickets, kHandshake)}, "", Kind::Failed,
       SSL_AD_DECODE_ERROR},
      {"a record full of the smallest tickets, then data",
       {record(full_of_tickets, kHandshake), record(text("x"), kApplicationData)}, "x", Kind::Data, -1},
      {"a ticket whose inner lengths overrun it",
       {record({4, 0, 0, 14, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 9, 7, 0, 0}, kHandshake)}, "", Kind::Failed,
       SSL_AD_DECODE_ERROR},
      {"application data inside a half-received ticket",
       {record({4, 0, 0, 14, 0, 0}, kHandshake), record(text("x"), kApplicationData)}, "", Kind::Failed,
       SSL_AD_UNEXPECTED_MESSAGE},
      {"an all-zero inner plaintext", {{Bytes(100, 0)}}, "", Kind::Failed, SSL_AD_UNEXPECTED_MESSAGE},
      {"2^14+1 bytes of inner plaintext", {record(Bytes(16384, 'z'), kApplicationData)}, std::string(16384, 'z'),
       Kind::Data, -1},
      {"2^14+2 bytes of inner plaintext, padding included", {record(Bytes(16384, 'z'), kApplicationData, 1)}, "",
       Kind::Failed, SSL_AD_RECORD_OVERFLOW},
      {"user_canceled, then data and close_notify",
       {record({1, 90}, kAlert), record(text("y"), kApplicationData), record({1, 0}, kAlert)}, "y", Kind::Closed,
       -1},
      {"a fatal alert ends it without an answer", {record({2, 40}, kAlert), record(text("y"), kApplicationData)}, "",
       Kind::Failed, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peers p;
    auto o = p.deliver(c.records);
    EXPECT_EQ(o.data, c.data);
    EXPECT_EQ(o.last, c.last);
    EXPECT_EQ(o.alert_sent, c.alert);
    if (c.last == Kind::Failed) {
      // After a fatal alert either way, nothing more is sealed.
      EXPECT_TRUE(p.client->Broken());
      common::UninitializedBytes more;
      EXPECT_FALSE(p.client->SealData(Bytes(10, 1), more));
      p.client->SealAlert(0, more);
      EXPECT_TRUE(more.empty());
    }
  }
}

TEST(TlsRecords, ManyRequestedKeyUpdatesOweOneAnswer) {
  if (!cipher::AesGcm::New(Bytes(16))) GTEST_SKIP() << "no fast AES-GCM on this CPU";
  Peers p;
  std::vector<Sealed> floods(100000, update(1));
  auto o = p.deliver(floods);
  EXPECT_EQ(o.last, TlsRecords::Opened::Kind::Nothing);
  // Nothing is sent back while we send nothing: the answer is owed, once.
  EXPECT_TRUE(o.out.empty());
  EXPECT_TRUE(p.client->OwesKeyUpdate());
  // Our next data goes after one key update: the peer moves its read key once.
  common::UninitializedBytes wire;
  ASSERT_TRUE(p.client->SealData(text("hello"), wire));
  EXPECT_FALSE(p.client->OwesKeyUpdate());
  std::span<uint8_t> in(wire.data(), wire.size());
  Bytes room(100);
  common::UninitializedBytes ignored;
  auto first = p.server->Open(in, room, ignored);
  ASSERT_EQ(first.kind, TlsRecords::Opened::Kind::Nothing);
  auto second = p.server->Open(in.subspan(first.consumed), room, ignored);
  ASSERT_EQ(second.kind, TlsRecords::Opened::Kind::Data);
  EXPECT_EQ(std::string(second.content.begin(), second.content.end()), "hello");
  EXPECT_EQ(first.consumed + second.consumed, wire.size());
}

}  // namespace
// A copy goes on from the state it was taken in (keys after an update, sequence
// numbers) and apart from the original: what one opens does not move the other on.
TEST(TlsRecords, CloneStartsFromTheSameStateAndGoesOnAlone) {
  if (!cipher::AesGcm::New(Bytes(16))) GTEST_SKIP() << "no fast AES-GCM on this CPU";
  Peers p;
  ASSERT_EQ(p.deliver({record(text("one"), kApplicationData), update(0)}).data, "one");
  std::unique_ptr<TlsRecords> copy = p.client->Clone();
  std::unique_ptr<TlsRecords> server_copy = p.server->Clone();
  ASSERT_EQ(p.deliver({record(text("two"), kApplicationData)}).data, "two");

  std::swap(p.client, copy);  // the copy opens the same next record the original did
  p.server = std::move(server_copy);
  EXPECT_EQ(p.deliver({record(text("two"), kApplicationData), record(text("three"), kApplicationData)}).data,
            "twothree");
}

}  // namespace quillmoth::net

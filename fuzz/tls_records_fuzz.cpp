// libFuzzer target for the TLS record opener and the post-handshake messages behind
// it. The first byte picks the mode:
//  - raw (even): the rest is received ciphertext, opened as it comes; the opener must
//    stay in bounds and never take more than it was given;
//  - sealed (odd): the rest is a list of inner plaintexts (a length byte whose top bit
//    moves the peer to its next write key after the record, then that many bytes)
//    that a peer with the same secrets seals, so the fuzzer reaches the handshake
//    message parser, key updates and alerts behind a valid tag. Once a record failed,
//    nothing more may be sealed. Only the first kMaxWriteKeys moves count: each costs
//    three HKDF expansions, and a few thousand of them made one input take seconds
//    without reaching any new code.
// Both peers' keys are derived once (four HKDF expansions and two AES key schedules
// each); every input starts from copies of them, in the same state each time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "net/tls_records.hpp"

namespace {

using quillmoth::common::UninitializedBytes;
using quillmoth::net::TlsRecords;

constexpr int kMaxWriteKeys = 16;

// The client and the server with the same secrets, as set up once; null without fast
// AES-GCM here.
struct Peers {
  std::unique_ptr<TlsRecords> client, server;
};
const Peers& fresh_peers() {
  static const Peers peers = [] {
    const std::vector<uint8_t> client_secret(32, 0x11), server_secret(32, 0x22);
    return Peers{TlsRecords::FromSecrets(0x1301, client_secret, server_secret),
                 TlsRecords::FromSecrets(0x1301, server_secret, client_secret)};
  }();
  return peers;
}

void OpenAll(TlsRecords& client, std::span<uint8_t> in) {
  static std::vector<uint8_t> room(TlsRecords::kMaxPlaintext + 1);
  UninitializedBytes out;
  while (!in.empty()) {
    // Alternately into the room and in place.
    std::span<uint8_t> into(room.data(), in.size() % 2 ? room.size() : 0);
    TlsRecords::Opened r = client.Open(in, into, out);
    if (r.consumed > in.size()) std::abort();
    if (r.kind == TlsRecords::Opened::Kind::Data && r.content.size() > TlsRecords::kMaxPlaintext) std::abort();
    if (r.kind == TlsRecords::Opened::Kind::Failed) {
      UninitializedBytes more;
      if (client.SealData(std::vector<uint8_t>(3, 1), more) || !more.empty()) std::abort();
      return;
    }
    if (r.kind == TlsRecords::Opened::Kind::NeedMore || r.kind == TlsRecords::Opened::Kind::Closed) return;
    in = in.subspan(r.consumed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Peers& peers = fresh_peers();
  if (!peers.client || !peers.server) return 0;  // no fast AES-GCM here
  auto client = peers.client->Clone();
  const bool sealed = data[0] & 1;
  std::vector<uint8_t> wire;
  if (!sealed) {
    wire.assign(data + 1, data + size);
  } else {
    auto server = peers.server->Clone();
    UninitializedBytes records;
    size_t at = 1;
    int key_moves = 0;
    while (at < size) {
      const size_t len = data[at] & 0x7f;
      const bool next_key = data[at] & 0x80;
      at++;
      const size_t n = std::min(len, size - at);
      server->SealInner({data + at, n}, records);
      if (next_key && key_moves++ < kMaxWriteKeys) server->NextWriteKey();
      at += n;
    }
    wire.assign(records.begin(), records.end());
  }
  OpenAll(*client, wire);
  return 0;
}

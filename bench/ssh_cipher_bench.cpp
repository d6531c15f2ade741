// Throughput of the SSH packet codec per cipher/MAC with 32 KiB payloads (the size
// of a full channel data packet): Seal alone (appending to a vector, and into
// fixed room), Open alone, and both in turn.
// bench/cipher_speed.sh sets these next to `openssl speed` for the same primitives.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "ssh/crypto/packet_codec.hpp"

namespace {

using quillmoth::ssh::crypto::DirectionKeys;
using quillmoth::ssh::crypto::KeySizesFor;
using quillmoth::ssh::crypto::PacketOpener;
using quillmoth::ssh::crypto::PacketSealer;

constexpr size_t kPayload = 32 * 1024;
// Packets opened per untimed refill: small enough to stay in cache, large enough
// that the pause is negligible.
constexpr int kBatch = 16;

DirectionKeys Keys(const std::string& cipher, const std::string& mac) {
  auto sizes = KeySizesFor(cipher, mac);
  DirectionKeys k{cipher, mac, std::vector<uint8_t>(sizes->iv, 1), std::vector<uint8_t>(sizes->key, 2),
                  std::vector<uint8_t>(sizes->mac_key, 3)};
  return k;
}

void Seal(benchmark::State& state, const std::string& cipher, const std::string& mac) {
  PacketSealer sealer;
  if (sealer.SetKeys(Keys(cipher, mac))) state.SkipWithError("keys refused");
  std::vector<uint8_t> payload(kPayload, 0x5a), out;
  out.reserve(kPayload + 256);
  for (auto _ : state) {
    out.clear();
    sealer.Seal(payload, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

// The fixed-room form: no vector growth (and so no zero-fill) per packet.
void SealInto(benchmark::State& state, const std::string& cipher, const std::string& mac) {
  PacketSealer sealer;
  if (sealer.SetKeys(Keys(cipher, mac))) state.SkipWithError("keys refused");
  std::vector<uint8_t> payload(kPayload, 0x5a), room(kPayload + 256);
  for (auto _ : state) {
    benchmark::DoNotOptimize(sealer.SealInto(payload, room));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

void Open(benchmark::State& state, const std::string& cipher, const std::string& mac) {
  PacketSealer sealer;
  PacketOpener opener;
  if (sealer.SetKeys(Keys(cipher, mac)) || opener.SetKeys(Keys(cipher, mac))) state.SkipWithError("keys refused");
  std::vector<uint8_t> payload(kPayload, 0x5a), wire;
  int left = 0;
  for (auto _ : state) {
    if (left == 0) {
      // Refill untimed: as in real use, the bytes arrive in the opener's buffer by a
      // socket read, which is not the codec's cost.
      state.PauseTiming();
      wire.clear();
      for (int i = 0; i < kBatch; ++i) sealer.Seal(payload, wire);
      opener.Feed(wire);
      left = kBatch;
      state.ResumeTiming();
    }
    auto r = opener.Next();
    if (r.status != PacketOpener::Status::Packet) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(r.payload.data());
    --left;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

void SealOpen(benchmark::State& state, const std::string& cipher, const std::string& mac) {
  PacketSealer sealer;
  PacketOpener opener;
  if (sealer.SetKeys(Keys(cipher, mac)) || opener.SetKeys(Keys(cipher, mac))) state.SkipWithError("keys refused");
  std::vector<uint8_t> payload(kPayload, 0x5a), wire;
  wire.reserve(kPayload + 256);
  for (auto _ : state) {
    wire.clear();
    sealer.Seal(payload, wire);
    auto area = opener.WritableArea(wire.size());
    std::memcpy(area.data(), wire.data(), wire.size());
    opener.Commit(wire.size());
    auto r = opener.Next();
    if (r.status != PacketOpener::Status::Packet) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(r.payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

struct Suite {
  const char *cipher, *mac;
};
constexpr Suite kSuites[] = {
    {"aes128-gcm@openssh.com", ""},
    {"aes256-gcm@openssh.com", ""},
    {"chacha20-poly1305@openssh.com", ""},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes128-ctr", "hmac-sha1"},
};

const int kRegistered = [] {
  for (const Suite& s : kSuites) {
    const std::string name = std::string(s.cipher) + (*s.mac ? std::string("+") + s.mac : "");
    benchmark::RegisterBenchmark(("Seal/" + name).c_str(), Seal, s.cipher, s.mac);
    benchmark::RegisterBenchmark(("SealInto/" + name).c_str(), SealInto, s.cipher, s.mac);
    benchmark::RegisterBenchmark(("Open/" + name).c_str(), Open, s.cipher, s.mac);
    benchmark::RegisterBenchmark(("SealOpen/" + name).c_str(), SealOpen, s.cipher, s.mac);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();

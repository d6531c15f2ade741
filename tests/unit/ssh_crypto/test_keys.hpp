#pragma once
// Helpers shared by the crypto tests: hex, and deterministic keys for a cipher/MAC.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/crypto/packet_codec.hpp"

namespace quillmoth::ssh::crypto::testing {

inline std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 31);
  return out;
}

// Keys of the right sizes for `cipher`/`mac`, filled from `seed`.
inline DirectionKeys KeysFor(std::string cipher, std::string mac, uint8_t seed = 1) {
  auto sizes = KeySizesFor(cipher, mac);
  DirectionKeys k{std::move(cipher), std::move(mac), {}, {}, {}};
  if (!sizes) return k;
  k.iv = Pattern(sizes->iv, seed);
  k.key = Pattern(sizes->key, seed + 1);
  k.mac_key = Pattern(sizes->mac_key, seed + 2);
  return k;
}

struct Suite {
  std::string cipher, mac;
};
// Every cipher with every MAC it can take (AEAD ciphers take none).
inline std::vector<Suite> AllSuites() {
  std::vector<Suite> out{{"none", ""}};
  for (const auto& c : SupportedCiphers()) {
    if (IsAEAD(c)) {
      out.push_back({c, ""});
      continue;
    }
    for (const auto& m : SupportedMACs()) out.push_back({c, m});
  }
  return out;
}

inline std::string SuiteName(const Suite& s) {
  std::string n = s.cipher + (s.mac.empty() ? "" : "_" + s.mac);
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

}  // namespace quillmoth::ssh::crypto::testing

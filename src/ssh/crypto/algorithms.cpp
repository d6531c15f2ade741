// Names, key sizes and preference order of the packet ciphers and MACs.
#include <array>
#include <fstream>
#include <stdexcept>
#include <string>

#include <openssl/err.h>

#include "ssh/crypto/packet_cipher.hpp"

namespace quillmoth::ssh::crypto {
namespace {

// Holds the key sizes and preference order of the SSH packet ciphers and MACs and builds the
// packet cipher for one direction. KeySizesFor looks names up in two constant tables, and
// MakePacketCipher relies on its answer to turn away unknown names and wrong key lengths before a
// cipher class reads the key bytes. SupportedCiphers keeps its own ordered list apart from the
// table, so a new cipher must be added to both.
struct CipherInfo {
  std::string_view name;
  size_t key, iv;
  bool aead;
};
// Sizes are in bytes. The chacha20 key is two 32-byte keys, and it has no IV because its nonce is
// the packet's sequence number.
constexpr std::array kCiphers{
    CipherInfo{"aes128-gcm@openssh.com", 16, 12, true},
    CipherInfo{"aes256-gcm@openssh.com", 32, 12, true},
    CipherInfo{"chacha20-poly1305@openssh.com", 64, 0, true},
    CipherInfo{"aes128-ctr", 16, 16, false},
    CipherInfo{"aes192-ctr", 24, 16, false},
    CipherInfo{"aes256-ctr", 32, 16, false},
};

struct MacInfo {
  std::string_view name;
  size_t key;
};
// SupportedMACs offers these in table order, so moving an entry changes the preference.
constexpr std::array kMacs{
    MacInfo{"hmac-sha2-256-etm@openssh.com", 32},
    MacInfo{"hmac-sha2-512-etm@openssh.com", 64},
    MacInfo{"hmac-sha2-256", 32},
    MacInfo{"hmac-sha2-512", 64},
    MacInfo{"hmac-sha1", 20},
};

const CipherInfo* FindCipher(std::string_view name) {
  for (const auto& c : kCiphers)
    if (c.name == name) return &c;
  return nullptr;
}

const MacInfo* FindMac(std::string_view name) {
  for (const auto& m : kMacs)
    if (m.name == name) return &m;
  return nullptr;
}

// AES instructions make AES-GCM the fastest choice; without them chacha20 wins.
bool CpuHasAes() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
  // Other architectures list it among the "Features" (arm64) or "flags".
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Features", 0) != 0 && line.rfind("flags", 0) != 0) continue;
    // The added space lets " aes " match when it is the last flag on the line; the spaces around
    // it keep longer flag names from matching.
    line += ' ';
    if (line.find(" aes ") != std::string::npos) return true;
  }
  return false;
#endif
}

}  // namespace

std::optional<KeySizes> KeySizesFor(std::string_view cipher, std::string_view mac) {
  if (cipher == "none") return KeySizes{};
  const CipherInfo* c = FindCipher(cipher);
  if (!c) return std::nullopt;
  // IV comes first here, unlike in CipherInfo: aes256-ctr with hmac-sha2-512 ends up as 16, 32 and
  // 64.
  KeySizes sizes{c->iv, c->key, 0};
  if (c->aead) return sizes;  // the MAC is implied by the cipher and ignored
  const MacInfo* m = FindMac(mac);
  if (!m) return std::nullopt;
  sizes.mac_key = m->key;
  return sizes;
}

bool IsAEAD(std::string_view cipher) {
  const CipherInfo* c = FindCipher(cipher);
  return c && c->aead;
}

std::vector<std::string> SupportedCiphers() {
  // The CPU is probed once per process, on the first call.
  static const bool aes_first = CpuHasAes();
  std::vector<std::string> out;
  if (aes_first) {
    out = {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"};
  } else {
    out = {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com", "aes256-gcm@openssh.com"};
  }
  out.insert(out.end(), {"aes128-ctr", "aes192-ctr", "aes256-ctr"});
  return out;
}

std::vector<std::string> SupportedMACs() {
  std::vector<std::string> out;
  for (const auto& m : kMacs) out.emplace_back(m.name);
  return out;
}

// 1 GiB for chacha20 and 64 GiB for any other name; the shifts need the 64-bit type, as 64 << 30
// is 2^36.
uint64_t DefaultRekeyBytes(std::string_view cipher) {
  if (cipher == "chacha20-poly1305@openssh.com") return uint64_t{1} << 30;
  return uint64_t{64} << 30;
}

namespace detail {

// Reports the oldest queued OpenSSL error and drops the rest, so that a later failure on this
// thread does not show a stale one.
[[noreturn]] void ThrowLibraryFailure(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  throw std::runtime_error(std::string("ssh crypto: ") + what + ": " + buf);
}

// Bad names and sizes come back as an Error with `out` untouched, while a failed library setup
// throws.
common::Error MakePacketCipher(const DirectionKeys& keys, bool seal, std::unique_ptr<PacketCipher>& out) {
  auto sizes = KeySizesFor(keys.cipher, keys.mac);
  if (!sizes) return common::Error::New("ssh: unsupported cipher/MAC " + keys.cipher + "/" + keys.mac);
  // The cipher classes copy fixed lengths without checking, such as 12 IV bytes for GCM, so this
  // test must come before any of them is built.
  if (keys.key.size() != sizes->key || keys.iv.size() != sizes->iv || keys.mac_key.size() != sizes->mac_key)
    return common::Error::New("ssh: wrong key sizes for " + keys.cipher);
  if (keys.cipher == "none") {
    out = MakeNone();
  } else if (keys.cipher.starts_with("aes") && keys.cipher.find("-gcm") != std::string::npos) {
    // Null means the multi-buffer library offers no AES-GCM for this key; OpenSSL's then takes
    // over with the same packet format.
    out = MakeMultiBufferAesGcm(keys);
    if (!out) out = MakeAesGcm(keys, seal);
  } else if (keys.cipher == "chacha20-poly1305@openssh.com") {
    out = MakeChaChaPoly(keys);
  } else {
    out = MakeCtrHmac(keys, seal);
  }
  return {};
}

}  // namespace detail
}  // namespace quillmoth::ssh::crypto

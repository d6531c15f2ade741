#pragma once
// Key-exchange pieces without I/O: algorithm negotiation (RFC 4253 section 7.1), the
// exchange hash, and the keys of both directions.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "ssh/crypto/packet_codec.hpp"
#include "ssh/messages.hpp"

namespace quillmoth::ssh::transport {

inline constexpr std::string_view kStrictClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kStrictServer = "kex-strict-s-v00@openssh.com";

struct Algorithms {
  std::string kex, host_key;
  std::string cipher_c2s, cipher_s2c, mac_c2s, mac_s2c;  // MACs empty with AEAD ciphers
};

// The client's choices given both KEXINITs; an error names the category without a
// common algorithm.
common::Error Negotiate(const KexInit& client, const KexInit& server, Algorithms& out);

// True when the server's guessed kex packet must be ignored (its first choices of kex
// or host key differ from the negotiated ones).
bool GuessWrong(const KexInit& server, const Algorithms& algs);

// The data hashed into H: V_C, V_S, I_C, I_S, K_S, Q_C/e, Q_S/f, K.
std::vector<uint8_t> ExchangeHashInput(std::string_view client_version, std::string_view server_version,
                                       std::span<const uint8_t> client_kexinit,
                                       std::span<const uint8_t> server_kexinit,
                                       std::span<const uint8_t> host_key, std::span<const uint8_t> client_public,
                                       std::span<const uint8_t> server_public,
                                       std::span<const uint8_t> shared_mpint);

struct SessionKeys {
  crypto::DirectionKeys c2s, s2c;
};
// Derives the keys of both directions (letters A..F) for the negotiated algorithms.
common::Error DeriveSessionKeys(const Algorithms& algs, std::string_view hash_name,
                                std::span<const uint8_t> shared_mpint, std::span<const uint8_t> exchange_hash,
                                std::span<const uint8_t> session_id, SessionKeys& out);

}  // namespace quillmoth::ssh::transport

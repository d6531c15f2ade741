#pragma once
// Key-exchange methods (client side) and the key derivation of RFC 4253 section 7.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quillmoth::ssh::crypto {

class KexMethod {
 public:
  virtual ~KexMethod() = default;
  // The client's ephemeral public value: for ECDH/curve25519 the string Q_C, for
  // finite-field DH the mpint e (its content bytes, ready for wire::Writer::string).
  virtual std::vector<uint8_t> ClientPublic() = 0;
  // From the server's public value (Q_S string or f mpint content), the shared secret
  // K encoded as an SSH mpint (length prefix included), ready to be hashed.
  virtual common::Error ComputeShared(std::span<const uint8_t> server_public, std::vector<uint8_t>& shared_mpint) = 0;
  // True for finite-field DH, whose public values travel as mpints.
  virtual bool PublicIsMpint() const = 0;
  // The hash of the method: "sha256", "sha384" or "sha512".
  virtual std::string HashName() const = 0;
};

// Known methods in preference order: curve25519-sha256, curve25519-sha256@libssh.org,
// ecdh-sha2-nistp256/384/521, diffie-hellman-group16-sha512,
// diffie-hellman-group14-sha256.
std::vector<std::string> SupportedKex();
// A fresh method with a fresh ephemeral key; null for an unknown name.
std::unique_ptr<KexMethod> MakeKex(std::string_view name);

std::vector<uint8_t> Digest(std::string_view hash_name, std::span<const uint8_t> data);
// HASH(K || H || letter || session_id), extended with HASH(K || H || K1 ...) to `len`.
std::vector<uint8_t> DeriveKey(std::string_view hash_name, std::span<const uint8_t> shared_mpint,
                               std::span<const uint8_t> exchange_hash, char letter,
                               std::span<const uint8_t> session_id, size_t len);

}  // namespace quillmoth::ssh::crypto

#pragma once
// Server host keys: signature verification over the exchange hash, and fingerprints.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quillmoth::ssh::crypto {

// In preference order: ssh-ed25519, ecdsa-sha2-nistp256/384/521, rsa-sha2-512,
// rsa-sha2-256, ssh-rsa.
std::vector<std::string> SupportedHostKeyAlgorithms();

// Verifies `signature` (the signature blob of the key-exchange reply: string algorithm,
// string signature) over `data` with the public key blob `key_blob`, for the
// negotiated host-key algorithm. The key blob's own type must fit the algorithm
// (rsa-sha2-* use "ssh-rsa" keys).
common::Error VerifyHostKeySignature(std::string_view algorithm, std::span<const uint8_t> key_blob,
                                     std::span<const uint8_t> signature, std::span<const uint8_t> data);

// SHA-256 of the key blob in standard base64 with padding (44 characters, no prefix).
std::string FingerprintKey(std::span<const uint8_t> key_blob);
// MD5 of the key blob as 16 lower-case hex pairs joined by ":".
std::string FingerprintLegacyMD5(std::span<const uint8_t> key_blob);

}  // namespace quillmoth::ssh::crypto

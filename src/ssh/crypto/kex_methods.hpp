#pragma once
// Constructors of the key-exchange methods (see kex.hpp for the interface).
#include <memory>

#include "ssh/crypto/kex.hpp"

namespace quillmoth::ssh::crypto::detail {

std::unique_ptr<KexMethod> MakeCurve25519();
// group_name: "P-256", "P-384" or "P-521"; hash: "sha256", "sha384", "sha512".
std::unique_ptr<KexMethod> MakeNistEcdh(const char* group_name, const char* hash);
// bits: 2048 (group 14, sha256) or 4096 (group 16, sha512).
std::unique_ptr<KexMethod> MakeModpDh(int bits);

// K as an SSH mpint (length prefix included) from an unsigned big-endian number.
std::vector<uint8_t> SharedMpint(std::span<const uint8_t> magnitude);

}  // namespace quillmoth::ssh::crypto::detail

#pragma once
// AES-GCM (128- or 256-bit keys, 12-byte IVs, 16-byte tags) over byte ranges, for the
// bulk of both encryption layers: SSH packets and TLS records. The backend is chosen
// when building (QUILLMOTH_AES_GCM in src/CMakeLists.txt), the fastest per target:
// - multibuffer/: the multi-buffer crypto library on x86_64, whose VAES/AVX-512 code is
//   several times faster than OpenSSL 3.0's on CPUs that have those instructions;
// - evp/: OpenSSL's EVP elsewhere (on aarch64 its ARMv8 AES and PMULL code).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace quillmoth::cipher {

class AesGcm {
 public:
  static constexpr size_t kTagSize = 16;
  static constexpr size_t kIvSize = 12;

  // Null when the key is neither 16 nor 32 bytes, or (multi-buffer backend) the CPU
  // lacks AES-NI or carry-less multiply.
  static std::unique_ptr<AesGcm> New(std::span<const uint8_t> key);
  ~AesGcm();
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;
  // The implementations this CPU runs, fastest first; New() takes the first. Tests run
  // each in turn: UseImplementation(name) applies to keys made afterwards, and is false
  // for a name not in the list.
  static std::vector<std::string_view> Implementations();
  static bool UseImplementation(std::string_view name);

  // Another one with the same key, and a message under way at the same point.
  std::unique_ptr<AesGcm> Clone() const;

  // One message: Start, then Encrypt or Decrypt over its pieces in order (in place
  // allowed), then Seal (writes the tag) or Open (checks it in constant time).
  void Start(const uint8_t* iv, std::span<const uint8_t> aad);
  void Encrypt(uint8_t* out, const uint8_t* in, size_t len);
  void Decrypt(uint8_t* out, const uint8_t* in, size_t len);
  void Seal(uint8_t* tag);
  bool Open(const uint8_t* tag);

 private:
  struct State;
  explicit AesGcm(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

}  // namespace quillmoth::cipher

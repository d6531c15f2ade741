#pragma once
// The multi-buffer library's AES-GCM code for each generation of x86_64 instructions,
// called directly rather than through the library's job manager: setting up a manager
// links the code of every algorithm the library has (about 13 MB of a static program),
// while AES-GCM alone is about 3 MB.
#include <intel-ipsec-mb.h>

#include <cstdint>
#include <span>

namespace quillmoth::cipher::multibuffer {

// One key size's functions of one code path.
struct GcmFunctions {
  void (*expand_key)(const void* key, void* expanded);
  aes_gcm_precomp_t precompute;
  aes_gcm_init_t init;
  aes_gcm_enc_dec_update_t encrypt, decrypt;
  aes_gcm_enc_dec_finalize_t seal, open;
};

struct CodePath {
  const char* name;
  // The CPU features it needs (the library's IMB_CPUFLAGS_* of the same generation).
  uint64_t needs;
  GcmFunctions aes128, aes256;
};

// Every path, fastest first.
std::span<const CodePath> CodePaths();
// The CPU's features as the library detects them (AES-NI, AVX2, VAES, ...).
uint64_t CpuFeatures();

}  // namespace quillmoth::cipher::multibuffer

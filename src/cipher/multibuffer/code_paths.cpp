/*
 * Builds the constant table that ties each generation of x86_64 instructions to the library
 * functions running AES-GCM with it, one set per key size, and reads the CPU's feature flags. A
 * caller walks the table from the front and takes the first row whose needs are all among those
 * flags, so the order of the rows is the order of preference. The table has static storage:
 * pointers to its rows and function sets stay valid after CodePaths returns, and keys hold on to
 * them.
 */
#include "cipher/multibuffer/code_paths.hpp"

// The library exports its AVX-512 AES-GCM functions without declaring them in its
// header; their types are those of the declared generations.
extern "C" {
// Both arguments are pasted into the names: bits 128 and gen avx512 give
// aes_gcm_enc_128_update_avx512. The names must match the library's symbols exactly, as C linkage
// carries no parameter types and a wrong signature here would still link.
#define QM_DECLARE_GCM(bits, gen)                                                                          \
  void aes_gcm_precomp_##bits##_##gen(gcm_key_data*);                                                      \
  void aes_gcm_init_##bits##_##gen(const gcm_key_data*, gcm_context_data*, const uint8_t*, const uint8_t*,  \
                                   uint64_t);                                                              \
  void aes_gcm_enc_##bits##_update_##gen(const gcm_key_data*, gcm_context_data*, uint8_t*, const uint8_t*, \
                                         uint64_t);                                                        \
  void aes_gcm_dec_##bits##_update_##gen(const gcm_key_data*, gcm_context_data*, uint8_t*, const uint8_t*, \
                                         uint64_t);                                                        \
  void aes_gcm_enc_##bits##_finalize_##gen(const gcm_key_data*, gcm_context_data*, uint8_t*, uint64_t);    \
  void aes_gcm_dec_##bits##_finalize_##gen(const gcm_key_data*, gcm_context_data*, uint8_t*, uint64_t);
QM_DECLARE_GCM(128, avx512)
QM_DECLARE_GCM(256, avx512)
QM_DECLARE_GCM(128, vaes_avx512)
QM_DECLARE_GCM(256, vaes_avx512)
#undef QM_DECLARE_GCM
}

namespace quillmoth::cipher::multibuffer {

namespace {
// Key schedules as the library's own aes_gcm_pre_* functions make them for each path.
#define QM_GCM(bits, keyexp, gen)                                                                     \
  GcmFunctions {                                                                                      \
    aes_keyexp_##bits##_enc_##keyexp, aes_gcm_precomp_##bits##_##gen, aes_gcm_init_##bits##_##gen,   \
        aes_gcm_enc_##bits##_update_##gen, aes_gcm_dec_##bits##_update_##gen,                        \
        aes_gcm_enc_##bits##_finalize_##gen, aes_gcm_dec_##bits##_finalize_##gen                     \
  }
// In the order, and with the features, by which the library's own managers choose.
const CodePath kPaths[] = {
    {"vaes-avx512", IMB_CPUFLAGS_AVX512_T2, QM_GCM(128, avx2, vaes_avx512), QM_GCM(256, avx2, vaes_avx512)},
    {"avx512", IMB_CPUFLAGS_AVX512, QM_GCM(128, avx2, avx512), QM_GCM(256, avx2, avx512)},
    {"avx2", IMB_CPUFLAGS_AVX2, QM_GCM(128, avx2, avx_gen4), QM_GCM(256, avx2, avx_gen4)},
    {"avx", IMB_CPUFLAGS_AVX, QM_GCM(128, avx, avx_gen2), QM_GCM(256, avx, avx_gen2)},
    {"sse", IMB_CPUFLAGS_SSE, QM_GCM(128, sse, sse), QM_GCM(256, sse, sse)},
};
#undef QM_GCM
}  // namespace

std::span<const CodePath> CodePaths() { return kPaths; }

uint64_t CpuFeatures() {
  // Detection runs at the first call and the result is kept for the life of the process;
  // initialisation of a local static is thread-safe, so concurrent first calls are fine.
  static const uint64_t features = imb_get_feature_flags();
  return features;
}

}  // namespace quillmoth::cipher::multibuffer

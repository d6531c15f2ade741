#pragma once
// Owning handles for OpenSSL objects: each one frees its object with the matching
// OpenSSL function, so no error path can leak a context or key.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace quillmoth::ssh::crypto::ossl {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Ptr = std::unique_ptr<T, Deleter<T, Free>>;

using CipherCtx = Ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Cipher = Ptr<EVP_CIPHER, EVP_CIPHER_free>;
using MacCtx = Ptr<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using Mac = Ptr<EVP_MAC, EVP_MAC_free>;
using Md = Ptr<EVP_MD, EVP_MD_free>;
using MdCtx = Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using PKey = Ptr<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtx = Ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Bignum = Ptr<BIGNUM, BN_clear_free>;
using BnCtx = Ptr<BN_CTX, BN_CTX_free>;
using MontCtx = Ptr<BN_MONT_CTX, BN_MONT_CTX_free>;
using ParamBld = Ptr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Ptr<OSSL_PARAM, OSSL_PARAM_free>;

// Algorithms fetched once per process: fetching is a provider lookup that would
// otherwise run on every context initialisation. Null when the provider lacks it.
const EVP_CIPHER* CachedCipher(const char* name);
const EVP_MD* CachedDigest(const char* name);
const EVP_MAC* CachedMac(const char* name);

}  // namespace quillmoth::ssh::crypto::ossl

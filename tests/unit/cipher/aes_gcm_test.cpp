// The AES-GCM backend this build chose (multi-buffer library or OpenSSL's EVP), each of
// its implementations that this CPU runs, against the published GCM test vectors: messages fed in uneven pieces, decrypted in place,
// one object reused across messages and directions, and tags that must not open.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "cipher/aes_gcm.hpp"

namespace quillmoth::cipher {
namespace {

std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

struct Vector {
  const char* name;
  const char* key;
  const char* ciphertext;
  const char* tag;
};

// Test cases 4 and 16 of the GCM specification: the same IV, additional data and
// plaintext (60 bytes, not a whole number of blocks) under a 128- and a 256-bit key.
constexpr const char* kIv = "cafebabefacedbaddecaf888";
constexpr const char* kAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
constexpr const char* kPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
constexpr Vector kVectors[] = {
    {"AES-128", "feffe9928665731c6d6a8f9467308308",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"AES-256", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

// Each implementation this CPU runs, then the default again for the other tests.
class CipherAesGcm : public ::testing::Test {
 protected:
  void TearDown() override {
    const auto all = AesGcm::Implementations();
    if (!all.empty()) AesGcm::UseImplementation(all.front());
  }
};

TEST_F(CipherAesGcm, PublishedVectorsInPiecesBothWays) {
  const auto iv = Hex(kIv), aad = Hex(kAad), plain = Hex(kPlain);
  const auto implementations = AesGcm::Implementations();
  if (implementations.empty()) GTEST_SKIP() << "the CPU lacks AES-NI or carry-less multiply";
  for (const auto impl : implementations) {
    ASSERT_TRUE(AesGcm::UseImplementation(impl));
    for (const auto& v : kVectors) {
      SCOPED_TRACE(std::string(impl) + " " + v.name);
      auto gcm = AesGcm::New(Hex(v.key));
      ASSERT_NE(gcm, nullptr);
      const auto want_cipher = Hex(v.ciphertext), want_tag = Hex(v.tag);

      // Seal, the plaintext in pieces of 1, 17 and the rest bytes.
      std::vector<uint8_t> out(plain.size());
      uint8_t tag[AesGcm::kTagSize];
      gcm->Start(iv.data(), aad);
      gcm->Encrypt(out.data(), plain.data(), 1);
      gcm->Encrypt(out.data() + 1, plain.data() + 1, 17);
      gcm->Encrypt(out.data() + 18, plain.data() + 18, plain.size() - 18);
      gcm->Seal(tag);
      EXPECT_EQ(out, want_cipher);
      EXPECT_EQ(std::vector<uint8_t>(tag, tag + sizeof tag), want_tag);

      // Open with the same object, in place, in other pieces.
      gcm->Start(iv.data(), aad);
      gcm->Decrypt(out.data(), out.data(), 33);
      gcm->Decrypt(out.data() + 33, out.data() + 33, out.size() - 33);
      EXPECT_TRUE(gcm->Open(want_tag.data()));
      EXPECT_EQ(out, plain);

      // A changed byte of the ciphertext, the additional data or the tag fails.
      auto bad_tag = want_tag;
      bad_tag[15] ^= 0x80;
      auto bad_aad = aad;
      bad_aad[0] ^= 1;
      auto bad_cipher = want_cipher;
      bad_cipher[40] ^= 1;
      struct Case {
        const char* what;
        const std::vector<uint8_t>& aad;
        const std::vector<uint8_t>& cipher;
        const std::vector<uint8_t>& tag;
      } cases[] = {{"tag", aad, want_cipher, bad_tag}, {"aad", bad_aad, want_cipher, want_tag}, {"ciphertext", aad, bad_cipher, want_tag}};
      for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buf = c.cipher;
        gcm->Start(iv.data(), c.aad);
        gcm->Decrypt(buf.data(), buf.data(), buf.size());
        EXPECT_FALSE(gcm->Open(c.tag.data()));
      }

      // An empty message with no additional data still has a tag, and opens.
      gcm->Start(iv.data(), {});
      gcm->Seal(tag);
      gcm->Start(iv.data(), {});
      EXPECT_TRUE(gcm->Open(tag));
    }
  }
}

// OpenSSL's one-shot AES-GCM seal, the reference for long messages.
std::vector<uint8_t> EvpSeal(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                             const std::vector<uint8_t>& aad, const std::vector<uint8_t>& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(plain.size() + AesGcm::kTagSize);
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx, key.size() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm(), key.data(), iv.data(), nullptr), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, AesGcm::kTagSize, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Lengths around the widths the wide code paths work in (up to 48 blocks at a time), fed
// in pieces that straddle them, give OpenSSL's ciphertext and tag, and open again.
TEST_F(CipherAesGcm, LongMessagesInPiecesMatchOpenSSL) {
  const std::vector<uint8_t> iv(AesGcm::kIvSize, 0x5a), aad(13, 0xa5);
  for (const auto impl : AesGcm::Implementations()) {
    ASSERT_TRUE(AesGcm::UseImplementation(impl));
    for (size_t key_size : {16, 32})
      for (size_t len : {0, 15, 16, 255, 256, 767, 768, 769, 4096 + 3, 16384 + 16 + 1}) {
        SCOPED_TRACE(std::string(impl) + " key " + std::to_string(key_size) + " length " + std::to_string(len));
        std::vector<uint8_t> key(key_size), plain(len);
        std::iota(key.begin(), key.end(), uint8_t{1});
        std::iota(plain.begin(), plain.end(), uint8_t{7});
        const auto want = EvpSeal(key, iv, aad, plain);
        auto gcm = AesGcm::New(key);
        ASSERT_NE(gcm, nullptr);
        std::vector<uint8_t> got(len + AesGcm::kTagSize);
        gcm->Start(iv.data(), aad);
        for (size_t at = 0, piece = 1; at < len; at += piece, piece = piece * 3 + 5) {
          piece = std::min(piece, len - at);
          gcm->Encrypt(got.data() + at, plain.data() + at, piece);
        }
        gcm->Seal(got.data() + len);
        EXPECT_EQ(got, want);
        gcm->Start(iv.data(), aad);
        gcm->Decrypt(got.data(), got.data(), len);
        EXPECT_TRUE(gcm->Open(want.data() + len));
        got.resize(len);
        EXPECT_EQ(got, plain);
      }
  }
}

TEST_F(CipherAesGcm, RefusesOtherKeySizesAndUnknownImplementations) {
  for (size_t n : {0, 15, 24, 33}) EXPECT_EQ(AesGcm::New(std::vector<uint8_t>(n, 7)), nullptr) << n;
  EXPECT_FALSE(AesGcm::UseImplementation("no-such-code"));
}

}  // namespace
}  // namespace quillmoth::cipher

// The AES-GCM backend this build chose (multi-buffer library or OpenSSL's EVP) against
// the published GCM test vectors: messages fed in uneven pieces, decrypted in place,
// one object reused across messages and directions, and tags that must not open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(CipherAesGcm, PublishedVectorsInPiecesBothWays) {
  const auto iv = Hex(kIv), aad = Hex(kAad), plain = Hex(kPlain);
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto gcm = AesGcm::New(Hex(v.key));
    if (!gcm) GTEST_SKIP() << "the CPU lacks AES-NI or carry-less multiply";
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

TEST(CipherAesGcm, RefusesOtherKeySizes) {
  for (size_t n : {0, 15, 24, 33}) EXPECT_EQ(AesGcm::New(std::vector<uint8_t>(n, 7)), nullptr) << n;
}

}  // namespace
}  // namespace quillmoth::cipher

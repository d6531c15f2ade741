#include "net/tls_records.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>

#include <boost/asio/ssl/error.hpp>
#include <cstring>
#include <string>

namespace quillmoth::net {

namespace {
constexpr uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23;
constexpr uint8_t kNewSessionTicket = 4, kKeyUpdate = 24;
constexpr uint8_t kAlertUnexpectedMessage = 10, kAlertBadRecordMac = 20, kAlertRecordOverflow = 22,
                  kAlertDecodeError = 50, kAlertIllegalParameter = 47;
constexpr size_t kHeader = 5;
constexpr size_t kTag = cipher::AesGcm::kTagSize;
constexpr size_t kMaxCiphertext = TlsRecords::kMaxPlaintext + 256;
// A post-handshake message longer than this (tickets are far smaller) ends the connection.
constexpr size_t kMaxHandshakeMessage = 64 * 1024;
// Records sealed with one key before we move to the next: far below AES-GCM's limit
// of 2^24.5 full records per key (RFC 8446 section 5.5).
constexpr uint64_t kRecordsPerKey = uint64_t{1} << 23;

// HKDF-Expand-Label(secret, label, "", length) of RFC 8446 section 7.1.
std::vector<uint8_t> expand_label(const EVP_MD* md, std::span<const uint8_t> secret, const std::string& label,
                                  size_t length) {
  const std::string full = "tls13 " + label;
  std::vector<uint8_t> info = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                               static_cast<uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);  // empty context
  std::vector<uint8_t> out(length);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  std::string digest = EVP_MD_get0_name(md);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = ctx && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    out.clear();
  }
  return out;
}

ErrorCode ssl_error(int reason) {
  return ErrorCode(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category());
}
}  // namespace

// One direction's key, IV and record count; the secret stays for the next key update.
struct TlsRecords::Direction {
  std::vector<uint8_t> secret;
  std::unique_ptr<cipher::AesGcm> gcm;
  uint8_t iv[cipher::AesGcm::kIvSize];
  uint64_t seq = 0;

  ~Direction() { OPENSSL_cleanse(secret.data(), secret.size()); }

  // Keys from `secret` (RFC 8446 section 7.3); false when that fails.
  bool Load(const EVP_MD* md, size_t key_size) {
    auto key = expand_label(md, secret, "key", key_size);
    auto iv_bytes = expand_label(md, secret, "iv", sizeof iv);
    if (key.size() != key_size || iv_bytes.size() != sizeof iv) return false;
    gcm = cipher::AesGcm::New(key);
    OPENSSL_cleanse(key.data(), key.size());
    std::memcpy(iv, iv_bytes.data(), sizeof iv);
    OPENSSL_cleanse(iv_bytes.data(), iv_bytes.size());
    seq = 0;
    return gcm != nullptr;
  }
  // The next secret and keys (RFC 8446 section 7.2).
  bool Update(const EVP_MD* md, size_t key_size) {
    auto next = expand_label(md, secret, "traffic upd", secret.size());
    if (next.size() != secret.size()) return false;
    OPENSSL_cleanse(secret.data(), secret.size());
    secret = std::move(next);
    return Load(md, key_size);
  }
  // Starts the record with this sequence number's nonce and `header` as the
  // additional data.
  void Start(const uint8_t* header) {
    uint8_t nonce[sizeof iv];
    std::memcpy(nonce, iv, sizeof iv);
    for (int i = 0; i < 8; i++) nonce[sizeof iv - 1 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
    gcm->Start(nonce, {header, kHeader});
    ++seq;
  }
};

std::unique_ptr<TlsRecords> TlsRecords::New(SSL* ssl, std::span<const uint8_t> write_secret,
                                            std::span<const uint8_t> read_secret) {
  if (SSL_version(ssl) != TLS1_3_VERSION) return nullptr;
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
  if (!c) return nullptr;
  const uint16_t id = SSL_CIPHER_get_protocol_id(c);
  const EVP_MD* md = id == 0x1301 ? EVP_sha256() : id == 0x1302 ? EVP_sha384() : nullptr;
  if (!md || write_secret.size() != static_cast<size_t>(EVP_MD_get_size(md)) || read_secret.size() != write_secret.size())
    return nullptr;
  const size_t key_size = id == 0x1301 ? 16 : 32;
  auto write = std::make_unique<Direction>();
  auto read = std::make_unique<Direction>();
  write->secret.assign(write_secret.begin(), write_secret.end());
  read->secret.assign(read_secret.begin(), read_secret.end());
  if (!write->Load(md, key_size) || !read->Load(md, key_size)) return nullptr;
  return std::unique_ptr<TlsRecords>(new TlsRecords(md, key_size, std::move(write), std::move(read)));
}

TlsRecords::TlsRecords(const EVP_MD* md, size_t key_size, std::unique_ptr<Direction> write,
                       std::unique_ptr<Direction> read)
    : md_(md), key_size_(key_size), write_(std::move(write)), read_(std::move(read)) {}

TlsRecords::~TlsRecords() = default;

void TlsRecords::SealRecord(uint8_t type, std::span<const uint8_t> head, std::span<const uint8_t> body,
                            common::UninitializedBytes& out) {
  const size_t inner = head.size() + body.size() + 1;
  const size_t at = out.size();
  out.resize(at + kHeader + inner + kTag);
  uint8_t* p = out.data() + at;
  p[0] = kApplicationData;
  p[1] = 0x03;
  p[2] = 0x03;
  p[3] = static_cast<uint8_t>((inner + kTag) >> 8);
  p[4] = static_cast<uint8_t>(inner + kTag);
  write_->Start(p);
  uint8_t* c = p + kHeader;
  write_->gcm->Encrypt(c, head.data(), head.size());
  write_->gcm->Encrypt(c + head.size(), body.data(), body.size());
  write_->gcm->Encrypt(c + inner - 1, &type, 1);
  write_->gcm->Seal(c + inner);
}

bool TlsRecords::SealData(std::span<const uint8_t> data, common::UninitializedBytes& out) {
  if (data.empty()) return true;
  out.reserve(out.size() + data.size() + (data.size() / kMaxPlaintext + 1) * (kHeader + 1 + kTag));
  do {
    if (write_->seq >= kRecordsPerKey && !UpdateWriteKey(out)) return false;
    const size_t n = std::min(data.size(), kMaxPlaintext);
    SealRecord(kApplicationData, {}, data.first(n), out);
    data = data.subspan(n);
  } while (!data.empty());
  return true;
}

void TlsRecords::SealAlert(uint8_t description, common::UninitializedBytes& out) {
  // Level: warning for close_notify, fatal for the rest.
  const uint8_t alert[2] = {static_cast<uint8_t>(description == 0 ? 1 : 2), description};
  SealRecord(kAlert, {}, alert, out);
}

bool TlsRecords::UpdateWriteKey(common::UninitializedBytes& out) {
  // KeyUpdate, update_not_requested, under the old key; later records use the new one.
  const uint8_t msg[5] = {kKeyUpdate, 0, 0, 1, 0};
  SealRecord(kHandshake, {}, msg, out);
  return write_->Update(md_, key_size_);
}

TlsRecords::Opened TlsRecords::Fail(int reason, uint8_t alert, common::UninitializedBytes& out) {
  SealAlert(alert, out);
  return {Opened::Kind::Failed, 0, {}, ssl_error(reason)};
}

TlsRecords::Opened TlsRecords::Open(std::span<uint8_t> in, std::span<uint8_t> room, common::UninitializedBytes& out) {
  if (in.size() < kHeader) return {Opened::Kind::NeedMore, 0, {}, {}};
  const size_t length = (size_t{in[3]} << 8) | in[4];
  if (in[0] != kApplicationData) {
    return Fail(in[0] == kChangeCipherSpec ? SSL_R_UNEXPECTED_RECORD : SSL_R_WRONG_VERSION_NUMBER,
                kAlertUnexpectedMessage, out);
  }
  if (length > kMaxCiphertext) return Fail(SSL_R_ENCRYPTED_LENGTH_TOO_LONG, kAlertRecordOverflow, out);
  if (length <= kTag) return Fail(SSL_R_BAD_LENGTH, kAlertDecodeError, out);
  if (in.size() < kHeader + length) return {Opened::Kind::NeedMore, 0, {}, {}};
  const size_t inner = length - kTag;
  uint8_t* plain = room.size() >= inner ? room.data() : in.data() + kHeader;
  read_->Start(in.data());
  read_->gcm->Decrypt(plain, in.data() + kHeader, inner);
  if (!read_->gcm->Open(in.data() + kHeader + inner)) {
    return Fail(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, kAlertBadRecordMac, out);
  }
  // The content type is the last byte that is not zero padding.
  size_t n = inner;
  while (n > 0 && plain[n - 1] == 0) --n;
  if (n == 0) return Fail(SSL_R_UNEXPECTED_RECORD, kAlertUnexpectedMessage, out);
  const uint8_t type = plain[--n];
  if (n > kMaxPlaintext) return Fail(SSL_R_DATA_LENGTH_TOO_LONG, kAlertRecordOverflow, out);
  const size_t consumed = kHeader + length;
  std::span<const uint8_t> content(plain, n);
  switch (type) {
    case kApplicationData:
      if (!handshake_.empty()) return Fail(SSL_R_UNEXPECTED_RECORD, kAlertUnexpectedMessage, out);
      return {n == 0 ? Opened::Kind::Nothing : Opened::Kind::Data, consumed, content, {}};
    case kAlert:
      if (n != 2) return Fail(SSL_R_BAD_LENGTH, kAlertDecodeError, out);
      if (content[1] == 0) return {Opened::Kind::Closed, consumed, {}, {}};
      // What OpenSSL reports for a received alert.
      return {Opened::Kind::Failed, consumed, {}, ssl_error(SSL_AD_REASON_OFFSET + content[1])};
    case kHandshake:
      return HandshakeMessages(content, consumed, out);
  }
  return Fail(SSL_R_UNEXPECTED_RECORD, kAlertUnexpectedMessage, out);
}

TlsRecords::Opened TlsRecords::HandshakeMessages(std::span<const uint8_t> content, size_t consumed,
                                                 common::UninitializedBytes& out) {
  if (content.empty()) return Fail(SSL_R_BAD_LENGTH, kAlertUnexpectedMessage, out);
  handshake_.insert(handshake_.end(), content.begin(), content.end());
  while (handshake_.size() >= 4) {
    const size_t len = (size_t{handshake_[1]} << 16) | (size_t{handshake_[2]} << 8) | handshake_[3];
    if (len > kMaxHandshakeMessage) return Fail(SSL_R_EXCESSIVE_MESSAGE_SIZE, kAlertIllegalParameter, out);
    if (handshake_.size() < 4 + len) break;
    const uint8_t msg = handshake_[0];
    if (msg == kKeyUpdate) {
      // A key update ends its record (RFC 8446 section 5.1): the next record is under
      // the new key.
      if (len != 1 || handshake_[4] > 1 || handshake_.size() != 5) {
        return Fail(SSL_R_BAD_KEY_UPDATE, kAlertDecodeError, out);
      }
      const bool requested = handshake_[4] == 1;
      if (!read_->Update(md_, key_size_)) return Fail(SSL_R_BAD_KEY_UPDATE, kAlertDecodeError, out);
      if (requested && !UpdateWriteKey(out)) return Fail(SSL_R_BAD_KEY_UPDATE, kAlertDecodeError, out);
    } else if (msg != kNewSessionTicket) {
      // No other message may come after the handshake: we offer no post-handshake
      // authentication.
      return Fail(SSL_R_UNEXPECTED_MESSAGE, kAlertUnexpectedMessage, out);
    }
    handshake_.erase(handshake_.begin(), handshake_.begin() + static_cast<ptrdiff_t>(4 + len));
  }
  return {Opened::Kind::Nothing, consumed, {}, {}};
}

}  // namespace quillmoth::net

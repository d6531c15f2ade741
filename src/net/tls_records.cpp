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
constexpr uint8_t kAlertCloseNotify = 0, kAlertUnexpectedMessage = 10, kAlertBadRecordMac = 20,
                  kAlertRecordOverflow = 22, kAlertDecodeError = 50, kAlertIllegalParameter = 47,
                  kAlertUserCanceled = 90;
constexpr size_t kHeader = 5;
constexpr size_t kTag = cipher::AesGcm::kTagSize;
constexpr size_t kMaxCiphertext = TlsRecords::kMaxPlaintext + 256;
// A post-handshake message longer than this (tickets are far smaller) ends the connection.
constexpr size_t kMaxHandshakeMessage = 64 * 1024;
// A NewSessionTicket's least body: lifetime, age_add, an empty nonce, a ticket of one
// byte and no extensions (RFC 8446 section 4.6.1).
constexpr size_t kMinTicket = 4 + 4 + 1 + 2 + 1 + 2;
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
  // Fetched once: a fetch looks the algorithm up in the providers' tables, under a lock.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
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

  std::unique_ptr<Direction> Clone() const {
    auto d = std::make_unique<Direction>();
    d->secret = secret;
    d->gcm = gcm->Clone();
    std::memcpy(d->iv, iv, sizeof iv);
    d->seq = seq;
    return d;
  }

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
  return FromSecrets(SSL_CIPHER_get_protocol_id(c), write_secret, read_secret);
}

std::unique_ptr<TlsRecords> TlsRecords::FromSecrets(uint16_t id, std::span<const uint8_t> write_secret,
                                                    std::span<const uint8_t> read_secret) {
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

std::unique_ptr<TlsRecords> TlsRecords::Clone() const {
  std::unique_ptr<TlsRecords> copy(new TlsRecords(md_, key_size_, write_->Clone(), read_->Clone()));
  copy->handshake_ = handshake_;
  copy->owe_key_update_ = owe_key_update_;
  copy->broken_ = broken_;
  return copy;
}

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

void TlsRecords::SealInner(std::span<const uint8_t> inner, common::UninitializedBytes& out) { SealRaw(inner, out); }

bool TlsRecords::NextWriteKey() { return write_->Update(md_, key_size_); }

void TlsRecords::SealRaw(std::span<const uint8_t> inner, common::UninitializedBytes& out) {
  const size_t at = out.size();
  out.resize(at + kHeader + inner.size() + kTag);
  uint8_t* p = out.data() + at;
  p[0] = kApplicationData;
  p[1] = 0x03;
  p[2] = 0x03;
  p[3] = static_cast<uint8_t>((inner.size() + kTag) >> 8);
  p[4] = static_cast<uint8_t>(inner.size() + kTag);
  write_->Start(p);
  write_->gcm->Encrypt(p + kHeader, inner.data(), inner.size());
  write_->gcm->Seal(p + kHeader + inner.size());
}

bool TlsRecords::SealOwedKeyUpdate(common::UninitializedBytes& out) {
  if (!owe_key_update_ || broken_) return !broken_;
  owe_key_update_ = false;
  return UpdateWriteKey(out);
}

bool TlsRecords::SealData(std::span<const uint8_t> data, common::UninitializedBytes& out) {
  if (broken_) return false;
  if (data.empty()) return true;
  // The key update the peer asked for goes before our next application data (RFC 8446
  // section 4.6.3): however many it asked for, one answer.
  if (!SealOwedKeyUpdate(out)) return false;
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
  if (broken_) return;
  // Level: warning for close_notify, fatal for the rest (after which nothing is sent).
  const uint8_t alert[2] = {static_cast<uint8_t>(description == kAlertCloseNotify ? 1 : 2), description};
  SealRecord(kAlert, {}, alert, out);
  if (description != kAlertCloseNotify) broken_ = true;
}

bool TlsRecords::UpdateWriteKey(common::UninitializedBytes& out) {
  // KeyUpdate, update_not_requested, under the old key; later records use the new one.
  const uint8_t msg[5] = {kKeyUpdate, 0, 0, 1, 0};
  SealRecord(kHandshake, {}, msg, out);
  return write_->Update(md_, key_size_);
}

TlsRecords::Opened TlsRecords::Fail(int reason, uint8_t alert, common::UninitializedBytes& out) {
  SealAlert(alert, out);
  broken_ = true;
  return {Opened::Kind::Failed, 0, {}, ssl_error(reason)};
}

TlsRecords::Opened TlsRecords::Open(std::span<uint8_t> in, std::span<uint8_t> room, common::UninitializedBytes& out) {
  if (broken_) return {Opened::Kind::Failed, 0, {}, ssl_error(SSL_R_PROTOCOL_IS_SHUTDOWN)};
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
  // The inner plaintext, padding included, holds at most 2^14 bytes and the type.
  if (inner > kMaxPlaintext + 1) return Fail(SSL_R_DATA_LENGTH_TOO_LONG, kAlertRecordOverflow, out);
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
  const size_t consumed = kHeader + length;
  std::span<const uint8_t> content(plain, n);
  switch (type) {
    case kApplicationData:
      if (!handshake_.empty()) return Fail(SSL_R_UNEXPECTED_RECORD, kAlertUnexpectedMessage, out);
      return {n == 0 ? Opened::Kind::Nothing : Opened::Kind::Data, consumed, content, {}};
    case kAlert:
      if (n != 2) return Fail(SSL_R_BAD_LENGTH, kAlertDecodeError, out);
      if (content[1] == kAlertCloseNotify) return {Opened::Kind::Closed, consumed, {}, {}};
      // user_canceled is no error in itself: a close_notify follows (RFC 8446 6.1).
      if (content[1] == kAlertUserCanceled) return {Opened::Kind::Nothing, consumed, {}, {}};
      // Every other alert is fatal (section 6.2), whatever level it claims; what
      // OpenSSL reports for it.
      broken_ = true;
      return {Opened::Kind::Failed, consumed, {}, ssl_error(SSL_AD_REASON_OFFSET + content[1])};
    case kHandshake:
      return HandshakeMessages(content, consumed, out);
  }
  return Fail(SSL_R_UNEXPECTED_RECORD, kAlertUnexpectedMessage, out);
}

TlsRecords::Opened TlsRecords::HandshakeMessages(std::span<const uint8_t> content, size_t consumed,
                                                 common::UninitializedBytes& out) {
  if (content.empty()) return Fail(SSL_R_BAD_LENGTH, kAlertUnexpectedMessage, out);
  // The messages are walked with an offset: a record of many small ones costs one pass,
  // not a move of the rest after each. Only a message split across records is copied.
  std::span<const uint8_t> msgs = content;
  if (!handshake_.empty()) {
    handshake_.insert(handshake_.end(), content.begin(), content.end());
    msgs = handshake_;
  }
  size_t at = 0;
  while (msgs.size() - at >= 4) {
    const size_t len = (size_t{msgs[at + 1]} << 16) | (size_t{msgs[at + 2]} << 8) | msgs[at + 3];
    if (len > kMaxHandshakeMessage) return Fail(SSL_R_EXCESSIVE_MESSAGE_SIZE, kAlertIllegalParameter, out);
    if (msgs.size() - at < 4 + len) break;
    const bool ends_record = at + 4 + len == msgs.size();
    Opened r = HandshakeMessage(msgs.subspan(at, 4 + len), ends_record, out);
    if (r.kind == Opened::Kind::Failed) return r;
    at += 4 + len;
  }
  if (handshake_.empty()) {
    handshake_.assign(msgs.begin() + static_cast<ptrdiff_t>(at), msgs.end());
  } else {
    handshake_.erase(handshake_.begin(), handshake_.begin() + static_cast<ptrdiff_t>(at));
  }
  return {Opened::Kind::Nothing, consumed, {}, {}};
}

TlsRecords::Opened TlsRecords::HandshakeMessage(std::span<const uint8_t> msg, bool ends_record,
                                                common::UninitializedBytes& out) {
  const std::span<const uint8_t> body = msg.subspan(4);
  if (msg[0] == kKeyUpdate) {
    if (body.size() != 1) return Fail(SSL_R_BAD_KEY_UPDATE, kAlertDecodeError, out);
    if (body[0] > 1) return Fail(SSL_R_BAD_KEY_UPDATE, kAlertIllegalParameter, out);
    // A key update ends its record (RFC 8446 section 5.1): the next record is under
    // the new key.
    if (!ends_record) return Fail(SSL_R_NOT_ON_RECORD_BOUNDARY, kAlertUnexpectedMessage, out);
    if (!read_->Update(md_, key_size_)) return Fail(SSL_R_BAD_KEY_UPDATE, kAlertDecodeError, out);
    // Owed, not sealed now: a peer asking again and again costs one answer.
    if (body[0] == 1) owe_key_update_ = true;
    return {Opened::Kind::Nothing, 0, {}, {}};
  }
  if (msg[0] == kNewSessionTicket) {
    // Dropped, but it must be well formed: lifetime, age_add, nonce<0..255>,
    // ticket<1..2^16-1>, extensions<0..2^16-2>.
    if (body.size() < kMinTicket) return Fail(SSL_R_LENGTH_MISMATCH, kAlertDecodeError, out);
    size_t at = 8;
    at += 1 + body[at];
    if (at + 2 > body.size()) return Fail(SSL_R_LENGTH_MISMATCH, kAlertDecodeError, out);
    const size_t ticket = (size_t{body[at]} << 8) | body[at + 1];
    at += 2 + ticket;
    if (ticket == 0 || at + 2 > body.size()) return Fail(SSL_R_LENGTH_MISMATCH, kAlertDecodeError, out);
    at += 2 + ((size_t{body[at]} << 8) | body[at + 1]);
    if (at != body.size()) return Fail(SSL_R_LENGTH_MISMATCH, kAlertDecodeError, out);
    return {Opened::Kind::Nothing, 0, {}, {}};
  }
  // No other message may come after the handshake: we offer no post-handshake
  // authentication.
  return Fail(SSL_R_UNEXPECTED_MESSAGE, kAlertUnexpectedMessage, out);
}

}  // namespace quillmoth::net

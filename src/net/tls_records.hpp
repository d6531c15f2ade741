#pragma once
// The records of a TLS 1.3 connection after its handshake (RFC 8446 section 5), sealed
// and opened here with the cipher layer's AES-GCM rather than by OpenSSL: a record is
// encrypted straight from the caller's bytes into the send buffer, and decrypted from
// the receive buffer straight into the reader's, with none of OpenSSL's copies, and
// with AES-GCM code several times faster than OpenSSL 3.0's. OpenSSL still does the
// handshake (and everything it verifies); the traffic secrets come from it. Handles
// what may follow the handshake: session tickets (dropped), key updates (both ways,
// and ours before a key wears out), alerts and close_notify.
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cipher/aes_gcm.hpp"
#include "common/asio.hpp"
#include "common/uninitialized_bytes.hpp"

namespace quillmoth::net {

class TlsRecords {
 public:
  static constexpr size_t kMaxPlaintext = 16384;

  // For a finished handshake of `ssl` with its first application traffic secrets; null
  // unless it is TLS 1.3 with AES-128-GCM-SHA256 or AES-256-GCM-SHA384 and the fast
  // AES-GCM runs on this CPU (OpenSSL then keeps the records).
  static std::unique_ptr<TlsRecords> New(SSL* ssl, std::span<const uint8_t> write_secret,
                                         std::span<const uint8_t> read_secret);
  // The same from a cipher suite's protocol id (0x1301 or 0x1302) alone: for a test
  // peer or a fuzzer, which have secrets but no handshake.
  static std::unique_ptr<TlsRecords> FromSecrets(uint16_t suite, std::span<const uint8_t> write_secret,
                                                 std::span<const uint8_t> read_secret);
  ~TlsRecords();
  // A copy in the same state (keys, sequence numbers, a message split across records):
  // for a fuzzer, which derives the keys once and starts every input from there.
  std::unique_ptr<TlsRecords> Clone() const;

  // Appends `data` to `out` as application data records of up to 16 KiB; false when a
  // key update on the way failed (the connection must end).
  bool SealData(std::span<const uint8_t> data, common::UninitializedBytes& out);
  // Appends an alert (close_notify is 0) to `out`; nothing once a fatal alert went
  // either way.
  void SealAlert(uint8_t description, common::UninitializedBytes& out);
  // Whether a fatal alert was sent or received: nothing more may be sealed.
  bool Broken() const { return broken_; }
  // Whether the peer asked for our key update and it has not gone out yet. It goes out
  // before the next record we seal, or now with SealOwedKeyUpdate.
  bool OwesKeyUpdate() const { return owe_key_update_; }
  bool SealOwedKeyUpdate(common::UninitializedBytes& out);

  // For a test peer: seals `inner` (content, type byte and padding, as it is) as one
  // record, and moves to the next write key (as after sealing a KeyUpdate).
  void SealInner(std::span<const uint8_t> inner, common::UninitializedBytes& out);
  bool NextWriteKey();

  struct Opened {
    enum class Kind {
      NeedMore,  // no whole record at the start of `in`
      Data,      // application data: `content`, in `room` when it fitted, else in `in`
      Nothing,   // a record with nothing for the reader (a ticket, a key update)
      Closed,    // the peer's close_notify
      Failed,    // `ec`; the connection must end (an alert was appended to `out`)
    } kind;
    size_t consumed = 0;  // bytes of `in` the record took
    std::span<const uint8_t> content;
    ErrorCode ec;
  };
  // Opens the record at the start of `in`, decrypting into `room` when the record fits
  // there and in place otherwise. Answers that the peer asks for (our key update) are
  // appended to `out`.
  Opened Open(std::span<uint8_t> in, std::span<uint8_t> room, common::UninitializedBytes& out);

 private:
  struct Direction;
  TlsRecords(const EVP_MD* md, size_t key_size, std::unique_ptr<Direction> write, std::unique_ptr<Direction> read);
  void SealRecord(uint8_t type, std::span<const uint8_t> head, std::span<const uint8_t> body, common::UninitializedBytes& out);
  Opened Fail(int reason, uint8_t alert, common::UninitializedBytes& out);
  Opened HandshakeMessages(std::span<const uint8_t> content, size_t consumed, common::UninitializedBytes& out);
  // One whole message (header included); Failed or Nothing.
  Opened HandshakeMessage(std::span<const uint8_t> msg, bool ends_record, common::UninitializedBytes& out);
  bool UpdateWriteKey(common::UninitializedBytes& out);
  void SealRaw(std::span<const uint8_t> inner, common::UninitializedBytes& out);

  const EVP_MD* md_;
  const size_t key_size_;
  std::unique_ptr<Direction> write_, read_;
  std::vector<uint8_t> handshake_;  // a post-handshake message split across records
  bool owe_key_update_ = false;
  bool broken_ = false;
};

}  // namespace quillmoth::net

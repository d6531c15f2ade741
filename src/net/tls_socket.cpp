#include "net/tls_socket.hpp"

#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/logger.hpp"
#include "net/tls_records.hpp"

namespace quillmoth::net {

namespace {
constexpr size_t kRecord = SSL3_RT_MAX_PLAIN_LENGTH;  // plaintext of a full record

// The most output waiting to be sent before writes wait for the sender.
constexpr size_t kMaxPendingOutput = 512 * 1024;
// Records with nothing for the reader (key updates, tickets, empty data) opened by one
// read before it waits a turn of the loop: a peer sending nothing else cannot hold it.
constexpr int kMaxEmptyRecordsPerRead = 64;
constexpr int kAlertNoRenegotiation = 100;
}  // namespace

struct TlsSocket::State : std::enable_shared_from_this<TlsSocket::State> {
  explicit State(Tcp::socket s)
      : sock(std::move(s)), drained(sock.get_executor(), asio::steady_timer::time_point::max()) {}
  ~State() {
    OPENSSL_cleanse(client_secret.data(), client_secret.size());  // (a handshake that failed)
    OPENSSL_cleanse(server_secret.data(), server_secret.size());
    if (ssl) SSL_free(ssl);  // frees the BIO too
  }

  Tcp::socket sock;
  SSL* ssl = nullptr;
  // Received ciphertext: [in_begin, in_end) not given to OpenSSL yet.
  std::vector<uint8_t> in;
  size_t in_begin = 0, in_end = 0;
  bool peer_eof = false;
  ErrorCode recv_error;
  ErrorCode deferred;  // met by a read that still returned data; the next read's result
  // Records made by OpenSSL and not sent yet; `sending` is on its way to the kernel.
  common::UninitializedBytes out, sending;
  size_t out_sent = 0;  // the first bytes of `out`, sent already
  bool send_active = false, send_due = false;
  ErrorCode send_error;
  asio::steady_timer drained;  // cancelled whenever a send ends: wakes a waiting write
  // Small pieces of a write gathered into one record.
  std::vector<uint8_t> gather;
  std::vector<uint8_t>* read_copy = nullptr;
  // The first bytes received as they came off the wire (see CopyReceivedTo).
  std::vector<uint8_t>* received_copy = nullptr;
  size_t received_copy_max = 0;

  // Once the handshake is over, the records are ours (TLS 1.3 with AES-GCM): the
  // traffic secrets OpenSSL hands over during the handshake, then the record layer.
  std::vector<uint8_t> client_secret, server_secret;
  std::unique_ptr<TlsRecords> records;
  // Application data opened in place in `in`, not taken by a reader yet.
  const uint8_t* pending = nullptr;
  size_t pending_len = 0;
  bool peer_closed = false;  // close_notify came
  ErrorCode records_error;
  bool close_notify_sent = false;
};

namespace {

TlsSocket::State* state_of(BIO* bio) { return static_cast<TlsSocket::State*>(BIO_get_data(bio)); }

int bio_write(BIO* bio, const char* data, int len) {
  auto& out = state_of(bio)->out;
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len);
  return len;
}

int bio_read(BIO* bio, char* data, int len) {
  auto* st = state_of(bio);
  BIO_clear_retry_flags(bio);
  const size_t have = st->in_end - st->in_begin;
  if (have == 0) {
    if (st->peer_eof || st->recv_error) return 0;
    BIO_set_retry_read(bio);
    return -1;
  }
  const size_t n = std::min(have, static_cast<size_t>(len));
  std::memcpy(data, st->in.data() + st->in_begin, n);
  st->in_begin += n;
  return static_cast<int>(n);
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF: {
      auto* st = state_of(bio);
      return st->in_begin == st->in_end && (st->peer_eof || st->recv_error) ? 1 : 0;
    }
    default:
      return 0;
  }
}

BIO_METHOD* bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillmoth tls socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    return m;
  }();
  return method;
}

int state_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Into memory reserved first: growing would free copies of the secret uncleansed.
std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// OpenSSL reports each secret of the handshake here; the first application traffic
// secrets are kept (in memory only) for the record layer.
void take_secret(const SSL* ssl, const char* line) {
  auto* st = static_cast<TlsSocket::State*>(SSL_get_ex_data(ssl, state_index()));
  if (!st) return;
  const std::string_view text(line);
  const size_t label_end = text.find(' '), secret_at = text.rfind(' ');
  if (label_end == std::string_view::npos || secret_at == label_end) return;
  const std::string_view label = text.substr(0, label_end);
  std::vector<uint8_t>* into = label == "CLIENT_TRAFFIC_SECRET_0"   ? &st->client_secret
                              : label == "SERVER_TRAFFIC_SECRET_0" ? &st->server_secret
                                                                   : nullptr;
  if (!into) return;
  OPENSSL_cleanse(into->data(), into->size());
  *into = unhex(text.substr(secret_at + 1));
}

int refusal_logged_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A server's request to renegotiate (TLS 1.2) is refused with a warning alert, which
// the server may take or end the connection over; said once per connection.
void info_callback(const SSL* ssl, int where, int ret) {
  if (!(where & SSL_CB_WRITE_ALERT) || (ret & 0xff) != kAlertNoRenegotiation) return;
  if (SSL_get_ex_data(ssl, refusal_logged_index())) return;
  SSL_set_ex_data(const_cast<SSL*>(ssl), refusal_logged_index(), const_cast<char*>(""));
  common::Logf("tls: refused the server's request to renegotiate");
}

// What the library's TLS stream reports for the same failure.
ErrorCode failure(TlsSocket::State* st, int ssl_error) {
  const unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (st->recv_error && st->in_begin == st->in_end) return st->recv_error;
  if (ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING || (err == 0 && st->peer_eof))
    return asio::ssl::error::stream_truncated;
  if (err != 0) return ErrorCode(static_cast<int>(err), asio::error::get_ssl_category());
  return ErrorCode(EIO, asio::error::get_system_category());
}

}  // namespace

TlsSocket::TlsSocket(Tcp::socket socket, SSL_CTX* ctx) : st_(std::make_shared<State>(std::move(socket))) {
  st_->ssl = SSL_new(ctx);
  if (!st_->ssl) throw std::bad_alloc();
  BIO* bio = BIO_new(bio_method());
  if (!bio) throw std::bad_alloc();
  BIO_set_data(bio, st_.get());
  BIO_set_init(bio, 1);
  SSL_set_bio(st_->ssl, bio, bio);
  SSL_set_connect_state(st_->ssl);
  // OpenSSL must not read beyond the handshake: what follows it is the record layer's.
  SSL_set_read_ahead(st_->ssl, 0);
  SSL_set_ex_data(st_->ssl, state_index(), st_.get());
  ErrorCode ignored;
  st_->sock.non_blocking(true, ignored);  // for the send that never waits
}

TlsSocket::TlsSocket(TlsSocket&&) noexcept = default;
TlsSocket& TlsSocket::operator=(TlsSocket&&) noexcept = default;
TlsSocket::~TlsSocket() = default;

SSL* TlsSocket::native_handle() { return st_->ssl; }
TlsSocket::executor_type TlsSocket::get_executor() { return st_->sock.get_executor(); }
Tcp::socket& TlsSocket::next_layer() { return st_->sock; }
Tcp::socket& TlsSocket::Sock(State* st) { return st->sock; }

int& TlsSocket::InlineDepth() {
  thread_local int depth = 0;
  return depth;
}

void TlsSocket::PrepareContext(SSL_CTX* ctx) {
  SSL_CTX_set_keylog_callback(ctx, take_secret);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_info_callback(ctx, info_callback);
}

bool TlsSocket::OwnRecords() const { return st_->records != nullptr; }

void TlsSocket::StartRecords(State* st) {
  SSL_set_ex_data(st->ssl, state_index(), nullptr);
  // The records are ours only if OpenSSL holds none of them: nothing read ahead,
  // nothing decrypted and unread. Otherwise OpenSSL keeps them.
  const bool openssl_has_none = !SSL_has_pending(st->ssl) && !SSL_get_read_ahead(st->ssl);
  if (openssl_has_none && !st->client_secret.empty() && !st->server_secret.empty()) {
    st->records = TlsRecords::New(st->ssl, st->client_secret, st->server_secret);
  }
  OPENSSL_cleanse(st->client_secret.data(), st->client_secret.size());
  OPENSSL_cleanse(st->server_secret.data(), st->server_secret.size());
  st->client_secret = {};
  st->server_secret = {};
}

ErrorCode TlsSocket::WriteRecords(std::span<const uint8_t> data) {
  if (st_->close_notify_sent) return asio::error::shut_down;
  if (st_->records) {
    if (st_->records->SealData(data, st_->out)) return {};
    // After a fatal alert either way nothing more goes (but the alert we sealed still
    // does: no send error for it).
    if (st_->records->Broken()) return st_->records_error ? st_->records_error : ErrorCode(asio::error::shut_down);
    st_->send_error = ErrorCode(EIO, asio::error::get_system_category());  // a key update failed
    return st_->send_error;
  }
  ERR_clear_error();
  size_t written = 0;
  const int r = SSL_write_ex(st_->ssl, data.data(), data.size(), &written);
  return r == 1 ? ErrorCode{} : failure(st_.get(), SSL_get_error(st_->ssl, r));
}

ErrorCode TlsSocket::Encrypt(std::span<const uint8_t> data) {
  auto& gather = st_->gather;
  while (!data.empty()) {
    if (gather.empty() && data.size() >= kRecord) return WriteRecords(data);
    const size_t take = std::min(kRecord - gather.size(), data.size());
    gather.insert(gather.end(), data.begin(), data.begin() + take);
    data = data.subspan(take);
    if (gather.size() == kRecord) {
      if (ErrorCode ec = EncryptEnd()) return ec;
    }
  }
  return {};
}

ErrorCode TlsSocket::EncryptEnd() {
  auto& gather = st_->gather;
  if (gather.empty()) return {};
  ErrorCode ec = WriteRecords(gather);
  gather.clear();
  return ec;
}

ErrorCode TlsSocket::WriteNow(std::span<const uint8_t> data) {
  if (st_->send_error) return st_->send_error;
  ErrorCode ec = Encrypt(data);
  return ec ? ec : EncryptEnd();
}

TlsSocket::ReadResult TlsSocket::TryRead(State* st, asio::mutable_buffer buf) {
  if (buf.size() == 0) return {ReadStep::Done, 0, {}};
  if (st->deferred) return {ReadStep::Failed, 0, std::exchange(st->deferred, {})};
  if (st->records) return ReadRecords(st, buf);
  // One call gives at most one record: go on while another whole record is at hand, so
  // that a large read costs one operation rather than one per 16 KiB. An error met on
  // the way is reported by the next read.
  auto* p = static_cast<uint8_t*>(buf.data());
  size_t got = 0;
  ERR_clear_error();  // (a read that succeeds leaves nothing in the queue)
  for (;;) {
    size_t n = 0;
    const int r = SSL_read_ex(st->ssl, p + got, buf.size() - got, &n);
    if (r == 1) {
      got += n;
      if (got < buf.size() && (SSL_pending(st->ssl) > 0 || WholeRecordBuffered(st))) continue;
      return {ReadStep::Done, got, {}};
    }
    const int e = SSL_get_error(st->ssl, r);
    if (e == SSL_ERROR_WANT_READ) return got > 0 ? ReadResult{ReadStep::Done, got, {}} : ReadResult{ReadStep::NeedInput, 0, {}};
    ErrorCode ec = failure(st, e);
    if (got == 0) return {ReadStep::Failed, 0, ec};
    st->deferred = ec;
    return {ReadStep::Done, got, {}};
  }
}

void TlsSocket::CopyReadsTo(std::vector<uint8_t>* copy) { st_->read_copy = copy; }

void TlsSocket::CopyReceivedTo(std::vector<uint8_t>* copy, size_t max) {
  st_->received_copy = copy;
  st_->received_copy_max = max;
}

void TlsSocket::CopyRead(State* st, asio::mutable_buffer buf, size_t n) {
  if (!st->read_copy) return;
  const auto* p = static_cast<const uint8_t*>(buf.data());
  st->read_copy->insert(st->read_copy->end(), p, p + n);
}

TlsSocket::ReadResult TlsSocket::ReadRecords(State* st, asio::mutable_buffer buf) {
  // Every whole record at hand, as with OpenSSL above; a record that fits in the rest
  // of the reader's buffer is decrypted straight into it.
  auto* p = static_cast<uint8_t*>(buf.data());
  size_t got = 0;
  int empty_records = 0;
  for (;;) {
    if (st->pending_len > 0) {
      const size_t k = std::min(st->pending_len, buf.size() - got);
      std::memcpy(p + got, st->pending, k);
      st->pending += k;
      st->pending_len -= k;
      got += k;
      if (got == buf.size()) return {ReadStep::Done, got, {}};
    }
    ErrorCode end = st->records_error ? st->records_error : st->peer_closed ? ErrorCode(asio::error::eof) : ErrorCode{};
    if (end) return got > 0 ? ReadResult{ReadStep::Done, got, {}} : ReadResult{ReadStep::Failed, 0, end};
    TlsRecords::Opened r = st->records->Open({st->in.data() + st->in_begin, st->in_end - st->in_begin},
                                             {p + got, buf.size() - got}, st->out);
    st->in_begin += r.consumed;
    switch (r.kind) {
      case TlsRecords::Opened::Kind::NeedMore:
        if (got > 0) return {ReadStep::Done, got, {}};
        if (st->recv_error) return {ReadStep::Failed, 0, st->recv_error};
        if (st->peer_eof) return {ReadStep::Failed, 0, asio::ssl::error::stream_truncated};
        return {ReadStep::NeedInput, 0, {}};
      case TlsRecords::Opened::Kind::Data:
        if (r.content.data() == p + got) {
          got += r.content.size();
        } else {
          st->pending = r.content.data();
          st->pending_len = r.content.size();
        }
        break;
      case TlsRecords::Opened::Kind::Nothing:
        if (++empty_records == kMaxEmptyRecordsPerRead) {
          return got > 0 ? ReadResult{ReadStep::Done, got, {}} : ReadResult{ReadStep::Yield, 0, {}};
        }
        break;
      case TlsRecords::Opened::Kind::Closed:
        st->peer_closed = true;
        break;
      case TlsRecords::Opened::Kind::Failed:
        st->records_error = r.ec;  // (later writes fail: the records are broken)
        break;
    }
  }
}

bool TlsSocket::WholeRecordBuffered(State* st) {
  const size_t have = st->in_end - st->in_begin;
  if (have < SSL3_RT_HEADER_LENGTH) return false;
  const uint8_t* h = st->in.data() + st->in_begin;
  return have >= SSL3_RT_HEADER_LENGTH + ((size_t{h[3]} << 8) | h[4]);
}

TlsSocket::ReadResult TlsSocket::TryHandshake(State* st) {
  ERR_clear_error();
  int r = SSL_do_handshake(st->ssl);
  if (r == 1) {
    StartRecords(st);
    return {ReadStep::Done, 0, {}};
  }
  const int e = SSL_get_error(st->ssl, r);
  if (e == SSL_ERROR_WANT_READ) return {ReadStep::NeedInput, 0, {}};
  ErrorCode ec = failure(st, e);
  return {ReadStep::Failed, 0, ec == asio::error::eof ? ErrorCode(asio::ssl::error::stream_truncated) : ec};
}

asio::mutable_buffer TlsSocket::ReceiveArea(State* st) {
  if (st->in_begin == st->in_end) st->in_begin = st->in_end = 0;
  if (st->in.size() < kReceiveSize) st->in.resize(kReceiveSize);
  if (st->in_end == st->in.size()) {
    // Full up to the end: the unread part (less than a record) moves to the front.
    std::memmove(st->in.data(), st->in.data() + st->in_begin, st->in_end - st->in_begin);
    st->in_end -= st->in_begin;
    st->in_begin = 0;
  }
  return asio::buffer(st->in.data() + st->in_end, st->in.size() - st->in_end);
}

void TlsSocket::Received(State* st, const ErrorCode& ec, size_t n) {
  if (st->received_copy && st->received_copy->size() < st->received_copy_max) {
    const uint8_t* p = st->in.data() + st->in_end;
    st->received_copy->insert(st->received_copy->end(), p, p + std::min(n, st->received_copy_max - st->received_copy->size()));
  }
  st->in_end += n;
  if (ec == asio::error::eof) {
    st->peer_eof = true;
  } else if (ec && !st->recv_error) {
    st->recv_error = ec;
  }
}

asio::const_buffer TlsSocket::TakeOutput(State* st) {
  const size_t skip = st->out_sent;
  st->out_sent = 0;
  if (skip == st->out.size()) {
    st->out.clear();
    return {};
  }
  st->sending.swap(st->out);
  st->out.clear();
  st->send_active = true;
  return asio::buffer(st->sending) + skip;
}

void TlsSocket::SendDone(State* st) {
  st->sending.clear();
  st->send_active = false;
}

bool TlsSocket::HasOutput(State* st) { return st->out_sent < st->out.size(); }

void TlsSocket::AnswerKeyUpdate(State* st) {
  // Owed to the peer: sealed now only when nothing waits to be sent (else it goes
  // before our next data), so that a peer asking without reading costs no memory.
  if (!st->records || !st->records->OwesKeyUpdate() || HasOutput(st) || st->send_active) return;
  if (!st->records->SealOwedKeyUpdate(st->out) && !st->send_error) {
    st->send_error = ErrorCode(EIO, asio::error::get_system_category());
  }
}

void TlsSocket::CloseNotify() {
  State* st = st_.get();
  if (st->close_notify_sent) return;
  st->close_notify_sent = true;
  EncryptEnd();
  if (st->records) {
    st->records->SealAlert(0, st->out);
  } else if (SSL_is_init_finished(st->ssl)) {
    ERR_clear_error();
    SSL_shutdown(st->ssl);  // writes the close_notify into `out`
    ERR_clear_error();
  }
  // Bounded: what the kernel takes now, without waiting.
  SendNow(st);
}
std::shared_ptr<TlsSocket::State> TlsSocket::Shared(State* st) { return st->shared_from_this(); }
ErrorCode TlsSocket::SendError(State* st) { return st->send_error; }
bool TlsSocket::MustWait(State* st) {
  return st->out.size() - st->out_sent >= kMaxPendingOutput && !st->send_error;
}
bool TlsSocket::Backlogged() const { return MustWait(st_.get()); }
bool TlsSocket::AllSent(State* st) { return !HasOutput(st) && !st->send_active; }
asio::steady_timer& TlsSocket::Drained(State* st) { return st->drained; }

void TlsSocket::ScheduleSend(const std::shared_ptr<State>& st) {
  if (st->send_due || st->send_active || !HasOutput(st.get())) return;
  st->send_due = true;
  asio::post(st->sock.get_executor(), [st] {
    st->send_due = false;
    SendPending(st);
  });
}

void TlsSocket::SendPending(const std::shared_ptr<State>& st) {
  if (st->send_active || st->send_error) return;
  asio::const_buffer out = TakeOutput(st.get());
  if (out.size() == 0) return;
  asio::async_write(st->sock, out, [st](ErrorCode ec, size_t) {
    SendDone(st.get());
    if (ec && !st->send_error) st->send_error = ec;
    st->drained.cancel();
    SendPending(st);  // what was written meanwhile
  });
}

void TlsSocket::SendNow(State* st) {
  if (st->send_active) return;
  while (HasOutput(st) && !st->send_error) {
    ErrorCode ec;
    const size_t n = st->sock.write_some(asio::buffer(st->out) + st->out_sent, ec);
    if (ec) {
      if (ec != asio::error::would_block && ec != asio::error::try_again) st->send_error = ec;
      return;
    }
    st->out_sent += n;
  }
  if (HasOutput(st)) return;
  st->out.clear();
  st->out_sent = 0;
}

}  // namespace quillmoth::net

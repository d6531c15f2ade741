#pragma once
// A TLS client connection over a TCP socket, built for bulk transfer where the TLS
// stream of the event-loop library is built for generality. That one moves every
// record through a small buffer pair (three copies of the ciphertext on each side) and
// makes one send and one wake-up per 16 KiB record. Here OpenSSL does the handshake
// through a BIO of our own; afterwards the records of a TLS 1.3 session with AES-GCM
// are ours (TlsRecords), those of other sessions OpenSSL's. A write encrypts the
// caller's whole buffer, and the records of everything written meanwhile go to the
// kernel in one send; a read takes up to 256 KiB from the kernel at once and decrypts
// from it straight into the caller's buffer.
//
// An asynchronous stream in the library's sense (one read and one write may run at
// once, as a WebSocket stream on top does), except that a read whose data is already
// at hand may complete inside the call that started it. Errors are those of the library's TLS
// stream: asio::error::eof after the peer's close_notify, ssl::error::stream_truncated
// when the connection ends without one, OpenSSL's codes in the ssl category otherwise.
#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "net/tcp_stream.hpp"

namespace quillmoth::net {

class TlsSocket {
 public:
  using executor_type = Tcp::socket::executor_type;
  using next_layer_type = Tcp::socket;
  using lowest_layer_type = Tcp::socket::lowest_layer_type;

  // The most taken from the kernel with one receive.
  static constexpr size_t kReceiveSize = 256 * 1024;

  // Lets sockets made with `ctx` keep the records themselves after a TLS 1.3 handshake
  // with AES-GCM (see TlsRecords); OpenSSL keeps them otherwise.
  static void PrepareContext(SSL_CTX* ctx);

  TlsSocket(Tcp::socket socket, SSL_CTX* ctx);
  TlsSocket(TlsSocket&&) noexcept;
  TlsSocket& operator=(TlsSocket&&) noexcept;
  ~TlsSocket();

  SSL* native_handle();
  // Whether the records are ours since the handshake.
  bool OwnRecords() const;
  executor_type get_executor();
  Tcp::socket& next_layer();
  lowest_layer_type& lowest_layer() { return next_layer().lowest_layer(); }

  // The client side of the handshake; void(ErrorCode).
  template <typename Token>
  auto async_handshake(Token&& token) {
    return asio::async_compose<Token, void(ErrorCode)>(HandshakeOp{st_.get()}, token, next_layer());
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      first = asio::mutable_buffer(*it);
      if (first.size() > 0) break;
    }
    return asio::async_compose<Token, void(ErrorCode, size_t)>(ReadOp{st_.get(), first}, token, next_layer());
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    size_t total = 0;
    ErrorCode ec;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && !ec; ++it) {
      asio::const_buffer b(*it);
      ec = Encrypt({static_cast<const uint8_t*>(b.data()), b.size()});
      total += b.size();
    }
    ec = ec ? ec : EncryptEnd();
    return asio::async_compose<Token, void(ErrorCode, size_t)>(WriteOp{st_, ec ? 0 : total, ec}, token,
                                                             next_layer());
  }

  // Encrypts `data` at once, in full records, to be sent by async_flush (or with the
  // next write): a caller that builds a whole message itself hands it over in one call,
  // which nothing else can split.
  ErrorCode WriteNow(std::span<const uint8_t> data);
  // Whether so much waits to be sent that writes would wait for the sender.
  bool Backlogged() const;
  // Sends what is waiting; void(ErrorCode) once it all reached the kernel.
  template <typename Token>
  auto async_flush(Token&& token) {
    return asio::async_compose<Token, void(ErrorCode)>(FlushOp{st_}, token, next_layer());
  }

  // Ends the session in order: a close_notify after what was written, sent as far as
  // the kernel takes it without waiting (the caller closes the socket next). Later
  // writes fail.
  void CloseNotify();

  // While set, every byte a read hands out is also appended to `*copy`: the bytes that
  // a layer above received and keeps to itself (past its handshake) can be recovered.
  void CopyReadsTo(std::vector<uint8_t>* copy);
  // While set, the first `max` bytes received from the peer, as they came (records,
  // or whatever a peer that does not speak TLS sent), are appended to `*copy`.
  void CopyReceivedTo(std::vector<uint8_t>* copy, size_t max);

  struct State;  // defined where OpenSSL's callbacks use it

 private:
  // Yield: nothing yet, and the read waits a turn of the loop before going on.
  enum class ReadStep { Done, NeedInput, Yield, Failed };
  struct ReadResult {
    ReadStep step;
    size_t n = 0;
    ErrorCode ec;
  };

  // Encrypts into the output in records of up to 16 KiB; small pieces (a frame header)
  // are gathered with what follows so that they do not become records of their own.
  ErrorCode Encrypt(std::span<const uint8_t> data);
  ErrorCode EncryptEnd();  // the gathered rest
  ErrorCode WriteRecords(std::span<const uint8_t> data);
  static ReadResult TryRead(State* st, asio::mutable_buffer buf);
  static ReadResult TryHandshake(State* st);
  static ReadResult ReadRecords(State* st, asio::mutable_buffer buf);
  static void StartRecords(State* st);
  static bool WholeRecordBuffered(State* st);
  static void CopyRead(State* st, asio::mutable_buffer buf, size_t n);
  // The free room for the next receive, and its result.
  static asio::mutable_buffer ReceiveArea(State* st);
  static void Received(State* st, const ErrorCode& ec, size_t n);
  // Output waiting to go: moved to the send buffer, which stays valid while it is sent.
  static asio::const_buffer TakeOutput(State* st);
  static void SendDone(State* st);
  // Starts the sender a turn of the loop from now unless it runs or is due already. It
  // holds the state: a connection dropped meanwhile is freed when its last send ends.
  static void ScheduleSend(const std::shared_ptr<State>& st);
  static void SendPending(const std::shared_ptr<State>& st);
  static ErrorCode SendError(State* st);
  static bool AllSent(State* st);
  static bool MustWait(State* st);
  template <typename Self>
  static void WaitDrained(State* st, Self self) {
    Drained(st).async_wait(std::move(self));
  }
  static asio::steady_timer& Drained(State* st);
  // Sends what the socket takes without waiting (unless a send is under way): a flush
  // that finds the socket ready needs no wait for it.
  static void SendNow(State* st);
  static Tcp::socket& Sock(State* st);
  // Reads completed inside the call that started them, nested on this thread now.
  static int& InlineDepth();
  static bool HasOutput(State* st);
  static void AnswerKeyUpdate(State* st);
  static std::shared_ptr<State> Shared(State* st);
  static constexpr int kMaxInlineDepth = 16;
  // Completes an operation a turn of the loop from now, never inside the call that
  // started it.
  template <typename Self, typename... Args>
  static void CompleteLater(State* st, Self& self, Args... args) {
    auto ex = Sock(st).get_executor();
    asio::post(ex, [self = std::move(self), args...]() mutable { self.complete(args...); });
  }

  struct ReadOp {
    State* st;
    asio::mutable_buffer buf;
    bool waited = false;
    template <typename Self>
    void operator()(Self& self, ErrorCode ec = {}, size_t n = 0) {
      if (waited) Received(st, ec, n);
      ReadResult r = TryRead(st, buf);
      if (r.n > 0) CopyRead(st, buf, r.n);
      AnswerKeyUpdate(st);
      if (HasOutput(st)) ScheduleSend(Shared(st));  // a key update's answer, an alert
      if (r.step == ReadStep::Yield) {
        waited = true;
        asio::post(Sock(st).get_executor(), std::move(self));
        return;
      }
      if (r.step == ReadStep::NeedInput) {
        waited = true;
        Sock(st).async_read_some(ReceiveArea(st), std::move(self));
        return;
      }
      complete(self, r.ec, r.n);
    }
    template <typename Self>
    void complete(Self& self, ErrorCode ec, size_t n) {
      if (waited) {
        self.complete(ec, n);
        return;
      }
      // Data already at hand completes the read at once rather than a turn of the loop
      // later: the layer above reads again straight away, and each turn costs a poll
      // of the kernel. Only a few levels deep, so that a peer sending a flood of empty
      // frames cannot make the stack grow without end.
      if (InlineDepth() < kMaxInlineDepth) {
        ++InlineDepth();
        self.complete(ec, n);
        --InlineDepth();
        return;
      }
      CompleteLater(st, self, ec, n);
    }
  };

  // A write (the WebSocket library's request, pongs and closes) completes once its
  // records are made; a sender sends them a turn of the loop later, with whatever else
  // was written meanwhile, in one system call. A write waits only while too much is
  // waiting to be sent.
  struct WriteOp {
    std::shared_ptr<State> st;
    size_t total;
    ErrorCode failed;
    bool waited = false;
    template <typename Self>
    void operator()(Self& self, ErrorCode = {}, size_t = 0) {
      State* state = st.get();  // (`self` holds `st`, and moving it empties `st`)
      ErrorCode ec = failed ? failed : SendError(state);
      if (!ec) {
        ScheduleSend(st);
        if (MustWait(state)) {
          waited = true;
          WaitDrained(state, std::move(self));
          return;
        }
      }
      if (waited) {
        self.complete(ec, ec ? 0 : total);
        return;
      }
      CompleteLater(state, self, ec, ec ? 0 : total);
    }
  };

  struct FlushOp {
    std::shared_ptr<State> st;
    template <typename Self>
    void operator()(Self& self, ErrorCode = {}) {
      State* state = st.get();  // (`self` holds `st`, and moving it empties `st`)
      SendNow(state);
      ErrorCode ec = SendError(state);
      if (!ec && !AllSent(state)) {
        SendPending(st);
        WaitDrained(state, std::move(self));
        return;
      }
      CompleteLater(state, self, ec);
    }
  };

  struct HandshakeOp {
    State* st;
    enum { kStart, kSent, kReceived } state = kStart;
    ReadResult last{ReadStep::NeedInput, 0, {}};
    template <typename Self>
    void operator()(Self& self, ErrorCode ec = {}, size_t n = 0) {
      if (state == kSent) SendDone(st);
      if (state == kReceived) Received(st, ec, n);
      if (state == kSent && ec) return self.complete(ec);
      if (state != kSent) last = TryHandshake(st);
      // Whatever the handshake produced goes out before we wait or finish.
      asio::const_buffer out = TakeOutput(st);
      if (out.size() > 0) {
        state = kSent;
        asio::async_write(Sock(st), out, std::move(self));
        return;
      }
      if (last.step == ReadStep::NeedInput) {
        state = kReceived;
        Sock(st).async_read_some(ReceiveArea(st), std::move(self));
        return;
      }
      if (state == kStart) {
        CompleteLater(st, self, last.ec);
        return;
      }
      self.complete(last.ec);
    }
  };

  std::shared_ptr<State> st_;  // behind a pointer: OpenSSL's BIO refers to it
};

}  // namespace quillmoth::net

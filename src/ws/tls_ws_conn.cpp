#include "ws/tls_ws_conn.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "common/format.hpp"
#include "net/io_error.hpp"

namespace quillmoth::ws {

namespace {
constexpr uint16_t kCloseProtocolError = 1002;
// Reads after which one waits a turn of the event loop. Reads whose frames are at hand
// complete without one, so a burst of messages (say channel opens) is handled in
// large steps; this lets what the loop has for others (a target's connect completing,
// a timer) still come in between, as when every frame took a turn.
constexpr int kReadsPerTurn = 16;

const char* close_code_name(unsigned code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1014: return "bad gateway";
  }
  return nullptr;
}

// The codes a close frame may carry (RFC 6455 section 7.4).
bool valid_close_code(unsigned code) {
  return close_code_name(code) != nullptr || (code >= 3000 && code <= 4999);
}
}  // namespace

TlsWsConn::TlsWsConn(net::TlsSocket tls, std::span<const uint8_t> received, size_t max_read, size_t max_frame)
    : tls_(std::move(tls)), max_read_(max_read), max_frame_(std::max<size_t>(max_frame, 1)) {
  while (!received.empty()) {
    auto space = reader_.Space();
    const size_t n = std::min(space.size(), received.size());
    std::memcpy(space.data(), received.data(), n);
    reader_.Commit(n);
    received = received.subspan(n);
  }
  local_ = net::LocalText(tls_.next_layer());
  remote_ = net::RemoteText(tls_.next_layer());
}

TlsWsConn::~TlsWsConn() {
  ErrorCode ec;
  tls_.next_layer().close(ec);
}

awaitable<common::IoResult> TlsWsConn::Read(std::span<uint8_t> buf) {
  if (max_read_ > 0 && buf.size() > max_read_) buf = buf.first(max_read_);
  if (++reads_this_turn_ == kReadsPerTurn) {
    reads_this_turn_ = 0;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  for (;;) {
    if (closed_) co_return common::IoResult{0, common::ErrClosed()};
    if (read_err_) co_return common::IoResult{0, read_err_};
    if (buf.empty()) co_return common::IoResult{};
    FrameReader::Step step = reader_.Next(buf);
    switch (step.kind) {
      case FrameReader::Step::Kind::Data:
        co_return common::IoResult{step.n, {}};
      case FrameReader::Step::Kind::Control:
        read_err_ = OnControl(step.opcode, step.payload);
        break;
      case FrameReader::Step::Kind::Failed: {
        read_err_ = step.err;
        const uint8_t code[2] = {kCloseProtocolError >> 8, kCloseProtocolError & 0xFF};
        SendControl(kOpClose, code);
        break;
      }
      case FrameReader::Step::Kind::NeedInput: {
        if (const uint64_t direct = reader_.DirectRoom(); direct > 0) {
          // The payload of a long frame goes straight into the reader's buffer.
          auto into = buf.first(static_cast<size_t>(std::min<uint64_t>(direct, buf.size())));
          auto [ec, n] = co_await tls_.async_read_some(asio::buffer(into.data(), into.size()), kUse);
          if (closed_) co_return common::IoResult{0, common::ErrClosed()};
          if (ec) {
            read_err_ = net::IoError(ec);
            break;
          }
          reader_.Took(n);
          co_return common::IoResult{n, {}};
        }
        auto space = reader_.Space();
        auto [ec, n] = co_await tls_.async_read_some(asio::buffer(space.data(), space.size()), kUse);
        if (closed_) co_return common::IoResult{0, common::ErrClosed()};
        reader_.Commit(n);
        // (The socket reports an error only with no data: one met after data waits.)
        if (ec) read_err_ = net::IoError(ec);
        break;
      }
    }
  }
}

common::Error TlsWsConn::OnControl(uint8_t opcode, std::span<const uint8_t> payload) {
  if (opcode == kOpPing) {
    // A server that sends pings and reads nothing must not grow our output without
    // end: while much waits to be sent, pings go unanswered (a later one is).
    if (!tls_.Backlogged()) SendControl(kOpPong, payload);
    return {};
  }
  if (opcode == kOpPong) return {};
  // A close: answered with the same code, as the closing handshake asks; the server
  // then ends the connection.
  if (payload.empty()) {
    SendControl(kOpClose, {});
    return common::Error::New("websocket: close 1005 (no status)");
  }
  const unsigned code = payload.size() < 2 ? 0 : (unsigned{payload[0]} << 8) | payload[1];
  if (!valid_close_code(code)) {
    const uint8_t reply[2] = {kCloseProtocolError >> 8, kCloseProtocolError & 0xFF};
    SendControl(kOpClose, reply);
    return common::Error::New("websocket: invalid close frame");
  }
  SendControl(kOpClose, payload.first(2));
  std::string text = common::Sprintf("websocket: close %d", code);
  if (const char* name = close_code_name(code)) text += common::Sprintf(" (%s)", name);
  std::string_view reason(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2);
  if (!reason.empty()) text += ": " + common::Printable(reason);
  return common::Error::New(text);
}

void TlsWsConn::SendControl(uint8_t opcode, std::span<const uint8_t> payload) {
  // Best effort: a failed send shows in the next write.
  if (closed_ || PutFrame(opcode, payload)) return;
  tls_.async_flush([](ErrorCode) {});
}

common::Error TlsWsConn::PutFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  // Our Close frame is the last frame we send (RFC 6455 section 5.5.1).
  if (close_frame_sent_) return read_err_ ? read_err_ : common::ErrClosed();
  if (opcode == kOpClose) close_frame_sent_ = true;
  auto [key, kerr] = NextMaskKey();
  if (kerr) return kerr;
  if (frame_capacity_ < kMaxFrameHead + payload.size()) {
    frame_capacity_ = kMaxFrameHead + payload.size();
    frame_ = std::make_unique_for_overwrite<uint8_t[]>(frame_capacity_);
  }
  const size_t h = PutFrameHead(frame_.get(), payload.size(), key, opcode);
  MaskCopy(frame_.get() + h, payload.data(), payload.size(), key);
  ErrorCode ec = tls_.WriteNow({frame_.get(), h + payload.size()});
  return ec ? net::IoError(ec) : common::Error{};
}

awaitable<common::IoResult> TlsWsConn::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  do {
    if (closed_) co_return common::IoResult{0, common::ErrClosed()};
    // One whole message, handed to TLS in one call, so that nothing written meanwhile
    // (a pong) can land inside it.
    const size_t n = std::min(data.size() - done, max_frame_);
    if (auto err = PutFrame(kOpBinary, data.subspan(done, n))) co_return common::IoResult{0, err};
    auto [ec] = co_await tls_.async_flush(kUse);
    if (closed_) co_return common::IoResult{0, common::ErrClosed()};
    if (ec) co_return common::IoResult{0, net::IoError(ec)};
    done += n;
  } while (done < data.size());
  co_return common::IoResult{data.size(), {}};
}

common::Result<MaskKey> TlsWsConn::NextMaskKey() {
  // From a pool filled by the system's generator, one call per 64 keys.
  if (keys_used_ == sizeof(keys_)) {
    if (RAND_bytes(keys_, sizeof(keys_)) != 1) {
      return {{}, common::Error::New("websocket: no random bytes for the mask key")};
    }
    keys_used_ = 0;
  }
  MaskKey key;
  std::memcpy(key.data(), keys_ + keys_used_, key.size());
  keys_used_ += key.size();
  return {key, {}};
}

common::Error TlsWsConn::Close() {
  if (closed_) return common::ErrClosed();
  closed_ = true;
  // The server sees an orderly end, not a truncation.
  tls_.CloseNotify();
  ErrorCode ec;
  tls_.next_layer().shutdown(net::Tcp::socket::shutdown_both, ec);
  tls_.next_layer().close(ec);
  return {};
}

}  // namespace quillmoth::ws

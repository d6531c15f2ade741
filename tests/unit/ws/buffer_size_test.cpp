// The WebSocket buffer setting: it bounds what one read takes from the connection, and
// sizes below the library's smallest write buffer still carry every byte.
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/tasks.hpp"
#include "ws/dial.hpp"

namespace quillmoth::ws {
namespace {

namespace websocket = boost::beast::websocket;
using net::Tcp;

// Accepts one WebSocket connection, sends `message`, then echoes one message back.
awaitable<void> serve_one(Tcp::acceptor& acceptor, std::string message, std::string& echoed) {
  auto [aec, sock] = co_await acceptor.async_accept(kUse);
  // Any failure on this side just ends the coroutine, leaving `echoed` empty, so it surfaces as a
  // mismatch in the test's last check.
  if (aec) co_return;
  websocket::stream<Tcp::socket> ws(std::move(sock));
  auto [hec] = co_await ws.async_accept(kUse);
  if (hec) co_return;
  ws.binary(true);
  auto [wec, wn] = co_await ws.async_write(asio::buffer(message), kUse);
  if (wec) co_return;
  boost::beast::flat_buffer in;
  auto [rec, rn] = co_await ws.async_read(in, kUse);
  if (!rec) echoed = boost::beast::buffers_to_string(in.data());
}

struct Outcome {
  size_t first_read = 0;
  std::string echoed;
  // Set only when Dial fails; a later read or write failure shows up in `echoed` instead.
  std::string error;
};

// Runs server and client as two coroutines on one io_context in this thread. Port 0 lets the
// system pick a free port, which the client reads back from the acceptor.
Outcome dial_and_echo(int64_t buffer_size, const std::string& message) {
  asio::io_context io;
  Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Outcome out;
  common::Spawn(io.get_executor(), serve_one(acceptor, message, out.echoed));
  // The lambda captures nothing: the closure is a temporary gone before the coroutine ends, while
  // parameters live in the coroutine's frame.
  common::Spawn(io.get_executor(), [](Tcp::acceptor& a, int64_t size, const std::string& message, Outcome& out) -> awaitable<void> {
    Endpoint ep{false, "127.0.0.1", std::to_string(a.local_endpoint().port()), "/"};
    DialOptions opts;
    opts.buffer_size = size;
    auto [conn, err] = co_await Dial(common::Context::Background(), ep, opts);
    if (err) {
      out.error = err.text();
      co_return;
    }
    // Far larger than the message, so a short first read comes from the setting and not from this
    // buffer.
    std::vector<uint8_t> buf(64 * 1024);
    auto first = co_await conn->Read(buf);
    out.first_read = first.value;
    std::string got(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(first.value));
    // With a size of 7, the 3000 bytes need at least 429 reads: 428 of 7 bytes, then 4.
    while (got.size() < message.size()) {
      auto r = co_await conn->Read(buf);
      if (r.err) break;
      got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.value));
    }
    co_await conn->Write({reinterpret_cast<const uint8_t*>(got.data()), got.size()});
  }(acceptor, buffer_size, message, out));
  // Returns as soon as both coroutines finish; the limit only stops a hang.
  io.run_for(std::chrono::seconds(30));
  return out;
}

TEST(WebSocketBufferSize, BoundsReadsAndCarriesEveryByte) {
  std::string message(3000, '\0');
  // The values repeat only every 256 bytes, as 7 is odd, so lost or reordered bytes show up.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  // A `first_read` of 3000, the whole message, marks sizes that set no effective bound (0, -1,
  // 100000) and selects the looser check below.
  struct Case {
    int64_t size;
    size_t first_read;
  } cases[] = {{0, 3000}, {-1, 3000}, {1, 1}, {5, 5}, {7, 7}, {8, 8}, {1000, 1000}, {100000, 3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE("QUILLMOTH_WS_BUFF_SIZE=" + std::to_string(c.size));
    Outcome out = dial_and_echo(c.size, message);
    ASSERT_EQ(out.error, "");
    if (c.first_read < message.size()) {
      EXPECT_EQ(out.first_read, c.first_read);
    } else {
      EXPECT_GT(out.first_read, 8u);  // not bounded: as much as has arrived
    }
    EXPECT_EQ(out.echoed, message);
  }
}

}  // namespace
}  // namespace quillmoth::ws

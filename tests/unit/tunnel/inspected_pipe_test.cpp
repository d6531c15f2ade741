// A pipe with an inspection observer over real loopback sockets: the target gets the
// very bytes the public side sent, inspected or not, and the exchanges are recorded.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "common/tasks.hpp"
#include "net/pipe.hpp"
#include "net/tcp_stream.hpp"
#include "tunnel/inspection.hpp"

namespace quillmoth {
namespace {

using Tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Keeps an exchange only when its update is flagged final, so unfinished ones never count towards
// done.size().
class Sink final : public inspect::ExchangeSink {
 public:
  void Update(const std::shared_ptr<inspect::Exchange>& e, bool final) override {
    if (final) done.push_back(e);
  }
  void ConnectionMarked(uint64_t, const std::string& why) override { marks.push_back(why); }
  std::vector<std::shared_ptr<inspect::Exchange>> done;
  std::vector<std::string> marks;
};

// Any error ends the loop, the normal end of stream included, so a broken connection shows up as a
// short result for the caller to compare.
awaitable<std::string> read_all(Tcp::socket& s) {
  std::string got;
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    got.append(buf, n);
    if (ec) co_return got;
  }
}

struct Flow {
  std::string target_got, public_got;
};

// The public side sends `request` and half-closes; the target reads to the end, then
// answers `response` and closes.
Flow run_pipe(const std::string& request, const std::string& response, std::shared_ptr<Sink> sink) {
  Flow flow;
  asio::io_context io;
  // The lambda captures nothing: its arguments live in the coroutine frame, whereas captures would
  // die with the temporary lambda. Only flow is a reference, and it outlives io because it is
  // declared first.
  common::Spawn(io.get_executor(), [](Flow& flow, std::string request, std::string response,
                                      std::shared_ptr<Sink> sink) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    Tcp::socket user(ex), target_near(ex);
    // One acceptor serves both pairs, so each connect is accepted before the next starts; that
    // order ties user to public_near and target_near to target.
    co_await user.async_connect(acc.local_endpoint(), asio::use_awaitable);
    Tcp::socket public_near = co_await acc.async_accept(asio::use_awaitable);
    co_await target_near.async_connect(acc.local_endpoint(), asio::use_awaitable);
    Tcp::socket target = co_await acc.async_accept(asio::use_awaitable);

    common::Spawn(ex, [](Tcp::socket& user, const std::string& request, Flow& flow) -> awaitable<void> {
      co_await asio::async_write(user, asio::buffer(request), asio::use_awaitable);
      // read_all(target) returns only at the end of the stream, so without this half-close the
      // target would never answer.
      user.shutdown(Tcp::socket::shutdown_send);
      flow.public_got = co_await read_all(user);
    }(user, request, flow));
    common::Spawn(ex, [](Tcp::socket& target, const std::string& response, Flow& flow) -> awaitable<void> {
      flow.target_got = co_await read_all(target);
      co_await asio::async_write(target, asio::buffer(response), asio::use_awaitable);
      target.shutdown(Tcp::socket::shutdown_send);
    }(target, response, flow));

    net::TcpStream a(std::move(public_near)), b(std::move(target_near));
    auto observer = tunnel::ObserveConnection(sink, 9);
    co_await net::Pipe(a, b, nullptr, observer.get());
    // The far ends read on until their sockets report the close.
    asio::steady_timer settle(ex, 50ms);
    // public_got is assigned in one go when read_all returns. Waiting for it keeps this frame
    // alive, since the coroutines spawned above hold references to its sockets. If bytes go
    // missing, the loop runs until the 20s limit and the comparisons in the test fail.
    while (flow.public_got.size() < response.size()) {
      co_await settle.async_wait(kUse);
      settle.expires_after(50ms);
    }
  }(flow, request, response, sink));
  io.run_for(20s);
  return flow;
}

TEST(InspectedPipe, TargetGetsTheSameBytesWithInspectionOnAndOff) {
  std::string body(300 * 1024, '\0');
  // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern, so byte 0 is 0 but byte 256
  // is 1 (1792 + 1, modulo 256). A lost or moved block therefore changes the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  // Content-Length alone marks where the binary body stops and the second, pipelined request
  // begins.
  const std::string request = "POST /hook HTTP/1.1\r\nHost: app.test\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body + "GET /next HTTP/1.1\r\nHost: app.test\r\n\r\n";
  const std::string response =
      "HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nnext\r\n0\r\n\r\n";

  const Flow plain = run_pipe(request, response, nullptr);
  auto sink = std::make_shared<Sink>();
  const Flow inspected = run_pipe(request, response, sink);
  EXPECT_EQ(plain.target_got, request);
  EXPECT_EQ(inspected.target_got, request);
  EXPECT_EQ(plain.public_got, response);
  EXPECT_EQ(inspected.public_got, response);

  ASSERT_EQ(sink->done.size(), 2u);
  EXPECT_TRUE(sink->marks.empty());
  const inspect::Exchange& post = *sink->done[0];
  EXPECT_EQ(post.connection_id, 9u);
  EXPECT_EQ(post.target, "/hook");
  EXPECT_EQ(post.request_body.size, body.size());
  // size counts all 307200 body bytes, while kept stops at the limit.
  EXPECT_EQ(post.request_body.kept, body.substr(0, inspect::kBodyKeepLimit));
  EXPECT_EQ(post.status, 202);
  // The recorded body is the chunk's content without the chunk framing, although the public side
  // received that framing unchanged.
  EXPECT_EQ(sink->done[1]->response_body.kept, "next");
  EXPECT_TRUE(sink->done[1]->response_complete);
}

}  // namespace
}  // namespace quillmoth

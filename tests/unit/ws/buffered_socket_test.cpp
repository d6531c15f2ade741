// The socket under the server connection's TLS: reads are served from one large
// receive, an empty read never waits, and corked writes reach the peer only together.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/tasks.hpp"
#include "net/tcp_stream.hpp"
#include "ws/buffered_socket.hpp"

namespace quillmoth::ws {
namespace {

using net::Tcp;

// A connected pair on loopback: ours wrapped, the peer plain.
struct Pair {
  asio::io_context io;
  BufferedSocket ours{Tcp::socket(io)};
  Tcp::socket peer{io};

  Pair() {
    Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ours.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }

  void run(std::function<awaitable<void>()> body) {
    common::Spawn(io.get_executor(), body());
    io.run_for(std::chrono::seconds(20));
  }
};

size_t bytes_waiting(Tcp::socket& s) {
  int n = 0;
  ::ioctl(s.native_handle(), FIONREAD, &n);
  return static_cast<size_t>(n);
}

TEST(BufferedSocket, SmallReadsComeFromOneReceiveAndAnEmptyReadDoesNotWait) {
  Pair p;
  std::string got;
  bool empty_done = false;
  p.run([&]() -> awaitable<void> {
    // Nothing has been sent yet: an empty read completes at once all the same.
    auto [eec, en] = co_await p.ours.async_read_some(asio::mutable_buffer(), kUse);
    empty_done = !eec && en == 0;
    asio::write(p.peer, asio::buffer(std::string("abcdefghij")));
    char buf[3];
    auto [ec, n] = co_await p.ours.async_read_some(asio::buffer(buf), kUse);
    got.append(buf, n);
    // The rest was taken from the kernel with the first read: it is still there after
    // the peer is gone.
    EXPECT_EQ(bytes_waiting(p.ours.next_layer()), 0u);
    p.peer.close();
    while (got.size() < 10) {
      auto [rec, rn] = co_await p.ours.async_read_some(asio::buffer(buf), kUse);
      if (rec) break;
      got.append(buf, rn);
    }
    auto [end, zero] = co_await p.ours.async_read_some(asio::buffer(buf), kUse);
    EXPECT_EQ(end, asio::error::eof);
  });
  EXPECT_TRUE(empty_done);
  EXPECT_EQ(got, "abcdefghij");
}

TEST(BufferedSocket, CorkedWritesReachThePeerTogetherAndInOrder) {
  Pair p;
  std::string got;
  p.run([&]() -> awaitable<void> {
    p.ours.Cork();
    for (const char* piece : {"hello", ", ", "world"}) {
      auto [ec, n] = co_await asio::async_write(p.ours, asio::buffer(std::string(piece)), kUse);
      EXPECT_FALSE(ec);
    }
    EXPECT_EQ(bytes_waiting(p.peer), 0u);  // all kept so far
    EXPECT_FALSE(co_await p.ours.Uncork());
    // Uncorked: writes go straight through again.
    co_await asio::async_write(p.ours, asio::buffer(std::string("!")), kUse);
    got.resize(13);
    auto [rec, rn] = co_await asio::async_read(p.peer, asio::buffer(got), kUse);
    EXPECT_FALSE(rec);
  });
  EXPECT_EQ(got, "hello, world!");
}

}  // namespace
}  // namespace quillmoth::ws

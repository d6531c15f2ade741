// The server connection's TLS socket against the library's own TLS server: bytes both
// ways at once in pieces of every size, a key update in the middle, how the connection
// ends (close_notify or not), and a handshake that fails verification.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <random>
#include <tuple>

#include "common/tasks.hpp"
#include "net/tls.hpp"
#include "cipher/aes_gcm.hpp"
#include "net/tls_socket.hpp"
#include "unit/ws/test_certificate.hpp"

namespace quillmoth::net {
namespace {

namespace ssl = asio::ssl;

// Holds both ends of one TLS connection over loopback TCP: `ours` is the client under test, `peer`
// a Boost SSL stream in the server role. The constructor only connects TCP; handshake() comes
// next, then run() drives a test body. Both ends share `io` on one thread, so no asynchronous work
// advances outside those two calls. `io` is declared before the sockets that refer to it and so
// outlives them.
struct Pair {
  asio::io_context io;
  std::shared_ptr<ssl::context> server_ctx;
  std::shared_ptr<ssl::context> client_ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  std::unique_ptr<TlsSocket> ours;
  std::unique_ptr<ssl::stream<Tcp::socket>> peer;

  // `suites`: the server's TLS 1.3 cipher suites; empty: TLS 1.2 only.
  explicit Pair(bool trust = true, const char* suites = "TLS_AES_128_GCM_SHA256") {
    auto [ctx, err] = MakeServerContext(server_pair());
    if (err) throw std::runtime_error(std::string(err.text()));
    server_ctx = ctx;
    if (*suites) {
      SSL_CTX_set_ciphersuites(server_ctx->native_handle(), suites);
    } else {
      SSL_CTX_set_max_proto_version(server_ctx->native_handle(), TLS1_2_VERSION);
    }
    TlsSocket::PrepareContext(client_ctx->native_handle());
    client_ctx->set_verify_mode(ssl::verify_peer);
    if (trust) client_ctx->add_certificate_authority(asio::buffer(server_pair().cert_pem));
    Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Tcp::socket client(io), server(io);
    // The blocking connect returns before accept() is called because the kernel completes it from
    // the listen queue, so one thread can do both.
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    ours = std::make_unique<TlsSocket>(std::move(client), client_ctx->native_handle());
    peer = std::make_unique<ssl::stream<Tcp::socket>>(std::move(server), *server_ctx);
  }

  // Both handshakes; the client's error.
  ErrorCode handshake() {
    ErrorCode client_ec;
    ours->async_handshake([&](ErrorCode ec) { client_ec = ec; });
    peer->async_handshake(ssl::stream_base::server, [](ErrorCode) {});
    // Returns as soon as no work is left; 20 seconds is only the limit. Running out of work stops
    // the context, so without restart() the next run_for would return at once.
    io.run_for(std::chrono::seconds(20));
    io.restart();
    return client_ec;
  }

  // `body` is taken by value so that the lambda and its captures live here until run_for returns,
  // while the coroutine made from it still uses them. Coroutines spawned earlier on `io` advance
  // in the same run.
  void run(std::function<awaitable<void>()> body) {
    common::Spawn(io.get_executor(), body());
    io.run_for(std::chrono::seconds(60));
    io.restart();
  }
};

// The seed is fixed, so a failure repeats with the same bytes, and a shorter result is a prefix of
// a longer one.
std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(7);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// TLS 1.3 with AES-GCM has its records kept by the socket, other sessions by OpenSSL.
struct Session {
  const char* name;
  const char* suites;
  bool own_records;
};
const Session kSessions[] = {
    {"TLS 1.3 AES-128-GCM", "TLS_AES_128_GCM_SHA256", true},
    {"TLS 1.3 AES-256-GCM", "TLS_AES_256_GCM_SHA384", true},
    {"TLS 1.3 ChaCha20-Poly1305", "TLS_CHACHA20_POLY1305_SHA256", false},
    {"TLS 1.2", "", false},
};

TEST(TlsSocket, CarriesBytesBothWaysAtOnceThroughAKeyUpdate) {
  for (const Session& session : kSessions) {
  SCOPED_TRACE(session.name);
  Pair p(true, session.suites);
  ASSERT_FALSE(p.handshake());
  // When AesGcm::New gives null the cipher is unavailable here, and even the AES-GCM rows are
  // expected to leave their records to OpenSSL. The 16-byte key is just a probe, also in the
  // AES-256 row.
  EXPECT_EQ(p.ours->OwnRecords(), session.own_records && cipher::AesGcm::New(std::vector<uint8_t>(16)) != nullptr);
  const auto up = random_bytes(6 << 20);
  const auto down = random_bytes(5 << 20);
  std::vector<uint8_t> got_up(up.size()), got_down;
  bool peer_done = false;

  // The peer echoes nothing: it sends `down` in one go after a key update that asks
  // for ours, while reading all of `up`.
  // (The coroutine lambdas are named: their captures must outlive their frames.)
  auto peer_writes = [&]() -> awaitable<void> {
    // This only queues the update; it leaves with the write below. TLS 1.2 has no such message, so
    // that row skips it.
    if (*session.suites) SSL_key_update(p.peer->native_handle(), SSL_KEY_UPDATE_REQUESTED);
    auto [wec, wn] = co_await asio::async_write(*p.peer, asio::buffer(down), kUse);
    EXPECT_FALSE(wec) << wec.message();
  };
  auto peer_reads = [&]() -> awaitable<void> {
    auto [rec, rn] = co_await asio::async_read(*p.peer, asio::buffer(got_up), kUse);
    EXPECT_FALSE(rec) << rec.message();
    peer_done = true;
  };
  // The client below writes all of `up` before its first read, so the peer has to read while its
  // own write may be stalled on full socket buffers. Done in turn by one coroutine, the two sides
  // could wait on each other.
  common::Spawn(p.io.get_executor(), peer_writes());
  common::Spawn(p.io.get_executor(), peer_reads());
  p.run([&]() -> awaitable<void> {
    // Writes of every shape: tiny, a frame header before a large body, many records.
    size_t at = 0;
    // Each round expects a single async_write_some to take all 2 + piece bytes: 3, 16, 70002,
    // 16386, 5 and 1048578, so `at` ends at 1134990. The 16386 is two bytes more than one TLS
    // record can carry, which forces a split.
    for (size_t piece : {size_t{1}, size_t{14}, size_t{70000}, size_t{16384}, size_t{3}, size_t{1 << 20}}) {
      std::array<asio::const_buffer, 2> two{asio::buffer(up.data() + at, 2), asio::buffer(up.data() + at + 2, piece)};
      auto [ec, n] = co_await p.ours->async_write_some(two, kUse);
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, piece + 2);
      at += piece + 2;
    }
    auto [ec, n] = co_await asio::async_write(*p.ours, asio::buffer(up.data() + at, up.size() - at), kUse);
    EXPECT_FALSE(ec);
    // Reads of every size.
    std::vector<uint8_t> buf(300000);
    // Grows 1, 4, 13, 40, 121 and so on, with the read size capped by the 300000-byte buffer. A
    // read may return less than asked, so only `rn` bytes are kept.
    size_t want = 1;
    while (got_down.size() < down.size()) {
      auto [rec, rn] = co_await p.ours->async_read_some(asio::buffer(buf.data(), std::min(want, buf.size())), kUse);
      if (rec) {
        ADD_FAILURE() << rec.message();
        break;
      }
      got_down.insert(got_down.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(rn));
      want = want * 3 + 1;
    }
  });
  EXPECT_TRUE(peer_done);
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
  }
}

TEST(TlsSocket, TheEndIsEofAfterCloseNotifyAndTruncatedWithout) {
  for (bool orderly : {true, false}) {
   for (const Session& session : kSessions) {
    SCOPED_TRACE(std::string(session.name) + (orderly ? ", close_notify" : ", no close_notify"));
    Pair p(true, session.suites);
    ASSERT_FALSE(p.handshake());
    std::string got;
    ErrorCode end;
    p.run([&]() -> awaitable<void> {
      co_await asio::async_write(*p.peer, asio::buffer(std::string("last words")), kUse);
      if (orderly) {
        // Sends the close_notify, then waits for ours (which nobody sends).
        p.peer->async_shutdown([](ErrorCode) {});
      } else {
        // Closing TCP beneath the TLS stream ends the connection without a close_notify.
        p.peer->next_layer().close();
      }
      // Four bytes are fewer than the ten sent, so the text takes at least three reads, and the
      // end must not overtake plaintext still waiting.
      char buf[4];
      for (;;) {
        auto [ec, n] = co_await p.ours->async_read_some(asio::buffer(buf), kUse);
        got.append(buf, n);
        if (ec) {
          end = ec;
          break;
        }
      }
      // Cancels the shutdown still pending in the orderly case, which could otherwise hold run()
      // until its limit.
      p.peer->next_layer().close();
    });
    EXPECT_EQ(got, "last words");
    if (orderly) {
      EXPECT_EQ(end, asio::error::eof) << end.message();
    } else {
      EXPECT_EQ(end, ssl::error::stream_truncated) << end.message();
    }
   }
  }
}

TEST(TlsSocket, CloseNotifyEndsItInOrderAndLaterWritesFail) {
  for (const Session& session : kSessions) {
    SCOPED_TRACE(session.name);
    Pair p(true, session.suites);
    ASSERT_FALSE(p.handshake());
    std::string got;
    ErrorCode end, late;
    p.run([&]() -> awaitable<void> {
      co_await asio::async_write(*p.ours, asio::buffer(std::string("bye")), kUse);
      // The alert has to follow "bye", and the write after it has to fail without its text
      // reaching the peer, which the comparison with "bye" checks.
      p.ours->CloseNotify();
      auto [wec, wn] = co_await p.ours->async_write_some(asio::buffer(std::string("more")), kUse);
      late = wec;
      char buf[16];
      for (;;) {
        auto [ec, n] = co_await p.peer->async_read_some(asio::buffer(buf), kUse);
        got.append(buf, n);
        if (ec) {
          end = ec;
          break;
        }
      }
    });
    EXPECT_EQ(got, "bye");
    EXPECT_EQ(end, asio::error::eof) << end.message();
    EXPECT_TRUE(late);
  }
}

TEST(TlsSocket, AForgedRecordGetsAFatalAlertAndEndsWrites) {
  Pair p;
  ASSERT_FALSE(p.handshake());
  if (!p.ours->OwnRecords()) GTEST_SKIP() << "OpenSSL keeps the records on this CPU";
  ErrorCode read_ec, write_ec, peer_ec;
  p.run([&]() -> awaitable<void> {
    // A record with a tag that cannot be right, past the peer's own TLS.
    std::vector<uint8_t> forged = {23, 3, 3, 0, 32};
    forged.resize(5 + 32);
    co_await asio::async_write(p.peer->next_layer(), asio::buffer(forged), kUse);
    char buf[16];
    std::tie(read_ec, std::ignore) = co_await p.ours->async_read_some(asio::buffer(buf), kUse);
    std::tie(write_ec, std::ignore) = co_await p.ours->async_write_some(asio::buffer(std::string("after")), kUse);
    std::tie(peer_ec, std::ignore) = co_await p.peer->async_read_some(asio::buffer(buf), kUse);
  });
  EXPECT_EQ(ERR_GET_REASON(read_ec.value()), SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC) << read_ec.message();
  EXPECT_TRUE(write_ec);
  // The peer gets our alert, and no data after it.
  EXPECT_EQ(ERR_GET_REASON(peer_ec.value()), SSL_R_SSLV3_ALERT_BAD_RECORD_MAC) << peer_ec.message();
}

TEST(TlsSocket, AnUntrustedServerFailsTheHandshake) {
  Pair p(/*trust=*/false);
  ErrorCode ec = p.handshake();
  ASSERT_TRUE(ec);
  EXPECT_NE(SSL_get_verify_result(p.ours->native_handle()), X509_V_OK);
  // rfind at position 0 tests for a prefix, so the detail after it is free to vary.
  EXPECT_EQ(std::string(ClientHandshakeError(p.ours->native_handle(), ec).text()).rfind("tls: failed to verify certificate", 0), 0u);
}

}  // namespace
}  // namespace quillmoth::net

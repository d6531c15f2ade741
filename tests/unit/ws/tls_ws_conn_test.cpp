// A wss connection against a server written out frame by frame: the first message sent
// together with the handshake answer, pings answered with pongs, fragments with control
// frames between, an empty message, and the server's close answered and reported.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "common/tasks.hpp"
#include "unit/ws/test_certificate.hpp"
#include "ws/dial.hpp"

namespace quillmoth::ws {
namespace {

namespace ssl = asio::ssl;
using net::Tcp;

// Builds one unmasked frame: `b0` holds the FIN bit and opcode, the next byte the length. A
// payload must stay within 125 bytes, as 126 and 127 announce a longer length field. For example,
// server_frame(0x89, "p1") gives 89 02 70 31 in hex.
std::string server_frame(uint8_t b0, const std::string& payload) {
  std::string f(1, static_cast<char>(b0));
  f += static_cast<char>(payload.size());  // (short payloads only)
  return f + payload;
}

std::string accept_key(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  std::string out(32, '\0');
  // The 20 digest bytes become 28 base64 characters and EVP_EncodeBlock adds a NUL, so 29 of the
  // 32 bytes are written; the resize keeps the 28.
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, sizeof digest)));
  return out;
}

// One masked frame from the client: "<opcode>:<payload>".
awaitable<std::string> read_client_frame(ssl::stream<Tcp::socket>& s) {
  // Two header bytes and the four mask bytes. Failures come back as text, so the test can compare
  // them in the same list as frames.
  uint8_t head[6];
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(head), kUse);
  if (ec) co_return "error: " + ec.message();
  if ((head[1] & 0x80) == 0) co_return "unmasked";
  std::string payload(head[1] & 0x7F, '\0');  // (short payloads only)
  std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(payload), kUse);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(payload[i] ^ head[2 + i % 4]);
  co_return std::to_string(head[0] & 0x0F) + ":" + payload;
}

// Plays the server for one connection in a fixed order: the close goes out only after two client
// frames have been read, the pong and the data. An early co_return leaves `seen` short, which the
// test's last comparison catches.
awaitable<void> serve(Tcp::acceptor& acceptor, ssl::context& ctx, std::vector<std::string>& seen) {
  auto [aec, sock] = co_await acceptor.async_accept(kUse);
  if (aec) co_return;
  ssl::stream<Tcp::socket> s(std::move(sock), ctx);
  auto [hec] = co_await s.async_handshake(ssl::stream_base::server, kUse);
  if (hec) co_return;
  std::string request;
  auto [rec, rn] = co_await asio::async_read_until(s, asio::dynamic_buffer(request), "\r\n\r\n", kUse);
  if (rec) co_return;
  // 19 is the length of the header name with its colon and space, so `at` points to the key
  // itself.
  const auto at = request.find("Sec-WebSocket-Key: ") + 19;
  const std::string key = request.substr(at, request.find("\r\n", at) - at);
  // The answer and the first message in one write: they arrive in one record.
  const std::string first = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n\r\n" + server_frame(0x82, "hello");
  co_await asio::async_write(s, asio::buffer(first), kUse);
  // In order: a ping, a text fragment without FIN, an unrequested pong, the final continuation,
  // and an empty binary message.
  const std::string rest = server_frame(0x89, "p1") + server_frame(0x01, "ab") + server_frame(0x8A, "") +
                           server_frame(0x80, "cd") + server_frame(0x82, "");
  co_await asio::async_write(s, asio::buffer(rest), kUse);
  seen.push_back(co_await read_client_frame(s));
  seen.push_back(co_await read_client_frame(s));
  // The payload starts with the close code in big-endian order, 0x03E9 = 1001, and the reason text
  // follows.
  co_await asio::async_write(s, asio::buffer(server_frame(0x88, std::string("\x03\xe9", 2) + "bye")), kUse);
  seen.push_back(co_await read_client_frame(s));
  // Nothing after the client's close frame but its TLS close_notify.
  seen.push_back(co_await read_client_frame(s));
}

TEST(TlsWsConn, AnswersControlFramesAndDeliversOneMessagePerRead) {
  asio::io_context io;
  auto [server_ctx, cerr] = net::MakeServerContext(net::server_pair());
  ASSERT_FALSE(cerr);
  Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<std::string> seen, reads;
  std::string end, late_write;
  common::Spawn(io.get_executor(), serve(acceptor, *server_ctx, seen));
  auto client = [&]() -> awaitable<void> {
    net::TLSClientConfig tls;
    tls.ca_pem = net::server_pair().cert_pem;
    DialOptions opts;
    // Only a pointer is stored, so `tls` has to stay alive while Dial uses it.
    opts.tls = &tls;
    Endpoint ep{true, "127.0.0.1", std::to_string(acceptor.local_endpoint().port()), "/"};
    auto [conn, err] = co_await Dial(common::Context::Background(), ep, opts);
    if (err) {
      end = "dial: " + std::string(err.text());
      co_return;
    }
    std::vector<uint8_t> buf(1024);
    // The four reads give "hello", the fragments "ab" and "cd" each on its own, and the empty
    // message, which is a Read of 0 bytes without an error. The ping and pong between them are not
    // returned.
    for (int i = 0; i < 4; i++) {
      auto r = co_await conn->Read(buf);
      if (r.err) break;
      reads.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.value));
    }
    const std::string out = "xyz";
    // This write must come before the next Read, because the server holds back its close until it
    // has this frame.
    co_await conn->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
    auto r = co_await conn->Read(buf);
    end = r.err ? std::string(r.err.text()) : "no error";
    auto late = co_await conn->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
    late_write = late.err ? std::string(late.err.text()) : "sent";
    conn->Close();
  };
  common::Spawn(io.get_executor(), client());
  io.run_for(std::chrono::seconds(30));
  EXPECT_EQ(reads, (std::vector<std::string>{"hello", "ab", "cd", ""}));
  EXPECT_EQ(end, "websocket: close 1001 (going away): bye");
  // The pong echoes the ping; the close answer carries the server's code.
  EXPECT_EQ(late_write, "websocket: close 1001 (going away): bye");
  // Opcodes are printed in decimal, so the pong 0x8A shows as 10. The close answer is four
  // characters, "8:" and the two code bytes, without the reason.
  EXPECT_EQ(seen, (std::vector<std::string>{"10:p1", "2:xyz", std::string("8:\x03\xe9", 4), "error: End of file"}));
}

}  // namespace
}  // namespace quillmoth::ws

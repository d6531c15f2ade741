// The SOCKS5 server on a client's arbitrary bytes, through an in-memory connection.
// The server has no dialer of its own to swap, so the link replaces net::DialTCP
// (fuzz/CMakeLists.txt: --wrap) with one that fails: nothing is resolved or dialled.
// The first input byte picks how the dial fails, whether session notes are written,
// and the size of the pieces in which the client's bytes arrive.
//  - A session always ends, with an error unless the dial succeeded (it never does).
//  - The server reads no more than was sent, answers a greeting with version 5 and
//    its choice of method, and dials only for a complete CONNECT request.
//  - A failed dial is answered with one reply naming the failure and no bound address.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "common/logger.hpp"
#include "net/tcp_stream.hpp"
#include "tunnel/socks5_server.hpp"

namespace qm = quillmoth;
namespace common = quillmoth::common;
namespace net = quillmoth::net;
using DialResult = common::Result<std::unique_ptr<net::TcpStream>>;

// The linker sends the server's calls of DialTCP here; the "__real_" name only links
// when the wrapped name is DialTCP's, so a changed signature cannot slip by unwrapped.
#define QM_DIAL_TCP "_ZN9quillmoth3net7DialTCPERKNS_6common7ContextESt17basic_string_viewIcSt11char_traitsIcEE"
qm::awaitable<DialResult> FailingDial(const common::Context& ctx, std::string_view hostport) asm("__wrap_" QM_DIAL_TCP);
qm::awaitable<DialResult> RealDial(const common::Context& ctx, std::string_view hostport) asm("__real_" QM_DIAL_TCP);
static_assert(std::is_same_v<decltype(&FailingDial), decltype(&net::DialTCP)>);

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct DialFailure {
  common::Error err;
  uint8_t reply;
};

int g_dials = 0;
std::string g_dialled;
common::Error g_dial_error;

const DialFailure& Failure(uint8_t pick) {
  static const DialFailure kFailures[] = {
      {common::Error::FromCode(std::make_error_code(std::errc::connection_refused)), 5},
      {common::Error::FromCode(std::make_error_code(std::errc::network_unreachable)), 3},
      {common::Error::FromCode(std::make_error_code(std::errc::host_unreachable)), 4},
      {common::Error::FromCode(std::make_error_code(std::errc::timed_out)), 4},
      {common::Error::New("dial tcp x:1: lookup x: no such host"), 4},
      {common::Error::New("dial tcp x:1: something else"), 1},
  };
  return kFailures[pick % std::size(kFailures)];
}

// The client's side: its bytes arrive in pieces; what the server writes is kept.
class ScriptedConn final : public common::ByteStream {
 public:
  ScriptedConn(std::string_view in, size_t piece) : in_(in), piece_(piece) {}

  qm::awaitable<common::IoResult> Read(std::span<uint8_t> buf) override {
    if (closed_) co_return common::IoResult{0, common::ErrClosed()};
    if (in_.empty()) co_return common::IoResult{0, common::ErrEOF()};
    const size_t n = std::min({buf.size(), piece_, in_.size()});
    std::memcpy(buf.data(), in_.data(), n);
    in_.remove_prefix(n);
    read_ += n;
    co_return common::IoResult{n, {}};
  }
  qm::awaitable<common::IoResult> Write(std::span<const uint8_t> data) override {
    if (closed_) co_return common::IoResult{0, common::ErrClosed()};
    written_.insert(written_.end(), data.begin(), data.end());
    co_return common::IoResult{data.size(), {}};
  }
  common::Error Close() override {
    if (closed_) return common::ErrClosed();
    closed_ = true;
    return {};
  }

  size_t read() const { return read_; }
  const std::vector<uint8_t>& written() const { return written_; }

 private:
  std::string_view in_;
  size_t piece_;
  size_t read_ = 0;
  bool closed_ = false;
  std::vector<uint8_t> written_;
};

// The length of a complete CONNECT request at the start of `in` (greeting with the
// no-authentication method, then the request), or nothing.
std::optional<size_t> CompleteConnect(std::string_view in) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
  if (in.size() < 2 || at(0) != 5) return std::nullopt;
  const size_t methods = at(1);
  if (in.size() < 2 + methods || in.substr(2, methods).find('\0') == std::string_view::npos) return std::nullopt;
  size_t i = 2 + methods;
  if (in.size() < i + 4 || at(i) != 5 || at(i + 1) != 1) return std::nullopt;
  const uint8_t type = at(i + 3);
  i += 4;
  size_t address = 0;
  if (type == 1) address = 4;
  else if (type == 4) address = 16;
  else if (type == 3 && in.size() > i) address = 1 + at(i);
  else return std::nullopt;
  if (in.size() < i + address + 2) return std::nullopt;
  return i + address + 2;
}

}  // namespace

qm::awaitable<DialResult> FailingDial(const common::Context&, std::string_view hostport) {
  ++g_dials;
  g_dialled = std::string(hostport);
  co_return DialResult{nullptr, g_dial_error};
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Referenced so that the link fails when DialTCP is not the function wrapped.
  static volatile auto real = &RealDial;
  (void)real;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const DialFailure& failure = Failure(data[0] & 0x0f);
  const bool notes = data[0] & 0x10;
  const size_t piece = 1 + (data[0] >> 5) * 3;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  g_dials = 0;
  g_dialled.clear();
  g_dial_error = failure.err;
  auto conn = std::make_shared<ScriptedConn>(in, piece);
  std::optional<common::Logger> diag;
  if (notes) diag = common::Logger::NewLogger("socks");
  qm::tunnel::Socks5Server server(diag);
  qm::asio::io_context io;
  bool ended = false;
  common::Error result;
  qm::asio::co_spawn(io, server.ServeConn(conn), [&](std::exception_ptr e, common::Error err) {
    Check(!e);
    ended = true;
    result = std::move(err);
  });
  io.run();

  Check(ended && result);
  Check(conn->read() <= in.size());
  const auto& out = conn->written();
  if (in.size() >= 2 && static_cast<uint8_t>(in[0]) == 5 && in.size() >= 2 + static_cast<uint8_t>(in[1])) {
    Check(out.size() >= 2 && out[0] == 5 && (out[1] == 0 || out[1] == 0xff));
  }
  const auto connect = CompleteConnect(in);
  Check(g_dials == (connect ? 1 : 0));
  if (!connect) return 0;
  Check(conn->read() == *connect && !g_dialled.empty() && result.text() == failure.err.text());
  const uint8_t reply[] = {5, failure.reply, 0, 1, 0, 0, 0, 0, 0, 0};
  Check(out.size() == 2 + sizeof reply && std::memcmp(out.data() + 2, reply, sizeof reply) == 0);
  return 0;
}

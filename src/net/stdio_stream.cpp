/*
 * Carries reads and writes over the process's standard descriptors with blocking system calls.
 * Each call runs as a coroutine on a small private thread pool while the caller's coroutine stays
 * suspended, so the caller's executor keeps running.
 */
#include "net/stdio_stream.hpp"

#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <cerrno>

#include "net/io_error.hpp"

namespace quillmoth::net {

using namespace common;  // errors and contexts of the core
namespace {

// Built at first use. With two threads, a read waiting for input still leaves one for a write.
asio::thread_pool& io_threads() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace

awaitable<IoResult> StdioStream::Read(std::span<uint8_t> buf) {
  // A read of zero bytes returns 0, which the loop below would report as end of input.
  if (buf.empty()) co_return IoResult{};
  co_return co_await asio::co_spawn(
      io_threads(),
      [buf]() -> awaitable<IoResult> {
        for (;;) {
          ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
          if (n > 0) co_return IoResult{static_cast<size_t>(n), {}};
          if (n == 0) co_return IoResult{0, ErrEOF()};
          if (errno == EINTR) continue;
          co_return IoResult{0, IoError(boost::system::error_code(errno, boost::system::system_category()), "read /dev/stdin")};
        }
      },
      asio::use_awaitable);
}

awaitable<IoResult> StdioStream::Write(std::span<const uint8_t> data) {
  co_return co_await asio::co_spawn(
      io_threads(),
      [data]() -> awaitable<IoResult> {
        size_t done = 0;
        // A pipe may take only part of the data, so the rest is offered again; an error reports
        // what was already written.
        while (done < data.size()) {
          ssize_t n = ::write(STDOUT_FILENO, data.data() + done, data.size() - done);
          if (n < 0) {
            if (errno == EINTR) continue;
            co_return IoResult{done, IoError(boost::system::error_code(errno, boost::system::system_category()), "write /dev/stdout")};
          }
          done += static_cast<size_t>(n);
        }
        co_return IoResult{done, {}};
      },
      asio::use_awaitable);
}

StdioStream& Stdio() {
  static StdioStream s;
  return s;
}

}  // namespace quillmoth::net

#pragma once
// The byte-stream abstraction every layer speaks: a TCP or TLS connection, an SSH
// channel, a WebSocket, standard input and output.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/asio.hpp"
#include "common/result.hpp"

namespace quillmoth::common {

// Bytes moved, and the error that ended the operation early.
using IoResult = Result<size_t>;

// What a direct transfer moved, and what ended it: the source's error (its end is
// ErrEOF()) or the destination's.
struct Transfer {
  size_t moved = 0;
  Error read_err, write_err;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads what is available, at least one byte when `buf` is not empty (a stream of
  // messages may deliver an empty message as 0 bytes). The end of the stream is
  // reported as ErrEOF().
  virtual awaitable<IoResult> Read(std::span<uint8_t> buf) = 0;
  // Writes all of `data`, or fails.
  virtual awaitable<IoResult> Write(std::span<const uint8_t> data) = 0;
  // Closes the stream; operations under way and later ones fail. Closing twice
  // returns an error the second time.
  virtual Error Close() = 0;
  // Ends our sending direction only (a TCP FIN, an SSH channel EOF); reads go on.
  // ErrUnsupported() from streams that cannot half-close.
  virtual Error CloseWrite() { return ErrUnsupported(); }

  // Writes the pieces in order, all of them, or fails; in one system call where the
  // stream can gather.
  virtual awaitable<IoResult> WriteAll(std::span<const std::span<const uint8_t>> pieces);
  // A stream that keeps what it received in buffers of its own (an SSH channel) hands
  // it to `to` without copying it into a caller's buffer first: waits for data as Read
  // does, then writes what it holds. Only where OffersWriteTo().
  virtual bool OffersWriteTo() const { return false; }
  virtual awaitable<Transfer> WriteTo(ByteStream& to);
};

using StreamPtr = std::shared_ptr<ByteStream>;

// Reads exactly buf.size() bytes, or fails (ErrEOF() when the stream ends first).
awaitable<Error> ReadFull(ByteStream& s, std::span<uint8_t> buf);

// A stream over a network connection, which has addresses ("host:port", IPv6 in
// brackets; empty when the socket cannot tell). Time limits are the caller's: it
// closes the stream when one passes (see Watchdog), which fails what is under way.
class Conn : public ByteStream {
 public:
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

}  // namespace quillmoth::common

#pragma once
// A blocking HTTP/1.1 client for the control sockets: one request per connection, the
// answer read to its end. For `quillmoth status`, which runs no loop.
#include <chrono>
#include <string>

#include "common/result.hpp"

namespace quillmoth::app {

struct ControlAnswer {
  int status = 0;
  std::string body;
};

// `method` `target` on the Unix socket `path`, bounded in time (`limit` for each wait
// on the socket). An error when the socket cannot be reached or the answer is not HTTP.
common::Result<ControlAnswer> AskControlSocket(const std::string& path, const std::string& method,
                                               const std::string& target,
                                               std::chrono::seconds limit = std::chrono::seconds(5));

}  // namespace quillmoth::app

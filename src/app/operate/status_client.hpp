#pragma once
// A blocking HTTP/1.1 client for the control sockets: one request per connection, the
// answer read to its end. For `quillmoth status` and `quillmoth reload`, which run no
// loop.
//
// A socket is only as trustworthy as who serves it, so before a request goes out:
//   - the socket's folder is a real folder of this user's that no one else may write
//     (XDG_RUNTIME_DIR can point anywhere: a wrong setting, `sudo -E`);
//   - the socket file is a socket of this user's;
//   - the process at the other end runs as this user (SO_PEERCRED).
// Whatever comes back is still the peer's text: print it through TerminalSafe.
#include <chrono>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quillmoth::app {

struct ControlAnswer {
  int status = 0;
  std::string body;
};

// How long one request may take, from connecting to the answer's end.
inline constexpr std::chrono::seconds kControlDeadline{5};

// The folder of the control sockets may be used: a folder (not a link), ours, not
// writable by group or others.
common::Error CheckControlDir(const std::string& dir);

// `method` `target` on the Unix socket `path`, within `limit` (kControlDeadline unless given). An error
// when the folder, the socket or its peer fail the checks above, the socket cannot
// be reached, it does not answer in time, or the answer is not HTTP.
common::Result<ControlAnswer> AskControlSocket(const std::string& path, const std::string& method,
                                               const std::string& target,
                                               std::chrono::seconds limit = kControlDeadline);

// `text` with every control character (C0, DEL, C1) and every byte that is not
// UTF-8 written as \xNN, and the direction controls that reorder text on screen
// (U+202A-U+202E, U+2066-U+2069) as \uNNNN, so that a peer's text cannot steer the
// terminal or disguise itself.
std::string TerminalSafe(std::string_view text);

// Whether `url` is a page on this machine's loopback that a browser may be sent to:
// "http://" then 127.0.0.1, [::1] or localhost, an optional port, and a path
// (optionally a fragment) of plain characters.
bool IsLoopbackHTTPAddress(std::string_view url);

}  // namespace quillmoth::app

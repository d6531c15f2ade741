#pragma once
// The small HTTP server that receives the browser back after a sign-up: Beast on the
// program's one-threaded loop, with Beast's parser limits and a time limit per request.
#include <string>

namespace quillmoth::app {

// Listens on 127.0.0.1:`port` and answers with HandleSignupRequest until a sign-up
// succeeds; the process then ends with status 1 three seconds later. A port that
// cannot be taken ends it at once ("listen tcp 127.0.0.1:<port>: bind: ..."). `argv0`
// is the program as invoked. Never returns.
[[noreturn]] void ServeSignupReturn(int port, const std::string& argv0);

}  // namespace quillmoth::app

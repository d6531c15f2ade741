#pragma once
// The `up` command: runs every tunnel of a tunnels file (see up_file.hpp) at once, in
// one process, each on its own.
#include <string>
#include <vector>

namespace quillmoth::app {

// Never returns. Ends with status 1 after the file's problems; otherwise once every
// tunnel has ended (0 when all ended cleanly, else 1), or at the first SIGINT (0).
[[noreturn]] void up(const std::vector<std::string>& args);

}  // namespace quillmoth::app

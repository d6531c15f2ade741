#pragma once
// `quillmoth status`: asks every running client of this user, through its control
// socket, what its tunnels do, and prints one table.
#include <string>
#include <vector>

namespace quillmoth::app {

// Runs the command and returns the process's exit status: 0 (also when nothing runs),
// 1 when a socket answers badly, 2 for a bad flag.
int RunStatus(const std::vector<std::string>& args);

}  // namespace quillmoth::app

#pragma once
// `quillmoth reload`: asks every running `up` of this user, through its control socket,
// to read its tunnels file again now (as SIGUSR1 and a change of the file do).
#include <string>
#include <vector>

namespace quillmoth::app {

// Runs the command and returns the process's exit status: 0 when every `up` applied
// its file, 1 when one refused it, applied it in part, did not answer in time or
// answered badly, or none runs; 2 for a bad flag.
int RunReload(const std::vector<std::string>& args);

}  // namespace quillmoth::app

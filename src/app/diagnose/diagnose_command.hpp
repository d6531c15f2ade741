#pragma once
// `quillmoth diagnose`: runs each step a tunnel needs and says, per step, what it saw
// and what to do. Opens no tunnel that serves the public.
#include <string>
#include <vector>

namespace quillmoth::app {

// The exit status: 0 when no step failed, 1 otherwise (2 for bad flags).
int RunDiagnose(const std::vector<std::string>& args);

}  // namespace quillmoth::app

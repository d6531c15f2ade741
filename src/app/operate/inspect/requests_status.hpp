#pragma once
// `quillmoth status --requests`: the HTTP exchanges the running processes recorded,
// as a table, or followed like an access log (--watch), or as the API gives them.
#include <string>

namespace quillmoth::app {

struct RequestsStatusOptions {
  bool json = false;
  bool watch = false;
};

// `s` (terminal-safe UTF-8) in a column of `width` characters: cut with "~" when
// longer, padded with spaces when shorter. Counts characters, not bytes, so that a
// character is never cut in two and the columns stay aligned.
std::string FitColumn(const std::string& s, size_t width);

// Asks every control socket in `dir`; returns the exit status (1 when one answers badly).
int RunRequestsStatus(const std::string& dir, const RequestsStatusOptions& o);

}  // namespace quillmoth::app

#pragma once
// Files that hold secrets (tokens, private keys): replaced as a whole or not at all.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quillmoth::common {

// Writes `data` to a new file beside `path` (mode 0600 from creation, or the mode of
// the regular file it replaces), flushes it to disk and renames it over `path`. A symbolic link at `path` is replaced, never
// followed. On failure `path` is untouched, the temporary file removed, and the error
// reads "open <path>: <reason>" or "write <path>: <reason>".
Error WritePrivateFile(const std::string& path, std::string_view data);

}  // namespace quillmoth::common

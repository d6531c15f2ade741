#pragma once
// Files that hold secrets (tokens, private keys): replaced as a whole or not at all.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quillmoth::common {

// Writes `data` to a new file beside `path` (mode 0600, or narrower where the regular
// file it replaces was), flushes it to disk, renames it over `path` and flushes the
// folder. A symbolic link at `path` is replaced, never followed. A failure before the
// rename leaves `path` untouched and the temporary file removed; one of the folder's
// flush after it is reported too. Errors read "open <path>: <reason>" or
// "write <path>: <reason>".
Error WritePrivateFile(const std::string& path, std::string_view data);

}  // namespace quillmoth::common

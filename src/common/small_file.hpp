#pragma once
// Reading a small settings file (the tunnels file, PEM certificates and keys) that the
// user, or whoever can write where it lies, may have replaced with something that is
// not a file: a FIFO would block the reader for as long as nobody writes into it, a
// device or a huge file would fill memory. Only a regular file of at most `max_size`
// bytes is read; anything else is refused before a byte of it is read. A symbolic
// link is followed (the file it names is what counts).
#include <cstddef>
#include <string>

#include "common/error.hpp"

namespace quillmoth::common {

constexpr size_t kMaxSmallFile = size_t{1} << 20;  // 1 MiB

// The whole file at `path` into `out`. Errors read "<path>: <reason>", the reason in
// the usual lower-case form ("no such file or directory", "not a regular file (a
// FIFO)", "larger than 1 MiB"); `out` is then left empty. An error that came from the
// system (opening, reading) carries its errno as the error's code.
Error ReadSmallFile(const std::string& path, std::string& out, size_t max_size = kMaxSmallFile);

}  // namespace quillmoth::common

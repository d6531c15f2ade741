#pragma once
// Reading what the user types at sign-in.
#include <string>

#include "common/error.hpp"

namespace quillmoth::app {

// One line from `fd`, read in chunks of up to 4096 bytes (bytes after the line feed
// are dropped). The line feed is not part of `line`; a carriage return and blanks
// stay. Input ending before a line feed gives what was read.
common::Error ReadLine(int fd, std::string& line);

// A password typed on the terminal `fd` with echo off. The terminal's settings come
// back on every way out, SIGINT and SIGTERM included (the signal then has its usual
// effect). Carriage returns are dropped; backspace and DEL remove the previous
// character; the line feed ends it, as does end of input after one character or
// more. Not a terminal: the error "inappropriate ioctl for device"; end of input
// before any character: "EOF". The caller wipes `password`.
common::Error ReadPassword(int fd, std::string& password);

}  // namespace quillmoth::app

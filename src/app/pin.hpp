#pragma once
// The pin of a PEM certificate file: SHA-256 of the first certificate's DER bytes.
#include <string>

#include "common/tls.hpp"

namespace quillmoth::app {

// Ends the process with status 1 on any failure.
common::TLSPin pemToKeyPin(const std::string& path);

}  // namespace quillmoth::app

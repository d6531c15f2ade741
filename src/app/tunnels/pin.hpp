#pragma once
// The pin of a PEM certificate file: SHA-256 of the first certificate's DER bytes.
#include <string>

#include "net/tls.hpp"

namespace quillmoth::app {

// The SHA-256 digest of the first certificate of a PEM file; errors "Could not read
// certificate: ...", "failed to parse certificate PEM" or "failed to parse
// certificate: ...".
common::Error ReadPin(const std::string& path, net::TLSPin& pin);
// The same, ending the process with status 1 on any failure.
net::TLSPin pemToKeyPin(const std::string& path);

}  // namespace quillmoth::app

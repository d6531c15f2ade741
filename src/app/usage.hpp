#pragma once
// The usage texts, printed byte for byte.
#include <string>

namespace quillmoth::app {

const std::string& MainUsage();
const std::string& TCPUsage();
const std::string& TLSUsage();

}  // namespace quillmoth::app

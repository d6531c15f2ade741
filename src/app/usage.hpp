#pragma once
// The usage texts, printed byte for byte.
#include <string>

namespace quillmoth::app {

const std::string& MainUsage();
const std::string& TCPUsage();
const std::string& TLSUsage();
// `up` is not listed in the main usage text, which stays as it is.
const std::string& UpUsage();
// `status` is not listed in the main usage text either.
const std::string& StatusUsage();
const std::string& ReloadUsage();
// `diagnose` is not listed in the main usage text either.
const std::string& DiagnoseUsage();

}  // namespace quillmoth::app

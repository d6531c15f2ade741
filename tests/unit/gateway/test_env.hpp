#pragma once
// Helpers shared by the gateway tests: environment overrides, token making and the
// process-log lines a call wrote.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quillmoth::gateway::testing {

// Sets (or, with nullopt, removes) a variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string Base64URL(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(abc[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(abc[(acc << (6 - bits)) & 63]);
  return out;
}

// An unsigned-looking token with the given claims JSON and a made-up signature.
inline std::string MakeToken(const std::string& claims) {
  return Base64URL(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64URL(claims) + ".c2lnbmF0dXJl";
}

// Runs `fn` and returns the process-log lines it wrote, without their time stamps.
template <typename Fn>
std::vector<std::string> LogLines(Fn&& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  std::string all = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);  // "YYYY/MM/DD HH:MM:SS "
  }
  return lines;
}

}  // namespace quillmoth::gateway::testing

#pragma once
// Client user authentication (RFC 4252) with the "password" method,
// without I/O: fed the server's messages, it tells what to send and when it is done.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace quillmoth::ssh::connection {

// The cause of the error of a server that refused every method we could try.
const common::Error& ErrUnableToAuthenticate();

class PasswordAuth {
 public:
  PasswordAuth(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}

  struct Step {
    std::vector<std::vector<uint8_t>> send;  // payloads to send, in order
    bool done = false;                       // authenticated
    common::Error err;                       // refused or broken: the end
  };
  // The service request that opens the exchange, and the password request behind it.
  Step Start();
  // One message of the authentication protocol (5..79).
  Step Handle(std::span<const uint8_t> payload);
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Start, WaitAccept, WaitPassword, Done, Failed };
  Step Refused(const std::vector<std::string>& remaining);
  std::vector<uint8_t> Request(std::string_view method) const;

  std::string user_, password_;
  State state_ = State::Start;
  std::vector<std::string> attempted_;
};

}  // namespace quillmoth::ssh::connection

/*
 * Runs the account commands typed by the user. login() prompts on the terminal, has the
 * process-wide gateway client authenticate, then has saveCredentials() write that client's tokens
 * to disk.
 */
#include "app/account/login.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>

#include "app/account/banner.hpp"
#include "app/account/credentials.hpp"
#include "app/account/signup.hpp"
#include "app/account/terminal.hpp"
#include "common/logger.hpp"

namespace quillmoth::app {
namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // The prompts end without a line feed, so they could stay in the buffer while input is awaited.
  std::fflush(stdout);
}

}  // namespace

void login() {
  print(Banner() + "\n");
  print("Login to QuillMoth\n");
  print("Enter username: ");
  std::string name;
  (void)ReadLine(STDIN_FILENO, name);  // an unreadable name is tried as it is
  print("Enter password: ");
  std::string password;
  if (common::Error err = ReadPassword(STDIN_FILENO, password)) {
    // A failed read may leave part of the password behind, and Fatalf would skip any later wipe.
    OPENSSL_cleanse(password.data(), password.size());
    common::Fatalf("%s", err);
  }
  common::Error err = ProcessGatewayClient().Authenticate(name, password);
  // Wiped on success and failure alike, before the result is looked at.
  OPENSSL_cleanse(password.data(), password.size());
  if (err) {
    common::Logf("Error: %s", err);
    common::Fatalf("%s", err);
  }
  saveCredentials();
}

bool RunAccountCommand(const std::string& word, const std::vector<std::string>& argv) {
  if (word == "login") {
    login();
    return true;
  }
  if (word == "logout") {
    logout();
    print("Logged out\n");
    return true;
  }
  if (word == "signup") {
    signup(argv);
    return true;
  }
  return false;
}

}  // namespace quillmoth::app

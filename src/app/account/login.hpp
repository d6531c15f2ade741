#pragma once
// The account commands: interactive sign-in, sign-out, and their dispatch.
#include <string>
#include <vector>

namespace quillmoth::app {

// Shows the banner, asks for a name and (with echo off) a password on standard input,
// signs in and saves the tokens. Ends the process with status 1 on any failure.
void login();

// Runs "login", "logout" (removes the credentials file and prints "Logged out") or
// "signup" (never returns). `argv` is the program's whole argument vector, argv[0] as
// invoked. False for any other word. The caller runs createDataDir() and
// loadCredentials() before, as for every command.
bool RunAccountCommand(const std::string& word, const std::vector<std::string>& argv);

}  // namespace quillmoth::app

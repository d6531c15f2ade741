#pragma once
// The account's tokens on disk: $HOME/.quillmoth/credentials.json, 0600 in a 0700
// directory. The process-wide gateway client carries them in memory.
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "gateway/gateway_client.hpp"

namespace quillmoth::app {

// The one gateway client of the process.
gateway::GatewayClient& ProcessGatewayClient();

// $HOME, or the error "$HOME is not defined".
common::Error HomeDir(std::string& home);

// Creates $HOME/.quillmoth (0700) when missing; ends the process without a home.
void createDataDir();
// Brings the process client's tokens up to date: reads the file (signing in when
// there is none), refreshes an expired access token, signs in again when that fails,
// and saves what changed. An unexpired token costs no request and no write.
void loadCredentials();
// Writes the client's tokens to the file; ends the process when it cannot.
void saveCredentials();
// Removes the credentials file; failures are silent.
void logout();

// {"auth_token":..,"refresh_token":..}, compact, no line feed after it.
std::string EncodeCredentials(std::string_view auth_token, std::string_view refresh_token);
// Reads both tokens; keys match exactly or regardless of letter case. A value of the
// wrong type is an error, yet the other token is still read.
common::Error DecodeCredentials(std::string_view data, std::string& auth_token, std::string& refresh_token);

}  // namespace quillmoth::app

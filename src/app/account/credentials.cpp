/*
 * Keeps the account's two tokens in step between a JSON file under the home directory and the
 * single process-wide gateway client. loadCredentials() drives the flow: it opens the file or
 * calls login(), decodes the tokens into the client, and renews them when the access token has
 * expired. saveCredentials() goes the other way, reading the tokens from the client, so they must
 * be in place there before it is called. Buffers that held file contents are zeroed after use.
 */
#include "app/account/credentials.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/account/login.hpp"
#include "common/json_writer.hpp"
#include "common/logger.hpp"
#include "common/error_text.hpp"
#include "common/private_file.hpp"
#include "gateway/identity_provider.hpp"
#include "gateway/json_decode.hpp"

namespace quillmoth::app {
namespace {

constexpr size_t kMaxFile = 1u << 20;

// OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is about to
// be freed. The length stays the same; only the bytes are zeroed.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

std::string home_or_die() {
  std::string home;
  if (common::Error err = HomeDir(home)) {
    common::Logf("Could not get user home directory");
    common::Fatalf("%s", err);
  }
  return home;
}

std::string credentials_path(const std::string& home) { return home + "/.quillmoth/credentials.json"; }

// The whole file, or the read error's text.
common::Error read_all(int fd, std::string& out) {
  char buf[4096];
  // The limit is tested before each read, so short reads can carry the result up to 4095 bytes
  // past kMaxFile. Reaching it ends the loop without an error.
  while (out.size() < kMaxFile) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because the cleanse call may change errno before the text is built.
      int e = errno;
      OPENSSL_cleanse(buf, sizeof buf);
      return common::Error::New("read: " + common::ErrnoText(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return {};
}

}  // namespace

gateway::GatewayClient& ProcessGatewayClient() {
  // Built on the first call and shared by reference, so tokens set during login() are the ones
  // saveCredentials() writes.
  static gateway::GatewayClient client = gateway::NewGatewayClient();
  return client;
}

common::Error HomeDir(std::string& home) {
  const char* h = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise the paths would start at the filesystem root.
  if (h == nullptr || *h == '\0') return common::Error::New("$HOME is not defined");
  home = h;
  return {};
}

void createDataDir() {
  std::string dir = home_or_die() + "/.quillmoth";
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) (void)::mkdir(dir.c_str(), 0700);
}

std::string EncodeCredentials(std::string_view auth_token, std::string_view refresh_token) {
  common::JSONWriter w;
  w.BeginObject().Key("auth_token").String(auth_token).Key("refresh_token").String(refresh_token).EndObject();
  return w.str();
}

common::Error DecodeCredentials(std::string_view data, std::string& auth_token, std::string& refresh_token) {
  const gateway::JSONField fields[] = {{"auth_token", &auth_token}, {"refresh_token", &refresh_token}};
  return gateway::DecodeJSONObject(data, "credentials", fields);
}

void saveCredentials() {
  std::string path = credentials_path(home_or_die());
  const auto& client = ProcessGatewayClient();
  std::string data = EncodeCredentials(client.AuthToken, client.RefreshToken);
  common::Error err = common::WritePrivateFile(path, data);
  // Wiped before the error check, because Fatalf does not come back.
  wipe(data);
  if (err) {
    common::Logf("Could not create credentials file");
    common::Fatalf("%s", err);
  }
}

void logout() {
  std::string home;
  // Without a home there is no file to remove, so this returns quietly instead of ending the
  // process. The tokens held by the client in memory are left alone.
  if (HomeDir(home)) return;
  (void)::unlink(credentials_path(home).c_str());
}

void loadCredentials() {
  std::string path = credentials_path(home_or_die());
  auto& client = ProcessGatewayClient();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // login() ends the process on failure, so coming back means it has already saved the new tokens.
  // The check below then returns early.
  if (fd < 0) login();
  if (!client.AuthToken.empty()) {
    if (fd >= 0) ::close(fd);
    return;
  }

  std::string data, auth, refresh;
  // A negative fd gets here only if the client still has no access token after login(); it then
  // takes the same path as an unreadable file.
  common::Error err = fd >= 0 ? read_all(fd, data) : common::Error::New("invalid argument");
  if (fd >= 0) ::close(fd);
  if (!err) err = DecodeCredentials(data, auth, refresh);
  wipe(data);
  // Not fatal: whatever was decoded, possibly two empty strings, still goes to the client, and the
  // expiry check decides what happens next.
  if (err) common::Logf("Could not decode credentials. Logout and log back in.");
  client.AuthToken = std::move(auth);
  client.RefreshToken = std::move(refresh);

  if (client.AuthTokenExpired()) {
    if (common::Error rerr = client.Refresh()) {
      // Only a refusal means the tokens are gone; an unreachable or failing provider
      // says nothing about them, so the file stays as it is for the next start.
      if (!rerr.is(gateway::ErrProviderRefused())) {
        common::Fatalf("Could not renew the sign-in, the identity provider is not available: %s", rerr);
      }
      common::Logf("All access tokens have expired. Please login again.");
      logout();
      login();
    }
    saveCredentials();
  }
}

}  // namespace quillmoth::app

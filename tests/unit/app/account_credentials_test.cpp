/*
 * Checks how the sign-in tokens are encoded, stored and loaded when the program starts. The
 * fixture gives each test a temporary HOME and clears the process-wide gateway client, through
 * which saveCredentials and loadCredentials pass the tokens. Requests to the identity provider go
 * to a canned server, selected by an environment variable for the length of a scope. Paths that
 * end the process run in EXPECT_EXIT children: what they change in memory is lost, but what they
 * do to the files is visible to the parent.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "app/account/credentials.hpp"
#include "unit/gateway/canned_server.hpp"
#include "unit/gateway/test_env.hpp"

namespace quillmoth::app {
namespace {

using gateway::testing::Answer;
using gateway::testing::CannedServer;
using gateway::testing::MakeToken;
using gateway::testing::ScopedEnv;

// Member order and the absence of blanks are fixed here, because later tests compare whole file
// contents with this encoding.
TEST(Credentials, EncodeBytes) {
  EXPECT_EQ(EncodeCredentials("a.b.c", "r"), R"({"auth_token":"a.b.c","refresh_token":"r"})");
  EXPECT_EQ(EncodeCredentials("", ""), R"({"auth_token":"","refresh_token":""})");
}

// An error does not mean that both outputs are empty: with the number 5 as auth_token and "R" as
// refresh_token, decoding reports an error and still delivers "R".
TEST(Credentials, DecodeTable) {
  struct Case {
    const char* name;
    std::string data;
    std::string auth, refresh;
    bool error;
  };
  const Case cases[] = {
      {"exact keys", R"({"auth_token":"A","refresh_token":"R"})", "A", "R", false},
      {"any letter case, others ignored", R"({"Auth_Token":"A","REFRESH_TOKEN":"R","x":1})", "A", "R", false},
      {"one value of the wrong type", R"({"auth_token":5,"refresh_token":"R"})", "", "R", true},
      {"not JSON", "garbage", "", "", true},
      {"empty file", "", "", "", true},
      {"an array", "[]", "", "", true},
  };
  for (const auto& c : cases) {
    std::string auth, refresh;
    common::Error err = DecodeCredentials(c.data, auth, refresh);
    EXPECT_EQ(static_cast<bool>(err), c.error) << c.name;
    EXPECT_EQ(auth, c.auth) << c.name;
    EXPECT_EQ(refresh, c.refresh) << c.name;
  }
}

// A home directory of its own for each test, and a process client reset to empty.
class CredentialStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qm-account-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    env_.emplace("HOME", home_);
    // The client belongs to the whole process, so tokens left by an earlier test would otherwise
    // show up in this one.
    client().AuthToken.clear();
    client().RefreshToken.clear();
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  static gateway::GatewayClient& client() { return ProcessGatewayClient(); }
  std::string dir() const { return home_ + "/.quillmoth"; }
  std::string file() const { return dir() + "/credentials.json"; }
  std::string read_file() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write_file(const std::string& data) const { std::ofstream(file(), std::ios::binary) << data; }
  mode_t mode(const std::string& path) const {
    // Zeroed first, so that a failed stat gives mode 0 and the comparison with 0700 or 0600 fails
    // instead of reading garbage.
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }

  std::string home_;
  std::optional<ScopedEnv> env_;
};

TEST_F(CredentialStore, SaveCreatesPrivateFilesAndReplacesContent) {
  // Has to come before a save: saveCredentials does not make the directory and ends the process
  // when it is missing.
  createDataDir();
  EXPECT_EQ(mode(dir()), 0700u);
  client().AuthToken = "A1";
  client().RefreshToken = "R1";
  saveCredentials();
  EXPECT_EQ(mode(file()), 0600u);
  EXPECT_EQ(read_file(), R"({"auth_token":"A1","refresh_token":"R1"})");

  // An existing file's mode can only narrow (a group-readable one becomes 0600, a
  // narrower one stays), and it loses all of its old content.
  write_file(std::string(300, 'x'));
  ::chmod(file().c_str(), 0640);
  // The 300 bytes written above are longer than the JSON, so a save that overwrote them in place
  // without truncating would leave x characters at the end.
  saveCredentials();
  EXPECT_EQ(mode(file()), 0600u);
  ::chmod(file().c_str(), 0400);
  // The file is read-only at this point and the save still works, because a rename needs write
  // permission on the directory and not on the file it replaces.
  saveCredentials();
  EXPECT_EQ(mode(file()), 0400u);
  EXPECT_EQ(read_file(), R"({"auth_token":"A1","refresh_token":"R1"})");

  logout();
  EXPECT_FALSE(std::filesystem::exists(file()));
  logout();  // nothing to remove: silent
}

TEST_F(CredentialStore, UnexpiredTokenNeedsNoRequestAndNoWrite) {
  createDataDir();
  // Any request would get a 500 and also be recorded, so the empty request list below shows that
  // the token was accepted on its expiry time alone.
  CannedServer idp(Answer("HTTP/1.1 500 Internal Server Error", "{}"));
  ScopedEnv endpoint("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER", idp.URL());
  const std::string token = MakeToken(R"({"exp":)" + std::to_string(std::time(nullptr) + 3600) + "}");
  // Members in the opposite order to what a save writes: any rewrite would show.
  const std::string content = R"({"refresh_token":"R1","auth_token":")" + token + "\"}";
  write_file(content);
  loadCredentials();
  EXPECT_EQ(client().AuthToken, token);
  EXPECT_EQ(client().RefreshToken, "R1");
  EXPECT_TRUE(idp.Requests().empty());
  EXPECT_EQ(read_file(), content);
}

TEST_F(CredentialStore, ExpiredTokenIsRefreshedAndSaved) {
  createDataDir();
  const std::string fresh = MakeToken(R"({"exp":)" + std::to_string(std::time(nullptr) + 3600) + "}");
  // The answer holds a new access token but no refresh token, so the save has to carry the old R1
  // over, as the last check expects.
  CannedServer idp(Answer("HTTP/1.1 200 OK", R"({"AuthenticationResult":{"AccessToken":")" + fresh + R"("}})"));
  ScopedEnv endpoint("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER", idp.URL());
  const std::string stale = MakeToken(R"({"exp":)" + std::to_string(std::time(nullptr) - 10) + "}");
  write_file(EncodeCredentials(stale, "R1"));
  loadCredentials();
  // Fatal on failure, because the next line indexes the first request.
  ASSERT_EQ(idp.Requests().size(), 1u);
  EXPECT_NE(idp.Requests()[0].body.find(R"("REFRESH_TOKEN":"R1")"), std::string::npos);
  EXPECT_EQ(read_file(), EncodeCredentials(fresh, "R1"));
}

TEST_F(CredentialStore, GarbageFileAndFailedRefreshFallBackToSignIn) {
  // A forked child shares this home directory, so its removal shows here.
  GTEST_FLAG_SET(death_test_style, "fast");
  createDataDir();
  write_file("not json at all");
  EXPECT_EXIT(
      {
        // The sign-in that follows reads a terminal; /dev/null is none.
        CannedServer idp(Answer("HTTP/1.1 400 Bad Request", R"({"__type":"NotAuthorizedException","message":"no"})"));
        ScopedEnv endpoint("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER", idp.URL());
        if (std::freopen("/dev/null", "r", stdin) == nullptr) std::_Exit(2);
        loadCredentials();
      },
      ::testing::ExitedWithCode(1),
      "Could not decode credentials. Logout and log back in.\n.*All access tokens have expired. Please login "
      "again.\n.*inappropriate ioctl for device");
  EXPECT_FALSE(std::filesystem::exists(file()));  // signed out before signing in again
}

// Only a refusal signs the user out: a provider that cannot be reached or fails
// leaves the stored tokens as they were, and the start ends with a clear error.
TEST_F(CredentialStore, UnavailableProviderKeepsTheFile) {
  // The threadsafe style would start the test again in the child, and SetUp would give it another
  // home directory; the file checked in the parent would then not be the one the child worked on.
  GTEST_FLAG_SET(death_test_style, "fast");
  createDataDir();
  const std::string stale = MakeToken(R"({"exp":)" + std::to_string(std::time(nullptr) - 10) + "}");
  const std::string content = EncodeCredentials(stale, "R1");
  std::string closed_url;
  {
    // The server lives only inside this block, which leaves an address where connections are
    // refused for the second case.
    CannedServer gone(Answer("HTTP/1.1 200 OK", "{}"));
    closed_url = gone.URL();
  }
  const struct {
    const char* name;
    const char* status;  // nullptr: nobody listens
  } cases[] = {{"503 answer", "HTTP/1.1 503 Service Unavailable"}, {"connection refused", nullptr}};
  for (const auto& c : cases) {
    // Written again for each case, so a file damaged in one case cannot affect the next.
    write_file(content);
    EXPECT_EXIT(
        {
          std::optional<CannedServer> idp;
          if (c.status) idp.emplace(Answer(c.status, R"({"__type":"InternalErrorException","message":"down"})"));
          ScopedEnv endpoint("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER", idp ? idp->URL() : closed_url);
          loadCredentials();
        },
        ::testing::ExitedWithCode(1), "Could not renew the sign-in, the identity provider is not available: ")
        << c.name;
    // Runs in the parent after the child has exited, so it sees the file exactly as the failed
    // start left it.
    EXPECT_EQ(read_file(), content) << c.name;
  }
}

// The file is replaced through a rename: a symbolic link there is replaced, never
// written through.
TEST_F(CredentialStore, SymlinkIsReplacedNotFollowed) {
  createDataDir();
  const std::string elsewhere = home_ + "/elsewhere";
  std::ofstream(elsewhere) << "untouched";
  // The link sits at the path of the credentials file. A save that simply opened that path for
  // writing would follow it and overwrite the text in elsewhere.
  ASSERT_EQ(::symlink(elsewhere.c_str(), file().c_str()), 0);
  client().AuthToken = "A1";
  client().RefreshToken = "R1";
  saveCredentials();
  EXPECT_FALSE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(mode(file()), 0600u);
  EXPECT_EQ(read_file(), R"({"auth_token":"A1","refresh_token":"R1"})");
  std::ifstream in(elsewhere);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");
  EXPECT_EQ(std::filesystem::directory_iterator(dir())->path().filename(), "credentials.json");  // no temporary left
}

TEST_F(CredentialStore, NoHomeEndsTheProcess) {
  ScopedEnv no_home("HOME", std::nullopt);
  // The expected text is a regular expression, so the dollar sign is escaped; bare, it would match
  // an end and not the character.
  EXPECT_EXIT(createDataDir(), ::testing::ExitedWithCode(1),
              "Could not get user home directory\n.*\\$HOME is not defined");
  EXPECT_EXIT(saveCredentials(), ::testing::ExitedWithCode(1),
              "Could not get user home directory\n.*\\$HOME is not defined");
}

TEST_F(CredentialStore, UnwritableFileEndsTheProcess) {
  // No data directory: the file cannot be created.
  EXPECT_EXIT(saveCredentials(), ::testing::ExitedWithCode(1),
              "Could not create credentials file\n.*open .*/credentials.json: no such file or directory");
}

}  // namespace
}  // namespace quillmoth::app

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/operate/status_client.hpp"

namespace quillmoth::app {
namespace {

TEST(TerminalSafe, EscapesWhatSteersATerminal) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"web up 127.0.0.1:80", "web up 127.0.0.1:80"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x90\x9b", "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x90\x9b"},  // UTF-8 stays
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},                                  // CSI, OSC, BEL
      {"a\rb\nc\td\x7f", "a\\x0db\\x0ac\\x09d\\x7f"},
      {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},                                  // C1 CSI as UTF-8
      {"\x9b" "31m", "\\x9b31m"},                                           // a lone 8-bit CSI
      {"\xc0\x9b", "\\xc0\\x9b"},                                           // overlong
      {"\xe2\x86", "\\xe2\\x86"},                                           // cut short
      {std::string("a\0b", 3), "a\\x00b"},
      // Direction controls would show "/invoice_\u202efdp.exe" as ".../invoice_exe.pdf".
      {"/invoice_\xe2\x80\xae" "fdp.exe", "/invoice_\\u202efdp.exe"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xe2\x81\xa6x\xe2\x81\xa7y\xe2\x81\xa8z\xe2\x81\xa9", "\\u2066x\\u2067y\\u2068z\\u2069"},
      {"\xe2\x80\xa9\xe2\x81\xa5\xe2\x80\x8f", "\xe2\x80\xa9\xe2\x81\xa5\xe2\x80\x8f"},  // neighbours stay
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalSafe(c.in), c.out) << c.out;
}

TEST(IsLoopbackHTTPAddress, OnlyThisMachinesLoopbackOverHTTP) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:4040/#token=ab12", true},
      {"http://[::1]:4040/", true},
      {"http://localhost:4040/", true},
      {"http://localhost/", true},
      {"https://127.0.0.1:4040/", false},
      {"file:///etc/passwd", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://localhost@evil.example/", false},
      {"http://localhost:4040@evil.example/", false},
      {"http://evil.example/#http://127.0.0.1/", false},
      {"http://10.0.0.1:4040/", false},
      {"http://127.0.0.1:4040", false},                       // no path: the host may go on
      {"http://127.0.0.1:4040/\"><script>", false},           // nothing to break out of a page with
      {"http://127.0.0.1:4040/ --flag", false},
      {"http://127.0.0.1:123456/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHTTPAddress(c.url), c.ok) << c.url;
}

// The folder check, on folders made here: ours and private, writable by others, a link.
TEST(CheckControlDir, RefusesFoldersOthersCanChange) {
  char tmpl[] = "/tmp/qm-status-client-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string dir = root + "/quillmoth";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  EXPECT_FALSE(CheckControlDir(dir));

  ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
  EXPECT_NE(CheckControlDir(dir).text().find("others may write"), std::string::npos);
  ASSERT_EQ(::chmod(dir.c_str(), 0703), 0);
  EXPECT_TRUE(CheckControlDir(dir));
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

  const std::string link = root + "/link";
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  EXPECT_NE(CheckControlDir(link).text().find("not a folder"), std::string::npos);

  // A socket path in such a folder is not even connected to.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto [answer, err] = AskControlSocket(dir + "/1.sock", "GET", "/api/status");
  EXPECT_NE(err.text().find("others may write"), std::string::npos);

  ::unlink(link.c_str());
  ::rmdir(dir.c_str());
  ::rmdir(root.c_str());
}

}  // namespace
}  // namespace quillmoth::app

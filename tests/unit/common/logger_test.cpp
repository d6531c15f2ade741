// The prefixed logger: line shape, switch sharing between forks, error texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "common/logger.hpp"

using namespace quillmoth::common;

namespace {

// Captures what is written on standard error while alive.
class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    char tmpl[] = "/tmp/qmlogXXXXXX";
    fd_ = mkstemp(tmpl);
    unlink(tmpl);
    dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    std::string out;
    lseek(fd_, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  int saved_ = -1;
  int fd_ = -1;
};

}  // namespace

TEST(Logger, LineShapeAndPrefixIsNotAFormat) {
  Logger root = Logger::NewLogger("client");
  root.SetInfo(true);
  Logger conn = root.Fork("tun").Fork("conn#%d", 3);
  Logger odd = root.Fork("%s", "%s%d");
  StderrCapture cap;
  conn.Infof("Open %s", "[1/3]");
  conn.Infof("Connecting to %s%s\n", "wss://x:443", "");
  odd.Infof("100%% sure");
  std::string out = cap.text();
  std::regex want(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} client: tun: conn#3: Open \\[1/3\\]\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} client: tun: conn#3: Connecting to wss://x:443\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} client: %s%d: 100% sure\n");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST(Logger, ForksFollowTheRootSwitches) {
  Logger root = Logger::NewLogger("r");
  Logger f = root.Fork("f");
  Logger g = f.Fork("g");
  EXPECT_FALSE(g.IsDebug());
  root.SetDebug(true);
  EXPECT_TRUE(f.IsDebug());
  EXPECT_TRUE(g.IsDebug());
  root.SetDebug(false);
  EXPECT_FALSE(g.IsDebug());

  // A fork made while a switch was on keeps its own copy of it.
  root.SetInfo(true);
  Logger h = root.Fork("h");
  root.SetInfo(false);
  EXPECT_TRUE(h.IsInfo());
  EXPECT_FALSE(root.IsInfo());
}

TEST(Logger, ErrorfPrefixesAndWraps) {
  Logger l = Logger::NewLogger("client").Fork("tun");
  Error cause = Error::New("EOF");
  Error e = l.Errorf("read error: %w", cause);
  EXPECT_EQ(e.text(), "client: tun: read error: EOF");
  EXPECT_TRUE(e.is(cause));
  EXPECT_TRUE(e.ends_with_eof());
  EXPECT_EQ(l.Errorf("Invalid certificate for pinned host").text(), "client: tun: Invalid certificate for pinned host");
}

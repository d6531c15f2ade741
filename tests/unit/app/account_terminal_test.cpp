#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "app/account/terminal.hpp"

namespace quillmoth::app {
namespace {

// A pseudo-terminal pair; the test types on the master side.
struct Pty {
  int master = -1, slave = -1;
  Pty() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  void type(const std::string& s) const { ASSERT_EQ(::write(master, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // What the terminal showed (echo), without waiting for more.
  std::string shown() const {
    std::string out;
    char buf[256];
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 50) > 0) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  bool echo() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  }
};

TEST(ReadPassword, TypedLines) {
  struct Case {
    const char* name;
    std::string typed;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "s3cret\n", "s3cret"},
      {"backspace removes a character", "pa\bw0rd\n", "pw0rd"},
      {"backspace at the start is harmless", "\b\bab\n", "ab"},
      {"carriage return ends the line", "abc\rdef\n", "abc"},
      {"blanks stay", " a b \n", " a b "},
      {"end of input after characters", "abc\x04\x04", "abc"},
  };
  for (const auto& c : cases) {
    Pty pty;
    ASSERT_TRUE(pty.echo());
    std::string got;
    common::Error err;
    std::thread reader([&] { err = ReadPassword(pty.slave, got); });
    // Type only once echo is off, as a person at the prompt would.
    for (int i = 0; i < 500 && pty.echo(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(pty.echo()) << c.name;
    pty.type(c.typed);
    reader.join();
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(pty.echo()) << c.name;  // settings are back
    std::string shown = pty.shown();
    EXPECT_EQ(shown.find(c.want.empty() ? "\x01" : c.want), std::string::npos) << c.name << ": echoed " << shown;
  }
}

TEST(ReadPassword, Failures) {
  {
    Pty pty;
    pty.type("\x04");  // end of input at once
    std::string got;
    EXPECT_EQ(ReadPassword(pty.slave, got).text(), "EOF");
    EXPECT_TRUE(pty.echo());
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "pw\n", 3), 3);
  std::string got;
  EXPECT_EQ(ReadPassword(fds[0], got).text(), "inappropriate ioctl for device");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ReadPassword, InterruptRestoresEcho) {
  // A forked child shares this terminal, so its settings are visible here afterwards.
  GTEST_FLAG_SET(death_test_style, "fast");
  Pty pty;
  EXPECT_EXIT(
      {
        // The interrupt comes once echo is off, i.e. while the password is being read.
        std::thread([&pty] {
          for (int i = 0; i < 3000 && pty.echo(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          ::kill(::getpid(), SIGINT);
        }).detach();
        std::string got;
        (void)ReadPassword(pty.slave, got);  // waits for a line that never comes
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
  EXPECT_TRUE(pty.echo());
}

TEST(ReadLine, LineFeedEndsTheName) {
  struct Case {
    std::string input, want;
  };
  const Case cases[] = {
      {"alice\npassword\n", "alice"},
      {" al ice\r\n", " al ice\r"},
      {"bob", "bob"},
      {"", ""},
      {std::string(5000, 'n') + "\n", std::string(5000, 'n')},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      EXPECT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
      ::close(fds[1]);
    });
    std::string got;
    EXPECT_FALSE(ReadLine(fds[0], got));
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace quillmoth::app

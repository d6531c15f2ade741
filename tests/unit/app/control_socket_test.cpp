// The clean-up of the control sockets' folder: only a socket of this user's that
// nobody answers is stale; nothing else named *.sock is ever removed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/operate/control_socket.hpp"

using namespace quillmoth::app;
namespace fs = std::filesystem;

namespace {

// A socket bound at `path`; listening, or closed again (a stale file nobody answers).
int bound_socket(const fs::path& path, bool listening) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << path;
  if (listening) {
    EXPECT_EQ(::listen(fd, 1), 0);
    return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace

TEST(ControlSocket, CleanUpRemovesOnlyStaleSocketsOfThisUser) {
  char tmpl[] = "/tmp/qm-sockets-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directory(elsewhere);

  std::ofstream(dir / "1.sock") << "a regular file\n";
  ASSERT_EQ(::mkfifo((dir / "2.sock").c_str(), 0600), 0);
  bound_socket(elsewhere / "stale", false);
  fs::create_symlink(elsewhere / "stale", dir / "3.sock");  // a link to a stale socket
  bound_socket(dir / "4.sock", false);                       // ours, stale: removed
  const int live = bound_socket(dir / "5.sock", true);
  bool foreign = false;
  if (::geteuid() == 0) {  // a stale socket of another user's
    bound_socket(dir / "6.sock", false);
    foreign = ::lchown((dir / "6.sock").c_str(), 4242, 4242) == 0;
  }

  EXPECT_EQ(LiveControlSockets(dir.string()), std::vector<std::string>{(dir / "5.sock").string()});
  for (const char* kept : {"1.sock", "2.sock", "3.sock", "elsewhere/stale", "5.sock"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / kept))) << kept;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "4.sock")));
  if (foreign) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "6.sock")));
  }
  ::close(live);
  fs::remove_all(dir);
}

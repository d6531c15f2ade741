// WritePrivateFile over what a home folder may hold: files of wide and narrow modes, a
// symbolic link, a folder that is missing or read-only, and a disk that fails the
// flush (through an fsync of this test's own that the library's call reaches first).
#include "common/private_file.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {
// 0: every fsync goes through; n: the n-th one from now fails with EIO.
int fail_fsync_at = 0;
}  // namespace

extern "C" int fsync(int fd) {
  if (fail_fsync_at > 0 && --fail_fsync_at == 0) {
    errno = EIO;
    return -1;
  }
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

namespace quillmoth::common {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path dir;
  Folder() {
    char tmpl[] = "/tmp/private-file-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Folder() {
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir);
  }
  std::string path(const char* name) const { return (dir / name).string(); }
  // Names other than the given ones: a temporary file left behind.
  std::vector<std::string> others(std::initializer_list<std::string> known) const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (std::find(known.begin(), known.end(), name) == known.end()) v.push_back(name);
    }
    return v;
  }
};

std::string read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
void write(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}
mode_t mode_of(const std::string& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st.st_mode;
}

TEST(WritePrivateFile, ModesLinksAndFolders) {
  const struct Case {
    const char* name;
    std::function<std::string(Folder&)> setup;  // the path to write
    std::string error;                           // the text after the path; empty: success
    mode_t mode;                                 // the resulting file's mode
  } cases[] = {
      {"a new file", [](Folder& f) { return f.path("key"); }, "", 0600},
      {"an existing 0644 file narrows to 0600",
       [](Folder& f) {
         write(f.path("key"), "old", 0644);
         return f.path("key");
       },
       "", 0600},
      {"set-id bits go", [](Folder& f) {
         write(f.path("key"), "old", 06755);
         return f.path("key");
       },
       "", 0600},
      {"an existing 0400 file stays 0400",
       [](Folder& f) {
         write(f.path("key"), "old", 0400);
         return f.path("key");
       },
       "", 0400},
      {"an existing 0600 file", [](Folder& f) {
         write(f.path("key"), "old", 0600);
         return f.path("key");
       },
       "", 0600},
      {"a symbolic link is replaced, its target untouched",
       [](Folder& f) {
         write(f.path("target"), "target", 0644);
         fs::create_symlink(f.path("target"), f.path("key"));
         return f.path("key");
       },
       "", 0600},
      {"a missing folder", [](Folder& f) { return f.path("missing/key"); }, ": no such file or directory", 0},
      {"a read-only folder",
       [](Folder& f) {
         fs::create_directory(f.path("ro"));
         fs::permissions(f.path("ro"), fs::perms::owner_read | fs::perms::owner_exec);
         return f.path("ro/key");
       },
       ": permission denied", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (::geteuid() == 0 && std::string(c.name) == "a read-only folder") continue;  // root writes anyway
    Folder f;
    const std::string path = c.setup(f);
    Error err = WritePrivateFile(path, "secret");
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(read(path), "secret");
      EXPECT_TRUE(S_ISREG(mode_of(path)));
      EXPECT_EQ(mode_of(path) & 07777, c.mode);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(std::string(err.text()), "open " + path + c.error);
    }
    if (fs::exists(f.path("target"))) {
      EXPECT_EQ(read(f.path("target")), "target");
    }
    EXPECT_EQ(f.others({"key", "target", "missing", "ro"}), std::vector<std::string>{});
  }
}

TEST(WritePrivateFile, AFailedFlushIsReported) {
  // The file's flush fails: the old file stays as it was. The folder's flush (after the
  // rename) fails: the new file is in place, but the write is not durable and says so.
  for (int which : {1, 2}) {
    SCOPED_TRACE(which == 1 ? "the file's fsync" : "the folder's fsync");
    Folder f;
    write(f.path("key"), "old", 0600);
    fail_fsync_at = which;
    Error err = WritePrivateFile(f.path("key"), "new");
    fail_fsync_at = 0;
    ASSERT_TRUE(err);
    EXPECT_EQ(std::string(err.text()), "write " + f.path("key") + ": input/output error");
    EXPECT_EQ(read(f.path("key")), which == 1 ? "old" : "new");
    EXPECT_EQ(f.others({"key"}), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quillmoth::common

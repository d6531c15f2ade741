/*
 * Replaces a file atomically: the data goes into a uniquely named temporary in the same folder, is
 * flushed, and is then renamed over the target. Flushing before the rename keeps a crash from
 * leaving the new name on incomplete data. Until the rename succeeds, each failure removes the
 * temporary; afterwards the new file is in place and a failed folder flush is only reported.
 */
#include "common/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/error_text.hpp"

namespace quillmoth::common {
namespace {

Error fail(const char* op, const std::string& path, int e) {
  return Error::FromCode(std::error_code(e, std::generic_category()), std::string(op) + " " + path + ": " + ErrnoText(e));
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so one is supplied for the caller to report.
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Error WritePrivateFile(const std::string& path, std::string_view data) {
  const size_t slash = path.rfind('/');
  // "key.pem" gives ".", "/key.pem" gives "/", and "/etc/x/key.pem" gives "/etc/x".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary must share the target's folder, because rename cannot cross file systems.
  std::string tmp = dir + "/." + base + ".tmp-XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail("open", path, errno);
  tmp.assign(name.data());
  struct stat old{};
  // lstat looks at a link itself, so a symbolic link never lends its mode. An old mode of 0440
  // narrows the new file to 0400; 0644 already has both owner bits and leaves 0600.
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) && (old.st_mode & 0600) != 0600) {
    // A file being replaced keeps its permissions only as far as they are narrower
    // than 0600: never wider, never set-id bits.
    if (::fchmod(fd, old.st_mode & 0600) != 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("write", path, e);
    }
  }
  if (!write_all(fd, data) || ::fsync(fd) != 0) {
    // Saved first, since close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("write", path, e);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("write", path, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("write", path, e);
  }
  // The rename itself must survive a crash.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail("write", path, errno);
  if (::fsync(dfd) != 0) {
    int e = errno;
    ::close(dfd);
    return fail("write", path, e);
  }
  ::close(dfd);
  return {};
}

}  // namespace quillmoth::common

#include "common/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/format.hpp"
#include "common/error_text.hpp"

namespace quillmoth::common {
namespace {

Error system_error(const std::string& path, int e) {
  return Error::FromCode(std::error_code(e, std::generic_category()), path + ": " + ErrnoText(e));
}

std::string size_text(size_t n) {
  return n % (size_t{1} << 20) == 0 ? Sprintf("%d MiB", n >> 20) : Sprintf("%d bytes", n);
}

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  return "not a file";
}

// Refuses what is not a regular file, or one larger than `max_size`.
Error check_kind(const std::string& path, const struct stat& st, size_t max_size) {
  if (!S_ISREG(st.st_mode)) return Error::New(path + ": not a regular file (" + kind_of(st.st_mode) + ")");
  if (static_cast<uint64_t>(st.st_size) > max_size) return Error::New(path + ": larger than " + size_text(max_size));
  return {};
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Error ReadSmallFile(const std::string& path, std::string& out, size_t max_size) {
  out.clear();
  // Looked at before opening: opening some devices does something of its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return system_error(path, errno);
  if (Error e = check_kind(path, st, max_size)) return e;
  // Without blocking (a FIFO swapped in since the look above opens at once), then
  // looked at again through the descriptor, which is what is read.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return system_error(path, errno);
  if (::fstat(f.fd, &st) != 0) return system_error(path, errno);
  if (Error e = check_kind(path, st, max_size)) return e;
  // The file may grow while it is read: one byte more than allowed tells.
  std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      if (have > max_size) return Error::New(path + ": larger than " + size_text(max_size));
      data.resize(std::min(data.size() * 2, max_size + 1));
    }
    const ssize_t n = ::read(f.fd, data.data() + have, data.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(path, errno);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  data.resize(have);
  out = std::move(data);
  return {};
}

}  // namespace quillmoth::common

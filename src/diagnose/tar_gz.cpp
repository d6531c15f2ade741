#include "diagnose/tar_gz.hpp"

#include <zlib.h>

#include <cstring>

namespace quillmoth::diagnose {
namespace {

constexpr size_t kBlock = 512;

// An octal field of `width` bytes: width - 1 digits, then NUL (the caller keeps the
// value within them: files here are small).
void octal(char* field, size_t width, uint64_t value) {
  for (size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = '\0';
}

}  // namespace

common::Error TarWriter::Add(std::string_view name, std::string_view content) {
  if (content.size() >= (uint64_t{1} << 33)) return common::Error::New("tar: file too large: " + std::string(name));
  if (name.empty() || name.size() > 100 || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return common::Error::New("tar: bad file name: " + std::string(name));
  }
  char h[kBlock];
  std::memset(h, 0, sizeof h);
  std::memcpy(h, name.data(), name.size());
  octal(h + 100, 8, 0600);
  octal(h + 108, 8, 0);
  octal(h + 116, 8, 0);
  octal(h + 124, 12, content.size());
  octal(h + 136, 12, static_cast<uint64_t>(mtime_ < 0 ? 0 : mtime_));
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);  // with its NUL
  std::memcpy(h + 263, "00", 2);
  // The checksum counts its own field as eight blanks.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  octal(h + 148, 7, sum);
  h[155] = ' ';
  tar_.append(h, sizeof h);
  tar_.append(content);
  tar_.append((kBlock - content.size() % kBlock) % kBlock, '\0');
  return {};
}

common::Result<std::string> TarWriter::Finish() {
  tar_.append(2 * kBlock, '\0');
  z_stream z{};
  // 15 bits of window, +16: a gzip wrapper rather than zlib's.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {{}, common::Error::New("gzip: cannot start")};
  }
  std::string out(deflateBound(&z, tar_.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(tar_.data());
  z.avail_in = static_cast<uInt>(tar_.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return {{}, common::Error::New("gzip: cannot compress")};
  return {std::move(out), {}};
}

}  // namespace quillmoth::diagnose

/*
 * Appends SSH wire types to one growing buffer; each method returns the writer so that calls can
 * be chained in field order.
 */
#include "ssh/wire/writer.hpp"

#include "ssh/wire/big_endian.hpp"

namespace quillmoth::ssh::wire {

Writer& Writer::uint32(uint32_t v) {
  uint8_t b[4];
  PutU32(b, v);
  buf_.insert(buf_.end(), b, b + 4);
  return *this;
}

Writer& Writer::uint64(uint64_t v) {
  uint32(static_cast<uint32_t>(v >> 32));
  return uint32(static_cast<uint32_t>(v));
}

Writer& Writer::string(std::span<const uint8_t> s) {
  uint32(static_cast<uint32_t>(s.size()));
  return raw(s);
}

Writer& Writer::name_list(const std::vector<std::string>& names) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) joined += ',';
    joined += names[i];
  }
  return string(joined);
}

// Leading zeros are dropped, and one is put back when the top bit is set, since the number would
// otherwise read as negative. 00 00 80 becomes length 2 and 00 80; zero becomes length 0 with no
// bytes.
Writer& Writer::mpint_unsigned(std::span<const uint8_t> m) {
  size_t i = 0;
  while (i < m.size() && m[i] == 0) ++i;
  m = m.subspan(i);
  const bool pad = !m.empty() && (m[0] & 0x80);
  uint32(static_cast<uint32_t>(m.size() + (pad ? 1 : 0)));
  if (pad) buf_.push_back(0);
  return raw(m);
}

Writer& Writer::raw(std::span<const uint8_t> s) {
  buf_.insert(buf_.end(), s.begin(), s.end());
  return *this;
}

}  // namespace quillmoth::ssh::wire

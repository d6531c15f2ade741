/*
 * Inflates stored gzip or deflate bodies for display, within an output limit, and finds headers by
 * name. DecodeForDisplay picks the zlib framing from the content coding and leaves the work to
 * inflate_with, which returns whatever text came out even when the data is cut short or damaged.
 */
#include "inspect/body_decode.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>

namespace quillmoth::inspect {
namespace {

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // may hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool same_text(std::string_view a, std::string_view b) { return lower_trimmed(a) == lower_trimmed(b); }

// Inflates with zlib's `window_bits` (gzip, zlib or raw deflate framing).
DecodedBody inflate_with(std::string_view in, int window_bits, size_t limit) {
  DecodedBody out;
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) {
    out.error = "inflate: cannot start";
    return out;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  while (out.text.size() < limit) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    // The last slice is cut to what the limit still allows: a limit of 20000 gives slices of at
    // most 16384 and then 3616 bytes.
    z.avail_out = static_cast<uInt>(std::min(sizeof buf, limit - out.text.size()));
    rc = inflate(&z, Z_NO_FLUSH);
    out.text.append(buf, static_cast<size_t>(reinterpret_cast<char*>(z.next_out) - buf));
    if (rc == Z_STREAM_END || rc != Z_OK) break;
  }
  out.complete = rc == Z_STREAM_END;
  // Z_BUF_ERROR means the input ran out, as with a truncated body; that leaves `complete` false
  // but is not reported as an error.
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) out.error = z.msg ? z.msg : "inflate: bad data";
  inflateEnd(&z);
  return out;
}

}  // namespace

// The returned view points into `headers` and is valid only while that vector is unchanged.
std::optional<std::string_view> FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (h.name.size() == name.size() && same_text(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<DecodedBody> DecodeForDisplay(std::string_view kept, std::string_view content_encoding, size_t limit) {
  // The last coding of a list is the outermost one; codings before it are not undone.
  const size_t comma = content_encoding.rfind(',');
  const std::string coding = lower_trimmed(comma == std::string_view::npos ? content_encoding : content_encoding.substr(comma + 1));
  // Adding 16 to the window bits makes zlib expect a gzip header; the plain value means zlib
  // framing, a negative one raw data.
  if (coding == "gzip" || coding == "x-gzip") return inflate_with(kept, 16 + MAX_WBITS, limit);
  if (coding != "deflate") return std::nullopt;
  // "deflate" is a zlib stream, though some servers send raw deflate data.
  DecodedBody z = inflate_with(kept, MAX_WBITS, limit);
  // The raw form is tried only if the zlib attempt failed before giving any output, so a stream
  // damaged midway keeps its readable part.
  if (z.error.empty() || !z.text.empty()) return z;
  return inflate_with(kept, -MAX_WBITS, limit);
}

}  // namespace quillmoth::inspect

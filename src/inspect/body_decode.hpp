#pragma once
// Kept bodies as a person reads them: a gzip or deflate body (Content-Encoding)
// inflated, with a bound on what it may grow to, since a small body can expand a
// thousandfold. Sans-I/O, for the pages and commands that show exchanges.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/exchange.hpp"

namespace quillmoth::inspect {

// The first value of header `name` (any case), or nullopt.
std::optional<std::string_view> FindHeader(const std::vector<Header>& headers, std::string_view name);

struct DecodedBody {
  std::string text;
  // The whole body was inflated: false when it was kept truncated, its stream ended
  // early, or the output reached the limit.
  bool complete = false;
  std::string error;  // why the stream could not be inflated (then text holds what could)
};

inline constexpr size_t kDecodedBodyLimit = 1 << 20;

// Inflates `kept` by `content_encoding` ("gzip", "x-gzip", "deflate", in any case, or a
// list ending with one of them such as "identity, gzip"); nullopt when the body is not
// so encoded (then it is shown as sent).
std::optional<DecodedBody> DecodeForDisplay(std::string_view kept, std::string_view content_encoding,
                                            size_t limit = kDecodedBodyLimit);

}  // namespace quillmoth::inspect

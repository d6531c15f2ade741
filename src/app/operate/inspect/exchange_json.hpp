#pragma once
// Exchanges as the API shows them: a line of the list, the whole record (bodies as
// text when they are UTF-8, else base64; gzip and deflate decoded when kept whole),
// and a HAR 1.2 log of many, written entry by entry.
//
// Every text here came from a public client or a target and is bytes, not text: it
// goes out as valid UTF-8 (U+FFFD for what is not) and the record says so ("utf8").
// Secret header values (secret_headers.hpp) are masked unless `secrets` is asked.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/operate/live_view.hpp"
#include "common/result.hpp"
#include "inspect/exchange.hpp"

namespace quillmoth::app {

// A body made fit to show: decoded when it can be (gzip, deflate, kept whole), and how it is written.
struct ShownBody {
  std::string data;        // the bytes shown (decoded when `decoded`)
  bool base64 = false;     // `data` is base64 of binary bytes
  bool decoded = false;    // the content encoding was undone
  std::string mime_type;   // the Content-Type header, or empty
};
// `decode_budget`, when given, is how many decoded bytes may still be made: a body
// that would need more is shown as sent, and what a decoding made is taken from it.
ShownBody ShowBody(const inspect::Body& body, const std::vector<inspect::Header>& headers,
                   uint64_t* decode_budget = nullptr);

// The value of the first header named `name` (without case), or nullopt.
std::optional<std::string> HeaderValue(const std::vector<inspect::Header>& headers, std::string_view name);

// Whether every text of the record (not its bodies, which say their own encoding) is
// valid UTF-8.
bool RecordIsUTF8(const inspect::Exchange& e);
std::string Base64(std::string_view bytes);
common::Result<std::string> FromBase64(std::string_view text);

// What the list shows of an exchange (and the `request` event carries).
Json ExchangeSummaryJson(const inspect::Exchange& e);
// Everything kept of it.
Json ExchangeDetailJson(const inspect::Exchange& e, bool secrets = false);

// The scheme a tunnel's public side speaks ("https" for `tls` tunnels).
using SchemeOf = std::function<std::string(const std::string& tunnel)>;
// What one HAR export may decode in all: past it, bodies go as they were sent.
inline constexpr uint64_t kHarDecodeBudget = 8 << 20;

// A HAR 1.2 document written in pieces: Begin(), Entry() for each exchange (oldest
// first), End(). Holds one entry at a time, whatever the number of exchanges.
class HarWriter {
 public:
  HarWriter(SchemeOf scheme, std::string version, bool secrets, uint64_t decode_budget = kHarDecodeBudget);
  std::string Begin() const;
  // The entry's JSON (after a comma but for the first); empty for an exchange whose
  // request was not understood.
  std::string Entry(const inspect::Exchange& e);
  std::string End() const { return "]}}\n"; }

 private:
  SchemeOf scheme_;
  std::string version_;
  bool secrets_;
  uint64_t budget_;
  bool first_ = true;
};

}  // namespace quillmoth::app

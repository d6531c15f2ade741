#pragma once
// Exchanges as the API shows them: a line of the list, the whole record (bodies as
// text when they are UTF-8, else base64; gzip and deflate decoded when kept whole),
// and a HAR 1.2 log of many.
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
ShownBody ShowBody(const inspect::Body& body, const std::vector<inspect::Header>& headers);

// The value of the first header named `name` (without case), or nullopt.
std::optional<std::string> HeaderValue(const std::vector<inspect::Header>& headers, std::string_view name);

bool IsUTF8(std::string_view s);
std::string Base64(std::string_view bytes);
common::Result<std::string> FromBase64(std::string_view text);

// What the list shows of an exchange (and the `request` event carries).
Json ExchangeSummaryJson(const inspect::Exchange& e);
// Everything kept of it.
Json ExchangeDetailJson(const inspect::Exchange& e);

// The scheme a tunnel's public side speaks ("https" for `tls` tunnels).
using SchemeOf = std::function<std::string(const std::string& tunnel)>;
// A HAR 1.2 document of `exchanges` (oldest first).
Json HarJson(const std::vector<std::shared_ptr<inspect::Exchange>>& exchanges, const SchemeOf& scheme,
             const std::string& version);

}  // namespace quillmoth::app

#include "app/operate/inspect/exchange_json.hpp"

#include <algorithm>
#include <cmath>

#include "inspect/body_decode.hpp"

namespace quillmoth::app {
namespace {

Json milliseconds(const std::optional<std::chrono::microseconds>& d) {
  if (!d) return nullptr;
  return std::round(static_cast<double>(d->count()) / 10.0) / 100.0;
}

Json headers_json(const std::vector<inspect::Header>& hs) {
  Json list = Json::array();
  for (const auto& h : hs) list.push_back(Json{{"name", h.name}, {"value", h.value}});
  return list;
}

Json optional_id(const std::optional<uint64_t>& id) { return id ? Json(std::to_string(*id)) : Json(nullptr); }

Json body_json(const inspect::Body& body, const std::vector<inspect::Header>& headers) {
  const ShownBody shown = ShowBody(body, headers);
  return Json{{"size", body.size},
              {"kept", body.kept.size()},
              {"truncated", body.truncated},
              {"content_type", shown.mime_type.empty() ? Json(nullptr) : Json(shown.mime_type)},
              {"content_encoding", HeaderValue(headers, "content-encoding").value_or("")},
              {"decoded", shown.decoded},
              {"encoding", shown.base64 ? "base64" : "text"},
              {"data", shown.data}};
}

std::string url_of(const inspect::Exchange& e, const std::string& scheme) {
  if (e.target.find("://") != std::string::npos) return e.target;
  return scheme + "://" + (e.host.empty() ? std::string("unknown") : e.host) + e.target;
}

Json query_string(const std::string& target) {
  Json list = Json::array();
  const size_t q = target.find('?');
  if (q == std::string::npos) return list;
  std::string_view rest = std::string_view(target).substr(q + 1);
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    list.push_back(Json{{"name", std::string(pair.substr(0, eq))},
                        {"value", eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1))}});
  }
  return list;
}

Json har_entry(const inspect::Exchange& e, const std::string& scheme) {
  const ShownBody req = ShowBody(e.request_body, e.request_headers);
  const ShownBody res = ShowBody(e.response_body, e.response_headers);
  const double total = e.duration ? static_cast<double>(e.duration->count()) / 1000.0 : 0.0;
  const double wait = e.time_to_first_byte ? static_cast<double>(e.time_to_first_byte->count()) / 1000.0 : total;
  Json request{{"method", e.method},
               {"url", url_of(e, scheme)},
               {"httpVersion", e.version},
               {"cookies", Json::array()},
               {"headers", headers_json(e.request_headers)},
               {"queryString", query_string(e.target)},
               {"headersSize", -1},
               {"bodySize", e.request_body.size}};
  if (e.request_body.size > 0) {
    Json post{{"mimeType", req.mime_type}, {"text", req.data}};
    if (req.base64) post["comment"] = "base64";
    request["postData"] = std::move(post);
  }
  Json content{{"size", res.decoded ? res.data.size() : e.response_body.size}, {"mimeType", res.mime_type}};
  if (!res.data.empty()) content["text"] = res.data;
  if (res.base64) content["encoding"] = "base64";
  if (res.decoded) content["compression"] = static_cast<int64_t>(res.data.size()) - static_cast<int64_t>(e.response_body.size);
  Json response{{"status", e.status},
                {"statusText", e.reason},
                {"httpVersion", e.version},
                {"cookies", Json::array()},
                {"headers", headers_json(e.response_headers)},
                {"content", std::move(content)},
                {"redirectURL", HeaderValue(e.response_headers, "location").value_or("")},
                {"headersSize", -1},
                {"bodySize", e.status == 0 ? -1 : static_cast<int64_t>(e.response_body.size)}};
  Json entry{{"startedDateTime", TimeText(e.started)},
             {"time", total},
             {"request", std::move(request)},
             {"response", std::move(response)},
             {"cache", Json::object()},
             {"timings", Json{{"send", 0}, {"wait", std::max(0.0, wait)}, {"receive", std::max(0.0, total - wait)}}},
             {"_id", std::to_string(e.id)},
             {"_tunnel", e.tunnel}};
  if (e.replay_of) entry["_replayOf"] = std::to_string(*e.replay_of);
  if (!e.note.empty()) entry["comment"] = e.note;
  return entry;
}

}  // namespace

std::optional<std::string> HeaderValue(const std::vector<inspect::Header>& headers, std::string_view name) {
  auto v = inspect::FindHeader(headers, name);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

bool IsUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t more = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + more >= s.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      const auto n = static_cast<unsigned char>(s[i + k]);
      if ((n & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (n & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    if ((more == 1 && cp < 0x80) || (more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += more + 1;
  }
  return true;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

common::Result<std::string> FromBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return {{}, common::Error::New("not base64")};
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return {std::move(out), {}};
}

ShownBody ShowBody(const inspect::Body& body, const std::vector<inspect::Header>& headers) {
  ShownBody shown;
  shown.mime_type = HeaderValue(headers, "content-type").value_or("");
  shown.data = body.kept;
  const auto coding = inspect::FindHeader(headers, "content-encoding");
  if (coding && !body.truncated && !body.kept.empty()) {
    // Shown decoded only when whole: a cut stream is shown as it was sent.
    auto decoded = inspect::DecodeForDisplay(body.kept, *coding);
    if (decoded && decoded->complete) {
      shown.data = std::move(decoded->text);
      shown.decoded = true;
    }
  }
  if (!IsUTF8(shown.data)) {
    shown.data = Base64(shown.data);
    shown.base64 = true;
  }
  return shown;
}

Json ExchangeSummaryJson(const inspect::Exchange& e) {
  return Json{{"id", std::to_string(e.id)},
              {"tunnel", e.tunnel},
              {"connection", e.connection_id ? Json(std::to_string(e.connection_id)) : Json(nullptr)},
              {"started", TimeText(e.started)},
              {"method", e.method},
              {"host", e.host},
              {"path", e.target},
              {"version", e.version},
              {"status", e.status == 0 ? Json(nullptr) : Json(e.status)},
              {"reason", e.reason},
              {"ttfb_ms", milliseconds(e.time_to_first_byte)},
              {"duration_ms", milliseconds(e.duration)},
              {"request_size", e.request_body.size},
              {"response_size", e.response_body.size},
              {"content_type", HeaderValue(e.response_headers, "content-type").value_or("")},
              {"complete", e.request_complete && e.response_complete},
              {"note", e.note},
              {"replay_of", optional_id(e.replay_of)}};
}

Json ExchangeDetailJson(const inspect::Exchange& e) {
  Json j = ExchangeSummaryJson(e);
  j["request"] = Json{{"headers", headers_json(e.request_headers)},
                      {"body", body_json(e.request_body, e.request_headers)},
                      {"trailers", headers_json(e.request_trailers)},
                      {"bytes", e.request_bytes},
                      {"complete", e.request_complete}};
  j["response"] = Json{{"headers", headers_json(e.response_headers)},
                       {"body", body_json(e.response_body, e.response_headers)},
                       {"trailers", headers_json(e.response_trailers)},
                       {"bytes", e.response_bytes},
                       {"complete", e.response_complete}};
  return j;
}

Json HarJson(const std::vector<std::shared_ptr<inspect::Exchange>>& exchanges, const SchemeOf& scheme,
             const std::string& version) {
  Json entries = Json::array();
  for (const auto& e : exchanges) {
    if (e->method.empty()) continue;  // nothing of the request was understood
    entries.push_back(har_entry(*e, scheme(e->tunnel)));
  }
  return Json{{"log", Json{{"version", "1.2"},
                           {"creator", Json{{"name", "quillmoth"}, {"version", version}}},
                           {"pages", Json::array()},
                           {"entries", std::move(entries)}}}};
}

}  // namespace quillmoth::app

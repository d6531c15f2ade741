/*
 * Turns recorded exchanges into JSON for the API and into a HAR log, with the header and base64
 * helpers this needs. Peer text passes through text(), so bytes that are not UTF-8 cannot spoil
 * the JSON; bodies go through ShowBody, which tries to undo the content encoding and then picks
 * plain text or base64. The detail record is the summary with headers, bodies and trailers added.
 * A HAR log is Begin, then Entry per exchange, then End; the writer carries the comma state and
 * one decode budget between entries, so each log needs its own writer.
 */
#include "app/operate/inspect/exchange_json.hpp"

#include <algorithm>
#include <cmath>

#include "app/operate/inspect/secret_headers.hpp"
#include "common/json_writer.hpp"
#include "inspect/body_decode.hpp"

namespace quillmoth::app {
namespace {

// Rounds to two decimals by way of hundredths: 1234 us becomes 123.4, then 123, then 1.23 ms. A
// time not measured is null, not 0.
Json milliseconds(const std::optional<std::chrono::microseconds>& d) {
  if (!d) return nullptr;
  return std::round(static_cast<double>(d->count()) / 10.0) / 100.0;
}

// Bytes a peer sent, as JSON text.
Json text(std::string_view bytes) { return common::ValidUTF8(bytes); }

// Secret values masked unless `secrets`; a masked one says so.
Json headers_json(const std::vector<inspect::Header>& hs, bool secrets) {
  // A list of pairs, not an object, keeps the order and repeated names such as Set-Cookie.
  Json list = Json::array();
  for (const auto& h : hs) {
    if (!secrets && IsSecretHeader(h.name)) {
      list.push_back(Json{{"name", text(h.name)}, {"value", text(MaskedValue(h.value))}, {"masked", true}});
    } else {
      list.push_back(Json{{"name", text(h.name)}, {"value", text(h.value)}});
    }
  }
  return list;
}

bool headers_utf8(const std::vector<inspect::Header>& hs) {
  return std::all_of(hs.begin(), hs.end(), [](const inspect::Header& h) {
    return common::IsValidUTF8(h.name) && common::IsValidUTF8(h.value);
  });
}

// Text to show as text: UTF-8 without the control characters that only binary data
// holds (a NUL would cost six bytes in JSON where base64 costs 1.33).
bool is_text(std::string_view s) {
  const bool controls = std::any_of(s.begin(), s.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up are negative and would count as controls without
    // this cast.
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b;
  });
  return !controls && common::IsValidUTF8(s);
}

// Ids go out as strings because a JavaScript number loses digits above 2^53.
Json optional_id(const std::optional<uint64_t>& id) { return id ? Json(std::to_string(*id)) : Json(nullptr); }

Json body_json(const inspect::Body& body, const std::vector<inspect::Header>& headers) {
  // No budget is passed, so only the per-body limit bounds the decoding. `kept` counts the stored
  // bytes, while `data` may differ in length after decoding or base64.
  const ShownBody shown = ShowBody(body, headers);
  return Json{{"size", body.size},
              {"kept", body.kept.size()},
              {"truncated", body.truncated},
              {"content_type", shown.mime_type.empty() ? Json(nullptr) : text(shown.mime_type)},
              {"content_encoding", text(HeaderValue(headers, "content-encoding").value_or(""))},
              {"decoded", shown.decoded},
              {"encoding", shown.base64 ? "base64" : "text"},
              {"data", shown.data}};
}

std::string url_of(const inspect::Exchange& e, const std::string& scheme) {
  if (e.target.find("://") != std::string::npos) return e.target;
  return scheme + "://" + (e.host.empty() ? std::string("unknown") : e.host) + e.target;
}

// Splits the query without undoing percent-encoding. "/p?a=1&&b&c=x=y#z" loses "#z", skips the
// empty pair, and gives a="1", b="" and c="x=y", as only the first '=' of a pair divides it.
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
    list.push_back(Json{{"name", text(pair.substr(0, eq))},
                        {"value", eq == std::string_view::npos ? Json("") : text(pair.substr(eq + 1))}});
  }
  return list;
}

Json har_entry(const inspect::Exchange& e, const std::string& scheme, bool secrets, uint64_t& budget) {
  // The request body draws on the shared budget before the response body, so a large request can
  // leave the response shown as sent.
  const ShownBody req = ShowBody(e.request_body, e.request_headers, &budget);
  const ShownBody res = ShowBody(e.response_body, e.response_headers, &budget);
  const double total = e.duration ? static_cast<double>(e.duration->count()) / 1000.0 : 0.0;
  // Without a first-byte time the whole duration counts as waiting. With 12500 us in all and the
  // first byte at 10000 us, wait is 10 and receive 2.5; receive is held at 0 if the first byte is
  // later than the total.
  const double wait = e.time_to_first_byte ? static_cast<double>(e.time_to_first_byte->count()) / 1000.0 : total;
  Json request{{"method", text(e.method)},
               {"url", text(url_of(e, scheme))},
               {"httpVersion", text(e.version)},
               {"cookies", Json::array()},
               {"headers", headers_json(e.request_headers, secrets)},
               {"queryString", query_string(e.target)},
               {"headersSize", -1},
               {"bodySize", e.request_body.size}};
  // Tests the size, not the kept bytes, so a body of which nothing was kept still gets postData,
  // with empty text.
  if (e.request_body.size > 0) {
    Json post{{"mimeType", text(req.mime_type)}, {"text", req.data}};
    // HAR has an encoding field for response content but none for postData, so the comment carries
    // it.
    if (req.base64) post["comment"] = "base64";
    request["postData"] = std::move(post);
  }
  Json content{{"size", res.decoded ? res.data.size() : e.response_body.size}, {"mimeType", text(res.mime_type)}};
  if (!res.data.empty()) content["text"] = res.data;
  if (res.base64) content["encoding"] = "base64";
  // Signed, because decoding can shrink a tiny body: 5 characters from 25 bytes sent give -20,
  // where size_t would wrap.
  if (res.decoded) content["compression"] = static_cast<int64_t>(res.data.size()) - static_cast<int64_t>(e.response_body.size);
  // A status of 0 is taken as no response: bodySize is then -1, HAR's value for unknown, as
  // headersSize is throughout.
  Json response{{"status", e.status},
                {"statusText", text(e.reason)},
                {"httpVersion", text(e.version)},
                {"cookies", Json::array()},
                {"headers", headers_json(e.response_headers, secrets)},
                {"content", std::move(content)},
                {"redirectURL", text(HeaderValue(e.response_headers, "location").value_or(""))},
                {"headersSize", -1},
                {"bodySize", e.status == 0 ? -1 : static_cast<int64_t>(e.response_body.size)}};
  Json entry{{"startedDateTime", TimeText(e.started)},
             {"time", total},
             {"request", std::move(request)},
             {"response", std::move(response)},
             {"cache", Json::object()},
             {"timings", Json{{"send", 0}, {"wait", std::max(0.0, wait)}, {"receive", std::max(0.0, total - wait)}}},
             {"_id", std::to_string(e.id)},
             {"_tunnel", text(e.tunnel)}};
  // HAR asks that custom fields start with an underscore. These are left out in the plain case, so
  // a missing _utf8 means the record's texts were valid.
  if (e.replay_of) entry["_replayOf"] = std::to_string(*e.replay_of);
  if (!RecordIsUTF8(e)) entry["_utf8"] = false;
  if (!e.note.empty()) entry["comment"] = text(e.note);
  return entry;
}

}  // namespace

// Copies the value, so the result may outlive the headers.
std::optional<std::string> HeaderValue(const std::vector<inspect::Header>& headers, std::string_view name) {
  auto v = inspect::FindHeader(headers, name);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

bool RecordIsUTF8(const inspect::Exchange& e) {
  // Pointers avoid copying the strings. A text field added to the record must be listed here too,
  // or its invalid bytes would be replaced without the record saying so.
  for (const std::string* t : {&e.tunnel, &e.method, &e.host, &e.target, &e.version, &e.reason, &e.note}) {
    if (!common::IsValidUTF8(*t)) return false;
  }
  return headers_utf8(e.request_headers) && headers_utf8(e.request_trailers) && headers_utf8(e.response_headers) &&
         headers_utf8(e.response_trailers);
}

// Packs three bytes into 24 bits and writes them as four 6-bit digits. "Hi" is 0x486900 after the
// shifts, digits 18, 6 and 36, hence "SGk=". The reserve rounds up to whole groups: 4 bytes need 8
// characters.
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 because size() - 2 would wrap for inputs shorter than two bytes.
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

// Padding is optional: trailing '=' are removed first, and one elsewhere is an error, as are
// spaces and line breaks. Empty input gives an empty string.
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
    // Old bits may run off the top of acc, since at most the lowest 12 are still needed. For
    // "SGk", 18 and 6 make 1158, and 1158 >> 4 is 72, 'H'; adding 36 leaves 10 bits, which yield
    // 'i' and two spare bits that are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return {std::move(out), {}};
}

// Starts from the bytes as kept and replaces them only if decoding succeeds in full, so a failure
// at any step still leaves something to show.
ShownBody ShowBody(const inspect::Body& body, const std::vector<inspect::Header>& headers, uint64_t* decode_budget) {
  ShownBody shown;
  shown.mime_type = HeaderValue(headers, "content-type").value_or("");
  shown.data = body.kept;
  const auto coding = inspect::FindHeader(headers, "content-encoding");
  // The smaller of the per-body limit and what is left of the budget; at 0 decoding is skipped.
  const size_t limit = decode_budget ? static_cast<size_t>(std::min<uint64_t>(inspect::kDecodedBodyLimit, *decode_budget))
                                     : inspect::kDecodedBodyLimit;
  if (coding && !body.truncated && !body.kept.empty() && limit > 0) {
    // Shown decoded only when whole: a cut stream is shown as it was sent.
    auto decoded = inspect::DecodeForDisplay(body.kept, *coding, limit);
    // An incomplete decoding is charged too, since its work was done. This must come before the
    // move below, which takes the text; the min keeps the unsigned budget from wrapping.
    if (decoded && decode_budget) *decode_budget -= std::min<uint64_t>(*decode_budget, decoded->text.size());
    if (decoded && decoded->complete) {
      shown.data = std::move(decoded->text);
      shown.decoded = true;
    }
  }
  // Checked after decoding, so the choice of base64 depends on the bytes shown, not on those sent.
  if (!is_text(shown.data)) {
    shown.data = Base64(shown.data);
    shown.base64 = true;
  }
  return shown;
}

// A status or connection id of 0 stands for none and becomes null; complete needs both directions
// finished.
Json ExchangeSummaryJson(const inspect::Exchange& e) {
  return Json{{"id", std::to_string(e.id)},
              {"tunnel", text(e.tunnel)},
              {"connection", e.connection_id ? Json(std::to_string(e.connection_id)) : Json(nullptr)},
              {"started", TimeText(e.started)},
              {"method", text(e.method)},
              {"host", text(e.host)},
              {"path", text(e.target)},
              {"version", text(e.version)},
              {"status", e.status == 0 ? Json(nullptr) : Json(e.status)},
              {"reason", text(e.reason)},
              {"ttfb_ms", milliseconds(e.time_to_first_byte)},
              {"duration_ms", milliseconds(e.duration)},
              {"request_size", e.request_body.size},
              {"response_size", e.response_body.size},
              {"content_type", text(HeaderValue(e.response_headers, "content-type").value_or(""))},
              {"complete", e.request_complete && e.response_complete},
              {"note", text(e.note)},
              {"replay_of", optional_id(e.replay_of)},
              {"utf8", RecordIsUTF8(e)}};
}

// `secrets` governs headers and trailers; bodies are shown the same either way.
Json ExchangeDetailJson(const inspect::Exchange& e, bool secrets) {
  Json j = ExchangeSummaryJson(e);
  j["request"] = Json{{"headers", headers_json(e.request_headers, secrets)},
                      {"body", body_json(e.request_body, e.request_headers)},
                      {"trailers", headers_json(e.request_trailers, secrets)},
                      {"bytes", e.request_bytes},
                      {"complete", e.request_complete}};
  j["response"] = Json{{"headers", headers_json(e.response_headers, secrets)},
                       {"body", body_json(e.response_body, e.response_headers)},
                       {"trailers", headers_json(e.response_trailers, secrets)},
                       {"bytes", e.response_bytes},
                       {"complete", e.response_complete}};
  return j;
}

// The budget is spent across the whole log, so later entries may show bodies still encoded that
// earlier ones would show decoded.
HarWriter::HarWriter(SchemeOf scheme, std::string version, bool secrets, uint64_t decode_budget)
    : scheme_(std::move(scheme)), version_(std::move(version)), secrets_(secrets), budget_(decode_budget) {}

// Leaves the log object and its entries array open; End() closes them. The version goes through
// DumpJson so that it is escaped.
std::string HarWriter::Begin() const {
  return R"({"log":{"version":"1.2","creator":)" + DumpJson(Json{{"name", "quillmoth"}, {"version", version_}}) +
         R"(,"pages":[],"entries":[)";
}

std::string HarWriter::Entry(const inspect::Exchange& e) {
  // Returns before first_ changes; otherwise a skipped first exchange would leave the array
  // starting with a comma.
  if (e.method.empty()) return {};  // nothing of the request was understood
  std::string out = first_ ? "" : ",";
  first_ = false;
  return out + DumpJson(har_entry(e, scheme_(e.tunnel), secrets_, budget_));
}

}  // namespace quillmoth::app

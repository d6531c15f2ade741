#include "gateway/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace quillmoth::gateway {
namespace {

// Larger answers are cut off as a transport error rather than held in memory.
constexpr size_t kMaxBody = 32u << 20;

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlCharDeleter {
  void operator()(char* p) const { curl_free(p); }
};

void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

bool equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// Proxies are never used for the local machine, as the usual HTTP clients do.
bool is_loopback_url(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) return false;
  std::unique_ptr<char, CurlCharDeleter> host(raw);
  std::string h = host.get();
  if (equal_fold(h, "localhost")) return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

struct Exchange {
  HttpResponse* resp;
  bool too_big = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (x->resp->body.size() + len > kMaxBody) {
    x->too_big = true;
    return 0;
  }
  x->resp->body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim answer or a redirect) starts afresh.
    x->resp->headers.clear();
    x->resp->reason.clear();
    std::string text = trim(line);
    size_t sp1 = text.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : text.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) x->resp->reason = trim(std::string_view(text).substr(sp2 + 1));
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    x->resp->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return len;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equal_fold(k, name)) return v;
  }
  return {};
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equal_fold(k, name)) return v;
  }
  return {};
}

std::string HttpResponse::StatusText() const {
  std::string r = reason.empty() ? std::string(StatusReason(status)) : reason;
  return std::to_string(status) + " " + r;
}

std::string_view StatusReason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

struct HttpClient::Handle {
  std::unique_ptr<CURL, CurlEasyDeleter> easy;
};

HttpClient::HttpClient() : handle_(std::make_unique<Handle>()) {
  global_init();
  handle_->easy.reset(curl_easy_init());
}

HttpClient::~HttpClient() = default;

common::Error CheckServiceURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = false, https = false;
  if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string s(scheme), h(host);
    https = strcasecmp(s.c_str(), "https") == 0;
    in_addr v4{};
    const bool loopback = strcasecmp(h.c_str(), "localhost") == 0 || h == "[::1]" ||
                          (inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
    ok = https || (strcasecmp(s.c_str(), "http") == 0 && loopback);
  }
  curl_free(scheme);
  curl_free(host);
  if (ok) return {};
  return common::Error::New("insecure address " + url + ": https:// is required (http:// only for loopback addresses)");
}

common::Result<HttpResponse> HttpClient::Do(const HttpRequest& req) {
  if (common::Error err = CheckServiceURL(req.url)) return {{}, err};
  std::lock_guard lock(mu_);
  CURL* c = handle_->easy.get();
  if (c == nullptr) return {{}, common::Error::New("could not start an HTTP client")};
  curl_easy_reset(c);
  HttpResponse resp;

  std::unique_ptr<curl_slist, CurlSlistDeleter> list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& [k, v] : req.headers) {
    // "Name;" sends a header with an empty value; "Name:" would drop it.
    add(v.empty() ? k + ";" : k + ": " + v);
  }
  add("Expect:");  // no 100-continue round trip
  add("Accept:");

  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange x{&resp};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // No redirects: a POST body (a password, a refresh token) must reach no other origin.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kHttpTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kHttpConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl's compiled-in CA bundle does not follow these variables; OpenSSL's does.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, f);
  }
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
    curl_easy_setopt(c, CURLOPT_CAPATH, d);
  }
  if (is_loopback_url(req.url)) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (x.too_big) return {{}, common::Error::New("http: response body too large")};
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return {{}, common::Error::New(req.method + " \"" + req.url + "\": " + text)};
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  resp.status = static_cast<int>(code);
  return {std::move(resp), {}};
}

}  // namespace quillmoth::gateway

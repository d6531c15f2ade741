/*
 * Carries blocking HTTP calls for the gateway and identity provider clients. Do first has
 * CheckServiceURL refuse plain http to a host that is not loopback, then splits the URL with
 * ParseServiceURL, picks a proxy from the environment and runs the Exchange coroutine to its end
 * on a private event loop. The TLS settings in State and the running figures are the only things
 * kept from one call to the next. An answer of any status is handed back as a success, so callers
 * judge the status themselves.
 */
#include "gateway/http.hpp"

#include <strings.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <exception>

#include "gateway/http_exchange.hpp"
#include "gateway/proxy_environment.hpp"

namespace quillmoth::gateway {
namespace {

// The sizes are compared first because string_views need not end in a NUL: strncasecmp may then
// read exactly that many bytes of both, and "Host" cannot match "Hostname".
bool equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

common::Error insecure(const std::string& url) {
  return common::Error::New("insecure address " + url + ": https:// is required (http:// only for loopback addresses)");
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equal_fold(k, name)) return v;
  }
  return {};
}

// Servers differ in the letter case of field names, hence the folded comparison. A missing field
// and an empty one both give "", so a caller cannot tell them apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equal_fold(k, name)) return v;
  }
  return {};
}

// An answer of 404 without a reason becomes "404 Not Found". For a code that StatusReason does not
// know, such as 599, the text ends in the blank: "599 ".
std::string HttpResponse::StatusText() const {
  std::string r = reason.empty() ? std::string(StatusReason(status)) : reason;
  return std::to_string(status) + " " + r;
}

// The views point at string literals, so they stay valid for the whole run. The phrases reach
// users through StatusText and the errors built from it.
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

common::Result<ServiceAddress> ParseServiceURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->host_address().empty()) {
    return {{}, common::Error::New("invalid address " + url)};
  }
  // A view into `url`, not a copy, so the fields of the result are made as strings of their own
  // before returning.
  const boost::urls::url_view& u = *parsed;
  // The parser of this Boost version ends the host at an address that a name merely
  // starts with ("127.0.0.1.example" becomes 127.0.0.1 and a path ".example/").
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
    return {{}, common::Error::New("invalid address " + url)};
  }
  ServiceAddress a;
  if (equal_fold(u.scheme(), "https")) {
    a.secure = true;
  } else if (!equal_fold(u.scheme(), "http")) {
    return {{}, common::Error::New("unsupported scheme in address " + url)};
  }
  a.host = u.host_address();
  const std::string standard = a.secure ? "443" : "80";
  a.port = u.port().empty() ? standard : std::string(u.port());
  a.target = std::string(u.encoded_target());
  // A request line needs a path: a URL with nothing after the host gets "/", and one with only a
  // query "?x=1" gets "/?x=1".
  if (a.target.empty() || a.target.front() != '/') a.target.insert(0, "/");
  a.host_header = u.host_type() == boost::urls::host_type::ipv6 ? "[" + a.host + "]" : a.host;
  // A default port is left out even when the URL spells it: ":443" on https adds nothing, while
  // ":443" on http is kept.
  if (a.port != standard) a.host_header += ":" + a.port;
  return {std::move(a), {}};
}

common::Error CheckServiceURL(const std::string& url) {
  auto [a, err] = ParseServiceURL(url);
  // An address that cannot be parsed is refused with the same text as plain http to a remote host,
  // so nothing is sent to a URL whose host is unclear.
  if (err || (!a.secure && !IsLoopbackHost(a.host))) return insecure(url);
  return {};
}

struct HttpClient::State {
  net::TLSClientConfig tls;  // the system's roots (SSL_CERT_FILE, SSL_CERT_DIR), verification on
};

HttpClient::HttpClient(HttpLimits limits) : limits_(limits), state_(std::make_unique<State>()) {
  // Successive calls to the same service resume the session the first one verified.
  state_->tls.resume_sessions = true;
}

// Defined here, where State is complete: unique_ptr cannot delete the type that the header only
// declares.
HttpClient::~HttpClient() = default;

common::Result<HttpResponse> HttpClient::Do(const HttpRequest& req) {
  // Comes before the proxy lookup and any connection, so a refused address causes no traffic. This
  // error already names the URL and is returned without the prefix that `failed` adds.
  if (common::Error err = CheckServiceURL(req.url)) return {{}, err};
  const auto failed = [&req](const common::Error& err) {
    return common::Result<HttpResponse>{{}, common::Error::Wrap(req.method + " \"" + req.url + "\": " + err.text(), err)};
  };
  auto [to, err] = ParseServiceURL(req.url);
  if (err) return failed(err);
  ws::DialOptions via;
  // An empty proxy string means a direct connection, and `via` then keeps its defaults.
  if (const std::string proxy = ProxyFromEnvironment(to.secure ? "https" : "http", to.host); !proxy.empty()) {
    auto [options, perr] = ProxyDialOptions(proxy);
    if (perr) return failed(perr);
    via = std::move(options);
  }
  // A loop of this call's own: the caller's thread blocks here while the program's
  // loop, if any, runs on.
  asio::io_context io;
  common::Result<HttpResponse> out;
  std::exception_ptr thrown;
  const auto began = std::chrono::steady_clock::now();
  int round_trips = 0;
  // Exchange takes its arguments by reference. That holds because they are locals, members or the
  // caller's request, and io.run() below does not return before the coroutine has finished.
  asio::co_spawn(io, Exchange(req, to, via, state_->tls, limits_, &round_trips),
                 [&](std::exception_ptr e, common::Result<HttpResponse> r) {
                   // An exception is carried out of the loop here and thrown again on the caller's
                   // thread, after the figures are updated.
                   thrown = e;
                   out = std::move(r);
                 });
  io.run();
  // Failed calls count too: their time is added before the outcome is looked at.
  figures_.time += std::chrono::steady_clock::now() - began;
  figures_.round_trips += round_trips;
  if (thrown) std::rethrow_exception(thrown);
  if (out.err) return failed(out.err);
  return out;
}

}  // namespace quillmoth::gateway

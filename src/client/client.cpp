#include "client/client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <regex>

#include "build_settings.hpp"
#include "settings/user.hpp"
#include "tunnel/proxy.hpp"

namespace quillmoth::client {

using common::Error;

namespace {

std::string host_text(const boost::urls::url_view& u) {
  if (u.host_type() == boost::urls::host_type::ipv6) return std::string(u.host_address());
  return std::string(u.encoded_host());
}

// Takes a proxy URL apart; the user information is decoded.
ws::ProxyURL proxy_parts(const boost::urls::url_view& u) {
  ws::ProxyURL p;
  p.scheme = std::string(u.scheme());
  for (char& c : p.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));  // RFC 3986: any case
  p.host = std::string(u.encoded_host_address());
  if (u.host_type() == boost::urls::host_type::ipv6) p.host = "[" + std::string(u.host_address()) + "]";
  p.port = std::string(u.port());
  if (u.has_userinfo()) {
    p.has_user = true;
    p.user = std::string(u.user());
    p.has_password = u.has_password();
    p.password = std::string(u.password());
  }
  return p;
}

}  // namespace

const Error& ErrLimitReached() {
  static const Error err = Error::New("max connections reached");
  return err;
}

Client::Client(Config& config)
    : logger_(common::Logger::NewLogger(config.Name.empty() ? std::string("client") : config.Name + ": client")),
      config_(config) {}

std::pair<std::unique_ptr<Client>, Error> Client::NewClient(Config& c) {
  if (c.Server.size() < 4 || c.Server.compare(0, 4, "http") != 0) c.Server = "http://" + c.Server;
  if (c.MaxRetryInterval < std::chrono::seconds(1)) c.MaxRetryInterval = std::chrono::minutes(5);
  auto parsed = boost::urls::parse_uri_reference(c.Server);
  if (!parsed) return {nullptr, Error::New("parse \"" + c.Server + "\": " + parsed.error().message())};
  boost::urls::url u = *parsed;
  std::string scheme(u.scheme());
  if (auto pos = scheme.find("http"); pos != std::string::npos) scheme.replace(pos, 4, "ws");
  u.set_scheme(scheme);
  static const std::regex has_port(":\\d+$");
  std::string host = std::string(u.encoded_host_and_port());
  if (!std::regex_search(host, has_port)) u.set_port(scheme == "wss" ? "443" : "80");

  std::unique_ptr<Client> cl(new Client(c));
  cl->logger_.SetInfo(true);
  cl->server_ = std::string(u.buffer());
  cl->computed_.Version = build::kVersion;
  cl->tlsPin_ = c.TLSPin;
  cl->endpoint_.secure = scheme == "wss";
  cl->endpoint_.host = host_text(u);
  cl->endpoint_.port = std::string(u.port());
  cl->endpoint_.target = std::string(u.encoded_path());
  if (cl->endpoint_.target.empty()) cl->endpoint_.target = "/";
  if (u.has_query()) cl->endpoint_.target += "?" + std::string(u.encoded_query());

  if (scheme == "wss") {
    auto tls = std::make_shared<common::TLSClientConfig>();
    if (!c.TLS.ServerName.empty()) tls->server_name = c.TLS.ServerName;
    if (c.TLS.SkipVerify) {
      cl->logger_.Infof("TLS verification disabled");
      tls->skip_verify = true;
    } else if (!c.TLS.CA.empty()) {
      if (Error e = common::LoadCAFile(c.TLS.CA, tls->ca_pem)) return {nullptr, e};
      cl->logger_.Infof("TLS verification using CA %s", c.TLS.CA);
    }
    if (!c.TLS.Cert.empty() && !c.TLS.Key.empty()) {
      if (Error e = common::LoadKeyPair(c.TLS.Cert, c.TLS.Key, tls->cert_pem, tls->key_pem)) {
        return {nullptr, common::Errorf("Error loading client cert and key pair: %v", e)};
      }
    } else if (!c.TLS.Cert.empty() || !c.TLS.Key.empty()) {
      return {nullptr, Error::New("Please specify client BOTH cert and key")};
    }
    cl->tlsConfig_ = tls;
  }

  std::shared_ptr<const common::TLSClientConfig> target_tls;
  if (Error e = cl->targetTLSConfig(c.TargetTLS, target_tls)) return {nullptr, e};

  bool has_reverse = false, has_socks = false, has_stdio = false;
  for (const auto& text : c.Remotes) {
    auto [r, err] = settings::DecodeRemote(text);
    if (err) return {nullptr, common::Errorf("Failed to decode remote '%s': %s", text, err)};
    if (r->Stdio) {
      if (has_stdio) return {nullptr, Error::New("Only one stdio is allowed")};
      has_stdio = true;
    }
    // A reserved listener holds its address already: it cannot be bound a second time.
    if (!r->Reverse && !r->Stdio && !tunnel::HasReservedTCPListener(r->Local()) && !r->CanListen()) {
      return {nullptr, common::Errorf("Client cannot listen on %s", r->String())};
    }
    cl->computed_.remotes.push_back(r);
    has_reverse = has_reverse || r->Reverse;
    has_socks = has_socks || r->Socks;
  }

  if (!c.Proxy.empty()) {
    auto p = boost::urls::parse_uri_reference(c.Proxy);
    if (!p) return {nullptr, common::Errorf("Invalid proxy URL (%s)", p.error().message())};
    cl->proxyURL_ = proxy_parts(*p);
  }

  auto [user, password] = settings::ParseAuth(c.Auth);
  cl->sshConfig_.user = user;
  cl->sshConfig_.password = password;
  cl->sshConfig_.version = std::string("SSH-") + kTunnelProtocol + "-client";
  Client* raw = cl.get();
  cl->sshConfig_.host_key_callback = [raw](const std::string& h, const std::string& a, std::span<const uint8_t> key) {
    return raw->verifyServer(h, a, key);
  };

  tunnel::Config tc;
  tc.logger = cl->logger_;
  tc.Inbound = true;
  tc.Outbound = has_reverse;
  tc.Socks = has_reverse && has_socks;
  tc.KeepAlive = c.KeepAlive;
  tc.TLSConfig = target_tls;
  tc.Published = tunnel::PublishedTargets(cl->computed_.remotes);
  tc.TLSPin = cl->tlsPin_;
  tc.Cert = c.Cert;
  tc.Key = c.Key;
  tc.MaxConnections = c.MaxConnections;
  tc.MaxConcurrent = c.MaxConcurrent;
  tc.LimitReached = [raw] { raw->limitReached(); };
  cl->tunnel_ = tunnel::Tunnel::New(std::move(tc));
  return {std::move(cl), Error{}};
}

Error Client::targetTLSConfig(const TLSConfig& t, std::shared_ptr<const common::TLSClientConfig>& out) const {
  if (!t.SkipVerify && t.CA.empty()) return {};  // the system's roots
  auto tls = std::make_shared<common::TLSClientConfig>();
  if (t.SkipVerify) {
    logger_.Infof("TLS verification disabled");
    tls->skip_verify = true;
  } else {
    if (Error e = common::LoadCAFile(t.CA, tls->ca_pem)) return e;
    logger_.Infof("TLS verification using CA %s", t.CA);
  }
  out = std::move(tls);
  return {};
}

std::string Client::RedactedProxy() const {
  if (!proxyURL_) return {};
  const auto& p = *proxyURL_;
  std::string s = p.scheme + "://";
  if (p.has_user) {
    s += p.user;
    if (p.has_password) s += ":xxxxx";
    s += "@";
  }
  s += p.host;
  if (!p.port.empty()) s += ":" + p.port;
  return s;
}

Error Client::setProxy(ws::DialOptions& dialer) const {
  const auto& p = *proxyURL_;
  if (p.scheme.size() > 4 && p.scheme.compare(0, 5, "socks") == 0) {
    if (p.scheme != "socks" && p.scheme != "socks5h") {
      return common::Errorf("unsupported socks proxy type: %s:// (only socks5h:// or socks:// is supported)", p.scheme);
    }
    std::optional<std::pair<std::string, std::string>> auth;
    if (p.has_user) auth.emplace(p.user, p.password);
    dialer.dial = ws::SOCKS5Dialer(p.port.empty() ? p.host : p.host + ":" + p.port, auth);
    return {};
  }
  dialer.http_proxy = p;
  return {};
}

Error Client::Start(const Executor& ex, const common::Context& ctx) {
  auto [cctx, cancel] = common::Context::WithCancel(ctx);
  stop_ = cancel;
  eg_ = std::make_unique<common::TaskGroup>(ex, cctx);
  std::string via = proxyURL_ ? " via " + RedactedProxy() : std::string();
  logger_.Infof("Connecting to %s%s\n", server_, via);
  eg_->Go(connectionLoop(eg_->context()));
  settings::Remotes forward;
  for (const auto& r : computed_.remotes) {
    if (!r->Reverse) forward.push_back(r);
  }
  if (forward.empty()) {
    eg_->Go([]() -> awaitable<Error> { co_return Error{}; }());
  } else {
    eg_->Go(tunnel_->BindRemotes(eg_->context(), forward));
  }
  return {};
}

awaitable<Error> Client::Wait() {
  Error err = co_await eg_->Wait();
  // Whatever the tasks said while they were being stopped, the limit ended them.
  if (limitReached_) co_return ErrLimitReached();
  co_return err;
}

void Client::limitReached() {
  if (limitReached_) return;  // a dropped connection's keep-alive may report it again
  limitReached_ = true;
  if (onLimit_) {
    onLimit_();
  } else {
    Close();
  }
}

Error Client::Close() {
  if (stop_) stop_();
  return {};
}

}  // namespace quillmoth::client

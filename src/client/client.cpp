/*
 * Turns a configuration into a tunnel client and runs it as one group of tasks. NewClient takes
 * the server address first, because that decides whether TLS settings are needed, and decodes the
 * remotes before makeTunnel, which derives the tunnel's abilities from them. Start keeps the
 * cancel function of a new context in stop_ and puts the connection loop, the path watch and the
 * local listeners under that context; Wait needs the group Start creates. Close only calls stop_,
 * so the tasks end on their own afterwards and Wait tells when they have.
 */
#include "client/client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <regex>

#include "build_settings.hpp"
#include "client/path_watch.hpp"
#include "settings/user.hpp"
#include "tunnel/proxy.hpp"

namespace quillmoth::client {

using common::Error;

namespace {

// An IPv6 host loses its URL brackets here: "[::1]" becomes "::1". Other hosts are returned as
// they are encoded in the URL.
std::string host_text(const boost::urls::url_view& u) {
  if (u.host_type() == boost::urls::host_type::ipv6) return std::string(u.host_address());
  return std::string(u.encoded_host());
}

}  // namespace

const Error& ErrLimitReached() {
  static const Error err = Error::New("max connections reached");
  return err;
}

Client::Client(Config& config)
    : logger_(common::Logger::NewLogger(config.Name.empty() ? std::string("client") : config.Name + ": client")),
      config_(config) {}

common::Result<std::unique_ptr<Client>> Client::NewClient(Config& c) {
  if (c.Server.size() < 4 || c.Server.compare(0, 4, "http") != 0) c.Server = "http://" + c.Server;
  // Zero and anything else below one second count as not set and become five minutes.
  if (c.MaxRetryInterval < std::chrono::seconds(1)) c.MaxRetryInterval = std::chrono::minutes(5);
  std::unique_ptr<Client> cl(new Client(c));
  cl->logger_.SetInfo(true);
  cl->computed_.Version = build::kVersion;
  cl->tlsPin_ = c.TLSPin;
  if (Error e = cl->setServer(c.Server)) return {nullptr, e};
  if (cl->endpoint_.secure) {
    if (Error e = cl->setServerTLS(c.TLS)) return {nullptr, e};
  }
  auto [target_tls, terr] = cl->targetTLSConfig(c.TargetTLS);
  if (terr) return {nullptr, terr};
  if (Error e = cl->decodeRemotes(c.Remotes)) return {nullptr, e};
  if (!c.Proxy.empty()) {
    auto [p, perr] = ws::ParseProxyURL(c.Proxy);
    if (perr) return {nullptr, common::Errorf("Invalid proxy URL (%s)", perr.text())};
    cl->proxyURL_ = std::move(p);
  }
  cl->setSSH(c.Auth);
  cl->makeTunnel(std::move(target_tls));
  return {std::move(cl), Error{}};
}

Error Client::setServer(const std::string& server) {
  auto parsed = boost::urls::parse_uri_reference(server);
  if (!parsed) return Error::New("parse \"" + server + "\": " + parsed.error().message());
  boost::urls::url u = *parsed;
  std::string scheme(u.scheme());
  // Replacing just the four letters keeps a trailing "s": "http" becomes "ws" and "https" becomes
  // "wss", which is what marks the endpoint as secure below.
  if (auto pos = scheme.find("http"); pos != std::string::npos) scheme.replace(pos, 4, "ws");
  u.set_scheme(scheme);
  static const std::regex has_port(":\\d+$");
  std::string host = std::string(u.encoded_host_and_port());
  if (!std::regex_search(host, has_port)) u.set_port(scheme == "wss" ? "443" : "80");
  server_ = std::string(u.buffer());
  endpoint_.secure = scheme == "wss";
  endpoint_.host = host_text(u);
  endpoint_.port = std::string(u.port());
  endpoint_.target = std::string(u.encoded_path());
  // A request target cannot be empty, so a missing path becomes "/"; with the query "a=1" the
  // result is "/?a=1". A fragment is not carried over.
  if (endpoint_.target.empty()) endpoint_.target = "/";
  if (u.has_query()) endpoint_.target += "?" + std::string(u.encoded_query());
  return {};
}

Error Client::setServerTLS(const TLSConfig& t) {
  auto tls = std::make_shared<net::TLSClientConfig>();
  tls->resume_sessions = true;  // reconnects resume the session (checked when made)
  if (!t.ServerName.empty()) tls->server_name = t.ServerName;
  // SkipVerify wins over CA: when both are set the CA file is not even read, so a wrong path there
  // goes unnoticed.
  if (t.SkipVerify) {
    logger_.Infof("TLS verification disabled");
    tls->skip_verify = true;
  } else if (!t.CA.empty()) {
    auto [pem, err] = net::LoadCAFile(t.CA);
    if (err) return err;
    tls->ca_pem = std::move(pem);
    logger_.Infof("TLS verification using CA %s", t.CA);
  }
  // The client certificate is independent of how the server is verified, and is loaded with
  // SkipVerify too. One of the two without the other is an error rather than a connection without
  // a certificate.
  if (!t.Cert.empty() && !t.Key.empty()) {
    auto [pair, err] = net::LoadKeyPair(t.Cert, t.Key);
    if (err) return common::Errorf("Error loading client cert and key pair: %v", err);
    tls->cert_pem = std::move(pair.cert_pem);
    tls->key_pem = std::move(pair.key_pem);
  } else if (!t.Cert.empty() || !t.Key.empty()) {
    return Error::New("Please specify client BOTH cert and key");
  }
  tlsConfig_ = tls;
  return {};
}

common::Result<std::shared_ptr<const net::TLSClientConfig>> Client::targetTLSConfig(const TLSConfig& t) const {
  if (!t.SkipVerify && t.CA.empty()) return {};  // the system's roots
  auto tls = std::make_shared<net::TLSClientConfig>();
  if (t.SkipVerify) {
    logger_.Infof("TLS verification disabled");
    tls->skip_verify = true;
  } else {
    auto [pem, err] = net::LoadCAFile(t.CA);
    if (err) return {nullptr, err};
    tls->ca_pem = std::move(pem);
    logger_.Infof("TLS verification using CA %s", t.CA);
  }
  return {std::move(tls), {}};
}

Error Client::decodeRemotes(const std::vector<std::string>& texts) {
  bool has_stdio = false;
  for (const auto& text : texts) {
    auto [r, err] = settings::DecodeRemote(text);
    if (err) return common::Errorf("Failed to decode remote '%s': %s", text, err);
    if (r->Stdio) {
      if (has_stdio) return Error::New("Only one stdio is allowed");
      has_stdio = true;
    }
    // A reserved listener holds its address already: it cannot be bound a second time.
    if (!r->Reverse && !r->Stdio && !tunnel::HasReservedTCPListener(r->Local()) && !r->CanListen()) {
      return common::Errorf("Client cannot listen on %s", r->String());
    }
    computed_.remotes.push_back(r);
  }
  return {};
}

void Client::setSSH(const std::string& auth) {
  auto [user, password] = settings::ParseAuth(auth);
  sshConfig_.user = user;
  sshConfig_.password = password;
  sshConfig_.version = std::string("SSH-") + kTunnelProtocol + "-client";
  // Each attempt works on a copy of sshConfig_, but the copies share this history through the
  // pointer, so what one handshake records is there for the next.
  sshConfig_.guess_history = std::make_shared<ssh::transport::KexGuessHistory>();
  sshConfig_.host_key_callback = [this](const std::string& h, const std::string& a, std::span<const uint8_t> key) {
    return verifyServer(h, a, key);
  };
}

void Client::makeTunnel(std::shared_ptr<const net::TLSClientConfig> target_tls) {
  bool has_reverse = false, has_socks = false;
  for (const auto& r : computed_.remotes) {
    has_reverse = has_reverse || r->Reverse;
    has_socks = has_socks || r->Socks;
  }
  tunnel::Config tc;
  tc.logger = logger_;
  tc.Inbound = true;
  // Outbound follows from a single reverse remote, and Socks needs a reverse one as well: with
  // only forward remotes, a SOCKS one among them, both stay false.
  tc.Outbound = has_reverse;
  tc.Socks = has_reverse && has_socks;
  tc.KeepAlive = config_.KeepAlive;
  tc.TLSConfig = std::move(target_tls);
  tc.Published = tunnel::PublishedTargets(computed_.remotes);
  tc.TLSPin = tlsPin_;
  tc.Cert = config_.Cert;
  tc.Key = config_.Key;
  tc.MaxConnections = config_.MaxConnections;
  for (const auto& r : computed_.remotes) {
    // Only listeners this client opens itself count here, which leaves out reverse and stdio
    // remotes. They are keyed by their local address.
    if (!r->Reverse && !r->Stdio && r->LocalProto == "tls") tc.TerminatedTLS.insert(r->Local());
  }
  tc.MaxConcurrent = config_.MaxConcurrent;
  tc.LimitReached = [this] { limitReached(); };
  tc.Counters = counters_;
  // events_ is read when the answer arrives, not now, so SetEvents still takes effect after
  // NewClient has built the tunnel.
  tc.KeepAliveAnswered = [this] {
    if (events_.alive) events_.alive();
  };
  tunnel_ = tunnel::Tunnel::New(std::move(tc));
}

std::string Client::RedactedProxy() const { return proxyURL_ ? ws::RedactedProxyURL(*proxyURL_) : std::string(); }

// Requires proxyURL_ to be set, as it is dereferenced unchecked; NewClient fills it only when the
// configuration names a proxy.
Error Client::setProxy(ws::DialOptions& dialer) const { return ws::UseProxy(*proxyURL_, dialer); }

Error Client::Start(const Executor& ex, const common::Context& ctx) {
  auto [cctx, cancel] = common::Context::WithCancel(ctx);
  // Until this is set, Close does nothing.
  stop_ = cancel;
  ex_ = ex;
  eg_ = std::make_unique<common::TaskGroup>(ex, cctx);
  std::string via = proxyURL_ ? " via " + RedactedProxy() : std::string();
  logger_.Infof("Connecting to %s%s\n", server_, via);
  eg_->Go(connectionLoop(eg_->context()));
  eg_->Go(WatchPath(eg_->context(), logger_, [this](Error reason) { CheckPath(std::move(reason)); }));
  settings::Remotes forward;
  for (const auto& r : computed_.remotes) {
    if (!r->Reverse) forward.push_back(r);
  }
  if (forward.empty()) {
    // With nothing to listen on, a task that ends at once without an error stands in for the
    // listeners.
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
  // Set before the callback runs, so a report made from within it returns early. A function given
  // to OnLimitReached replaces Close: the client then keeps running until something else stops it.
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

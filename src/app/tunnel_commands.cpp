#include "app/tunnel_commands.hpp"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/credentials.hpp"
#include "app/flags.hpp"
#include "app/header_flags.hpp"
#include "app/pin.hpp"
#include "app/run_client.hpp"
#include "app/usage.hpp"
#include "common/format.hpp"
#include "common/logger.hpp"
#include "common/private_file.hpp"
#include "gateway/gateway_client.hpp"

namespace quillmoth::app {
namespace {

using common::Fatalf;
using common::FatalText;
using common::Logf;

struct Flags {
  std::string proxy, tls_ca, target, allowlist, pin_cert, cert, key;
  bool tls_skip_verify = false, tls = false, verbose = false;
  int64_t max_concurrent = 10, max_connections = 100, targetport = 0, expire = 36000;
};

struct Setup {
  Flags flags;
  gateway::ConfigureTunnelResponse answer;
  client::Config config;
};

// Steps shared by both commands: flags, gateway call, client settings.
void setup(const std::string& name, const std::string& usage, const std::vector<std::string>& args, Setup& s) {
  FlagSet f(name, FlagSet::OnError::Continue);
  Flags& fl = s.flags;
  if (name == "tls") {
    f.String("cert", &fl.cert, "");
    f.String("key", &fl.key, "");
  }
  f.SetUsage([&usage] {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    common::ExitNow(0);
  });
  client::Config& c = s.config;
  c.KeepAlive = std::chrono::seconds(25);
  c.MaxRetryCount = 10;
  c.MaxRetryInterval = std::chrono::minutes(5);
  HeaderFlags headers(&c.Headers);
  f.String("proxy", &c.Proxy, "");
  f.String("tls-ca", &c.TargetTLS.CA, "");
  f.Bool("tls-skip-verify", &c.TargetTLS.SkipVerify, false);
  f.Int("max_concurrent", &c.MaxConcurrent, 10);
  f.Int("max_connections", &c.MaxConnections, 100);
  f.String("target", &fl.target, "127.0.0.1");
  f.Int("targetport", &fl.targetport, 0);
  f.String("allowlist", &fl.allowlist, "");
  f.Int("expire", &fl.expire, 36000);
  f.Bool("tls", &fl.tls, false);
  f.String("tls-pin-cert", &fl.pin_cert, "");
  f.Bool("v", &fl.verbose, false);
  f.Var("header", &headers);
  f.Parse(args);

  if (!fl.pin_cert.empty()) c.TLSPin = pemToKeyPin(fl.pin_cert);
  if (!fl.allowlist.empty() && !gateway::ValidateAllowList(fl.allowlist)) {
    Logf("%s", fl.allowlist);
    FatalText("Invalid CIDR range in --allowlist");
  }
  if (fl.target.empty()) FatalText("Target is required");
  if (fl.targetport == 0) FatalText("Target port is required");
  auto answer = ProcessGatewayClient().ConfigureTunnel(fl.expire, c.MaxConcurrent, c.MaxConnections, fl.allowlist, false);
  if (!answer) FatalText("Could not configure tunnel");
  s.answer = *answer;
  c.Auth = common::Sprintf("%s:%s", s.answer.userId, s.answer.tunnelId);
  c.Server = common::Sprintf("https://%s", s.answer.server);
  Logf("Designated server: %s\n", c.Server);
}

void run(Setup& s) {
  const Flags& fl = s.flags;
  const auto& a = s.answer;
  RunClient(s.config, fl.verbose, [&](client::Client& cl) {
    const char* format = fl.tls ? "Remote tunnel: tcp://%s:%d -> tls://%s:%d" : "Remote tunnel: tcp://%s:%d -> tcp://%s:%d";
    cl.logger().Infof(format, a.subdomain, a.port, fl.target, fl.targetport);
  });
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// Whether the cached certificate is still usable; ends the process when it is damaged.
bool cached_certificate_current(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) FatalText("Error decoding certificate");
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!cert) FatalText("Error parsing certificate");
  const bool expired = X509_cmp_current_time(X509_get0_notAfter(cert)) < 0;
  X509_free(cert);
  return !expired;
}

// The certificate and key of the local TLS listener: the flags' files, or the cache
// in the data directory, fetched from the gateway when missing or expired.
void choose_certificate(Setup& s) {
  Flags& fl = s.flags;
  client::Config& c = s.config;
  if (!fl.cert.empty() && !fl.key.empty()) {
    c.Cert = fl.cert;
    c.Key = fl.key;
    return;
  }
  const std::string& subdomain = s.answer.subdomain;
  const std::string label = subdomain.substr(0, subdomain.find('.'));
  std::string home;
  if (common::Error e = HomeDir(home)) Fatalf("Could not get user home directory: %s", e);
  const std::string dir = home + "/.quillmoth";
  const std::string cert_path = dir + "/" + common::Sprintf("%s.crt", label);
  const std::string key_path = dir + "/" + common::Sprintf("%s.key", label);
  std::string pem;
  bool fetch = true;
  if (read_file(cert_path, pem)) {
    fetch = !cached_certificate_current(pem);
    if (fetch) Logf("Certificate expired. Fetching new certificate.");
  }
  if (fetch) {
    Logf("Fetching certificate for: %s", subdomain);
    auto cert = ProcessGatewayClient().RequestCertificate(label);
    if (!cert) FatalText("Error fetching certificate");
    // On a failure no certificate stays behind, so a later start fetches a new pair
    // rather than pairing a certificate with the wrong key.
    common::Error err = common::WritePrivateFile(key_path, cert->private_key);
    if (!err) err = common::WritePrivateFile(cert_path, cert->certificate);
    if (err) {
      ::unlink(cert_path.c_str());
      Fatalf("Could not save certificate: %s", err);
    }
  }
  c.Cert = cert_path;
  c.Key = key_path;
}

}  // namespace

void tcp(const std::vector<std::string>& args) {
  Setup s;
  setup("tcp", TCPUsage(), args, s);
  const auto& fl = s.flags;
  if (fl.tls) {
    s.config.Remotes = {common::Sprintf("R:0.0.0.0:%d/tcp:%s:%d/tls", s.answer.port, fl.target, fl.targetport)};
  } else {
    s.config.Remotes = {common::Sprintf("R:0.0.0.0:%d:%s:%d", s.answer.port, fl.target, fl.targetport)};
  }
  run(s);
}

void tls(const std::vector<std::string>& args) {
  Setup s;
  setup("tls", TLSUsage(), args, s);
  choose_certificate(s);
  const auto& fl = s.flags;
  s.config.Remotes = {common::Sprintf("R:%d:127.0.0.1:31337", s.answer.port),
                      common::Sprintf(fl.tls ? "127.0.0.1:31337/tls:%s:%d/tls" : "127.0.0.1:31337/tls:%s:%d/tcp",
                                      fl.target, fl.targetport)};
  run(s);
}

}  // namespace quillmoth::app

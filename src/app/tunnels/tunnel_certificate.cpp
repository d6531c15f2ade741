/*
 * Picks the certificate and key files for a local TLS listener. Files named in the settings win;
 * otherwise a cached pair under the home directory is used, and replaced through the gateway when
 * the certificate is absent or expired. Only the cached certificate is examined, so its presence
 * stands for the whole pair.
 */
#include "app/tunnels/tunnel_certificate.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "app/account/credentials.hpp"
#include "common/private_file.hpp"

namespace quillmoth::app {
namespace {

using common::Error;

bool read_file(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// Whether the cached certificate is still current; an error when it is damaged.
Error cached_certificate_current(const std::string& pem, bool& current) {
  // The BIO reads the bytes of `pem` in place without copying them, so `pem` must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return Error::New("Error decoding certificate");
  // d2i_X509 moves the pointer it is given, so a copy is passed and `data` still points to the
  // start when it is freed.
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!cert) return Error::New("Error parsing certificate");
  // A negative result means that notAfter has been reached or passed.
  current = X509_cmp_current_time(X509_get0_notAfter(cert)) >= 0;
  X509_free(cert);
  return {};
}

}  // namespace

const Error& ErrFetchCertificate() {
  static const Error err = Error::New("Error fetching certificate");
  return err;
}

Error ChooseCertificate(const TunnelSettings& s, const std::string& subdomain, const TunnelLog& log,
                        std::string& cert, std::string& key) {
  if (!s.cert.empty() && !s.key.empty()) {
    cert = s.cert;
    key = s.key;
    return {};
  }
  // "demo.host.test" gives "demo", and so demo.crt and demo.key; a name without a dot is used
  // whole.
  const std::string label = subdomain.substr(0, subdomain.find('.'));
  std::string home;
  if (Error e = HomeDir(home)) return common::Errorf("Could not get user home directory: %s", e);
  const std::string dir = home + "/.quillmoth";
  const std::string cert_path = dir + "/" + common::Sprintf("%s.crt", label);
  const std::string key_path = dir + "/" + common::Sprintf("%s.key", label);
  std::string pem;
  bool fetch = true;
  if (read_file(cert_path, pem)) {
    bool current = false;
    // A damaged cached certificate ends the choice with an error; it is not fetched anew.
    if (Error e = cached_certificate_current(pem, current)) return e;
    fetch = !current;
    if (fetch) log.Logf("Certificate expired. Fetching new certificate.");
  }
  if (fetch) {
    log.Logf("Fetching certificate for: %s", subdomain);
    auto [fetched, ferr] = ProcessGatewayClient().RequestCertificate(label);
    if (ferr) {
      // The gateway's reason goes to the log here, since the caller receives only the fixed error.
      common::Logf("Error: %s", ferr);
      return ErrFetchCertificate();
    }
    // On a failure no certificate stays behind, so a later start fetches a new pair
    // rather than pairing a certificate with the wrong key.
    Error err = common::WritePrivateFile(key_path, fetched.private_key);
    // Written after the key, because a readable certificate is what makes the next start reuse the
    // pair.
    if (!err) err = common::WritePrivateFile(cert_path, fetched.certificate);
    if (err) {
      ::unlink(cert_path.c_str());
      return common::Errorf("Could not save certificate: %s", err);
    }
  }
  // The outputs are set only on success, so a failed call leaves both strings as they were.
  cert = cert_path;
  key = key_path;
  return {};
}

}  // namespace quillmoth::app

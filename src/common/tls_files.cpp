// Certificates and keys from files and PEM texts.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>

#include "common/net_error.hpp"
#include "common/tls.hpp"
#include "common/tls_detail.hpp"

namespace quillmoth::common {
namespace {

bool read_file(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return false;
  out = ss.str();
  return true;
}

}  // namespace

std::array<uint8_t, 32> SHA256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> d{};
  ::SHA256(data.data(), data.size(), d.data());
  return d;
}

Error LoadCAFile(const std::string& path, std::string& pem) {
  if (!read_file(path, pem)) return Error::New("Failed to load file: " + path);
  if (tls_detail::for_each_certificate(pem, [](X509*) {}) == 0) return Error::New("Failed to decode PEM: " + path);
  return {};
}

Error LoadKeyPair(const std::string& cert_path, const std::string& key_path, std::string& cert_pem, std::string& key_pem) {
  if (!read_file(cert_path, cert_pem)) return Error::New("open " + cert_path + ": " + ErrorCodeText(ErrorCode(errno, boost::system::system_category())));
  if (!read_file(key_path, key_pem)) return Error::New("open " + key_path + ": " + ErrorCodeText(ErrorCode(errno, boost::system::system_category())));
  Error err;
  MakeServerContext(cert_pem, key_pem, err);
  return err;
}

bool FirstCertificateDER(const std::string& pem, std::vector<uint8_t>& der, std::string* parse_error) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    if (parse_error) *parse_error = "no PEM block";
    return false;
  }
  der.assign(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) {
    if (parse_error) *parse_error = "x509: malformed certificate";
    ERR_clear_error();
    return false;
  }
  X509_free(cert);
  return true;
}

}  // namespace quillmoth::common

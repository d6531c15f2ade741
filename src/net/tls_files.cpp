// Certificates and keys from files and PEM texts.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "common/error_text.hpp"
#include "common/small_file.hpp"
#include "net/tls.hpp"
#include "net/tls_detail.hpp"

namespace quillmoth::net {

using namespace common;  // errors and contexts of the core
namespace {

// A PEM file: small, and read on the loop (a reload checks the files it names), so a
// FIFO, a device or a huge file is refused rather than read.
Error read_pem_file(const std::string& path, std::string& out) { return ReadSmallFile(path, out); }

// The system's reason as the caller words it; what the reader refused, as it says.
std::string refusal(const Error& e, const std::string& system_text) {
  return e.code() ? system_text : e.text();
}

}  // namespace

std::array<uint8_t, 32> SHA256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> d{};
  ::SHA256(data.data(), data.size(), d.data());
  return d;
}

Result<std::string> LoadCAFile(const std::string& path) {
  std::string pem;
  if (Error e = read_pem_file(path, pem)) return {{}, Error::New("Failed to load file: " + refusal(e, path))};
  if (tls_detail::for_each_certificate(pem, [](X509*) {}) == 0) return {{}, Error::New("Failed to decode PEM: " + path)};
  return {std::move(pem), {}};
}

Result<KeyPairPEM> LoadKeyPair(const std::string& cert_path, const std::string& key_path) {
  KeyPairPEM pair;
  for (auto [path, pem] : {std::pair{&cert_path, &pair.cert_pem}, std::pair{&key_path, &pair.key_pem}}) {
    if (Error e = read_pem_file(*path, *pem)) {
      return {{}, Error::New("open " + refusal(e, *path + ": " + ErrnoText(e.code().value())))};
    }
  }
  if (auto [ctx, err] = MakeServerContext(pair); err) return {{}, err};
  return {std::move(pair), {}};
}

const Error& ErrNoPEMBlock() {
  static const Error e = Error::New("no PEM block");
  return e;
}

Result<std::vector<uint8_t>> FirstCertificateDER(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return {{}, ErrNoPEMBlock()};
  }
  std::vector<uint8_t> der(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) {
    ERR_clear_error();
    return {{}, Error::New("x509: malformed certificate")};
  }
  X509_free(cert);
  return {std::move(der), {}};
}

}  // namespace quillmoth::net

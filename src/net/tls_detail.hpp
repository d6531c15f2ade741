#pragma once
// Helpers shared by the TLS files only (not part of the interface).
#include <openssl/err.h>
#include <openssl/pem.h>

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <string>

#include "common/asio.hpp"

namespace quillmoth::net::tls_detail {

inline bool is_ip_literal(const std::string& host) {
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Calls `fn` for every certificate of a PEM text; returns how many parsed.
template <typename Fn>
int for_each_certificate(const std::string& pem, Fn fn) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    fn(cert);
    X509_free(cert);
    ++n;
  }
  ERR_clear_error();
  return n;
}

}  // namespace quillmoth::net::tls_detail

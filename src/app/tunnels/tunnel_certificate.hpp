#pragma once
// The certificate and key of a `tls` tunnel's local TLS listener: the user's files,
// or the cache in the data directory, fetched from the gateway when missing or expired.
#include <string>

#include "app/tunnels/tunnel_settings.hpp"
#include "common/error.hpp"

namespace quillmoth::app {

// The error when the gateway gave no certificate ("Error fetching certificate"),
// after its "Error: ..." line; compare with `err.is(ErrFetchCertificate())`.
const common::Error& ErrFetchCertificate();

// Sets `cert` and `key` to the files to use for the tunnel whose public host name is
// `subdomain`: the settings' when both are given, else the cache files named after the
// name's first label (fetched and written 0600 when missing or expired). `log` writes
// the lines "Certificate expired. Fetching new certificate." and "Fetching
// certificate for: ...". Blocks during a fetch.
common::Error ChooseCertificate(const TunnelSettings& s, const std::string& subdomain, const TunnelLog& log,
                                std::string& cert, std::string& key);

}  // namespace quillmoth::app

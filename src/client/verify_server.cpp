// The server's SSH host key against the configured fingerprint: the SHA-256 form in
// base64, or the older MD5 form in hexadecimal (a prefix of it suffices).
#include "client/client.hpp"
#include "ssh/crypto/host_key.hpp"

namespace quillmoth::client {
namespace {

// Whether `s` is standard base64 with padding (line breaks ignored, as decoders do).
bool is_padded_base64(std::string_view s) {
  std::string t;
  for (char c : s) {
    if (c != '\r' && c != '\n') t.push_back(c);
  }
  if (t.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      ++pad;
      continue;
    }
    if (!alnum || pad > 0) return false;
  }
  return pad <= 2;
}

}  // namespace

common::Error Client::verifyServer(const std::string&, const std::string&, std::span<const uint8_t> key) const {
  const std::string& want = config_.Fingerprint;
  if (want.empty()) return {};
  const std::string got = ssh::crypto::FingerprintKey(key);
  if (!is_padded_base64(want)) {
    logger_.Infof("Specified deprecated MD5 fingerprint (%s), please update to the new SHA256 fingerprint: %s", want, got);
    return verifyLegacyFingerprint(key);
  }
  if (want != got) return common::Errorf("Invalid fingerprint (%s)", got);
  logger_.Infof("Fingerprint %s", got);
  return {};
}

common::Error Client::verifyLegacyFingerprint(std::span<const uint8_t> key) const {
  const std::string got = ssh::crypto::FingerprintLegacyMD5(key);
  if (got.compare(0, config_.Fingerprint.size(), config_.Fingerprint) != 0) {
    return common::Errorf("Invalid fingerprint (%s)", got);
  }
  return {};
}

}  // namespace quillmoth::client

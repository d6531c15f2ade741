/*
 * Has the openssl command line tool write a key and certificate to a temporary directory, loads
 * both, and shares the pair with all callers in the process.
 */
#pragma once
// A self-signed certificate for 127.0.0.1, made once per test run.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "net/tls.hpp"

namespace quillmoth::net {

inline const KeyPairPEM& server_pair() {
  static const KeyPairPEM pair = [] {
    // The process id keeps test binaries running in parallel out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("qm-tls-socket-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                            (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
    auto [loaded, err] = LoadKeyPair((dir / "cert.pem").string(), (dir / "key.pem").string());
    // Removed before the error check, so a failed load leaves no key behind either.
    std::filesystem::remove_all(dir);
    if (err) throw std::runtime_error(std::string(err.text()));
    return loaded;
  }();
  return pair;
}

}  // namespace quillmoth::net

#pragma once
// A local listener for one forward remote: TCP, TLS (terminated here with a
// certificate from files), UDP or standard input/output. Each accepted connection is
// taken to the remote side directly from this machine, by TCP or TLS, while the
// tunnel has an SSH connection (which serves only as a gate).
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/logger.hpp"
#include "net/tls.hpp"
#include "settings/remote.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmoth::tunnel {

class UDPListener;

class Proxy : public std::enable_shared_from_this<Proxy> {
 public:
  Proxy(common::Logger logger, std::shared_ptr<SSHTunnel> tun, int id, settings::RemotePtr remote,
        std::shared_ptr<const net::TLSClientConfig> tls, net::TLSPin pin, std::string cert, std::string key);
  ~Proxy();

  // Serves until ctx ends (success) or the listener fails.
  awaitable<common::Error> Run(common::Context ctx);
  const common::Logger& logger() const { return logger_; }

 private:
  friend awaitable<common::Result<std::shared_ptr<Proxy>>> NewProxy(
      const common::Logger&, std::shared_ptr<SSHTunnel>, int, settings::RemotePtr,
      std::shared_ptr<const net::TLSClientConfig>, net::TLSPin, std::string, std::string);

  awaitable<common::Error> listen();
  awaitable<common::Error> runListener(common::Context ctx);
  awaitable<common::Error> runStdio(common::Context ctx);
  awaitable<void> pipeRemote(common::Context ctx, std::shared_ptr<common::ByteStream> local);
  common::Error pinCheck(std::span<const uint8_t> der) const;

  common::Logger logger_;
  std::shared_ptr<SSHTunnel> sshTun_;
  int count_ = 0;
  std::mutex mu_;
  settings::RemotePtr remote_;
  std::optional<asio::ip::tcp::acceptor> tcp_;
  std::shared_ptr<asio::ssl::context> tls_;  // server settings of a TLS listener
  std::shared_ptr<UDPListener> udp_;
  std::shared_ptr<const net::TLSClientConfig> tlsConfig_;
  net::TLSPin tlsPin_;
  std::string Cert, Key;
  common::Error pinMismatch_;  // what the pin check returns for another certificate
};

awaitable<common::Result<std::shared_ptr<Proxy>>> NewProxy(
    const common::Logger& logger, std::shared_ptr<SSHTunnel> tun, int made_before, settings::RemotePtr remote,
    std::shared_ptr<const net::TLSClientConfig> tls, net::TLSPin pin, std::string cert, std::string key);

// Opens a TCP listener on the IP address `host` at a port the system picks and keeps
// it for the TCP or TLS Proxy of this process whose local address is host:port, which
// takes it instead of binding. So the address can be written into remotes before the
// listeners run, and several local listeners never compete for one fixed port.
common::Result<uint16_t> ReserveTCPListener(const std::string& host);
// Whether a reserved listener waits for the local address `local` (host:port).
bool HasReservedTCPListener(const std::string& local);

}  // namespace quillmoth::tunnel

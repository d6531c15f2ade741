#pragma once
// A local UDP listener for a forward remote: datagrams from local senders travel as
// records on one SSH channel per listener; answers go back to the sender they name.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/logger.hpp"
#include "settings/remote.hpp"
#include "ssh/client.hpp"
#include "tunnel/tunnel.hpp"
#include "common/async_lock.hpp"
#include "tunnel/udp_record_stream.hpp"
#include "tunnel/udp_socket.hpp"

namespace quillmoth::tunnel {

// Local senders a listener remembers for answers; one heard from less recently than
// this many others gets no more answers until it sends again.
inline constexpr size_t kMaxListenerSenders = 4096;

// The channel slot: opened on demand by either loop (one open at a time), emptied when
// the SSH connection ends, and also when the channel's stream ends or fails under the
// outbound loop. Reading an ended stream again would only repeat its end at once, so
// the next pass opens a fresh channel (or waits for the next connection) instead of
// spinning. Datagrams that meet an ended channel are dropped.
class UDPListener : public std::enable_shared_from_this<UDPListener> {
 public:
  UDPListener(common::Logger logger, std::shared_ptr<SSHTunnel> tun, settings::RemotePtr remote, Udp::socket socket,
              size_t maxMTU);
  virtual ~UDPListener();

  // Serves until ctx ends (success) or a fatal error; the socket is closed on the way
  // out either way.
  virtual awaitable<common::Error> run(common::Context ctx);

  // The bound address (tests bind port 0).
  Udp::endpoint LocalEndpoint() const;

 private:
  // The channel of the moment with its record streams.
  struct UDPChan {
    std::shared_ptr<ssh::Connection> conn;
    std::shared_ptr<ssh::Channel> ch;
    RecordWriter writer;
    RecordReader reader;
    UDPChan(std::shared_ptr<ssh::Connection> c, std::shared_ptr<ssh::Channel> channel)
        : conn(std::move(c)), ch(channel), writer(channel), reader(channel) {}
  };

  awaitable<common::Error> runInbound(common::Context ctx);
  awaitable<common::Error> runOutbound(common::Context ctx);
  awaitable<common::Result<std::shared_ptr<UDPChan>>> getUDPChan(common::Context ctx);
  // Empties the slot when it still holds `c`, closing that channel.
  void dropChan(const std::shared_ptr<UDPChan>& c);
  // Notes a local sender (its text as sent in records), forgetting the one heard from
  // least recently beyond kMaxListenerSenders.
  void rememberSender(const std::string& src, const Udp::endpoint& from);

  common::Logger logger_;
  bool betweenConnections(const common::Error& err) const;
  std::shared_ptr<SSHTunnel> sshTun_;
  settings::RemotePtr remote_;
  Udp::socket socket_;
  std::vector<uint8_t> inbuf_;
  common::AsyncLock slotLock_;
  std::shared_ptr<UDPChan> slot_;
  struct Sender {
    Udp::endpoint endpoint;
    uint64_t used = 0;
  };
  std::map<std::string, Sender> senders_;  // the only addresses answers are sent to
  uint64_t senderTick_ = 0;
  std::shared_ptr<ssh::Connection> watched_;  // the connection whose end clears the slot
  std::atomic<uint64_t> sent_{0}, recv_{0};
};

awaitable<common::Result<std::shared_ptr<UDPListener>>> listenUDP(const common::Logger& logger,
                                                                              std::shared_ptr<SSHTunnel> tun,
                                                                              settings::RemotePtr remote);

// The UDP_MAX_SIZE setting: 9012 bytes unless set; a value of zero or less falls back
// to 9012 and anything above the largest UDP datagram is cut to 65535.
size_t UDPMaxSize();

}  // namespace quillmoth::tunnel

#pragma once
// Inspection of the HTTP that passes through a tunnel's public connections: a pipe of
// an inspected connection carries an observer that hands the exchanges it sees to the
// tunnel's sink. The bytes are the pipe's business alone.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "inspect/exchange.hpp"
#include "net/pipe.hpp"

namespace quillmoth::tunnel {

// The observer of one public connection's pipe (a = the public side, b = the target),
// or null when `sink` is: then the pipe goes as if inspection did not exist.
std::unique_ptr<net::PipeObserver> ObserveConnection(const std::shared_ptr<inspect::ExchangeSink>& sink,
                                                     uint64_t connection_id);

// A public connection of a `tls` tunnel reaches the local TLS listener that ends its
// TLS over loopback: its records name the public connection by the address it came
// from, so that the plaintext's exchanges carry the public connection's id.
class RelayedConnections {
 public:
  void Started(const std::string& from, uint64_t connection_id) { ids_[from] = connection_id; }
  void Ended(const std::string& from) { ids_.erase(from); }
  // The public connection that reached the listener from `from`; 0 when unknown.
  uint64_t Find(const std::string& from) const {
    auto it = ids_.find(from);
    return it == ids_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, uint64_t> ids_;
};

}  // namespace quillmoth::tunnel

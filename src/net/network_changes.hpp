#pragma once
// Changes of this machine's network as the kernel announces them on NETLINK_ROUTE: an
// address added or removed, a route of the main table added, removed or replaced. The
// kernel repeats announcements (IPv6 address lifetimes are refreshed by every router
// advertisement); NetworkState remembers what exists so that only real changes are
// reported. The parsing is sans-I/O; NetworkWatch reads the socket on the loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "net/core_types.hpp"

namespace quillmoth::net {

struct NetworkChange {
  enum class Kind { AddressAdded, AddressRemoved, RouteChanged };
  Kind kind = Kind::AddressAdded;
  std::string interface;  // its name, or "interface N" when it is gone
  bool default_route = false;
  // As people read it: "wlan0 address", "default route", "eth0 route".
  std::string Describe() const;
};

class NetworkState {
 public:
  // `name_of` gives an interface's name from its index (empty when unknown).
  explicit NetworkState(std::function<std::string(int)> name_of);

  // Takes the messages of one datagram: what exists, learnt from a dump.
  void Learn(std::span<const uint8_t> datagram);
  // Takes the messages of one announcement datagram; returns the real changes.
  std::vector<NetworkChange> Apply(std::span<const uint8_t> datagram);

 private:
  std::vector<NetworkChange> take(std::span<const uint8_t> datagram, bool report);
  std::string name(int index) const;
  std::function<std::string(int)> nameOf_;
  std::set<std::vector<uint8_t>> addresses_, routes_;
};

// The interface name of an index on this machine; empty when there is none.
std::string InterfaceName(int index);

class NetworkWatch {
 public:
  // Subscribes to the address and route groups of both families and learns what exists.
  static Result<std::unique_ptr<NetworkWatch>> Open(const Executor& ex);
  ~NetworkWatch();

  // The next changes (waits for announcements until one is a real change); an error
  // when the socket fails or Close was called.
  awaitable<Result<std::vector<NetworkChange>>> Next();
  void Close();

 private:
  struct Impl;
  explicit NetworkWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmoth::net

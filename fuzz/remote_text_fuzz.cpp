// Remote texts on arbitrary bytes. A text decodes to a remote or an error, never both.
// A decoded remote keeps the rules it was checked against (protocols, ports, hosts,
// socks and stdio combinations), its listen and target addresses split back into its
// host and port, and written again in the input syntax it decodes to the same remote.
// (The display form, String(), is no input form: "3000=>3000" does not decode back.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/tcp_stream.hpp"
#include "settings/remote.hpp"

namespace st = quillmoth::settings;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool KnownProto(const std::string& p) { return p == "tcp" || p == "udp" || p == "tls"; }

std::string Unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The address splits into the host (brackets dropped) and the port.
void CheckAddress(const std::string& address, const std::string& host, const std::string& port) {
  std::string h, p;
  Check(quillmoth::net::SplitHostPort(address, h, p) && h == Unbracketed(host) && p == port);
}

// Hosts that the input syntax would read as something else in another position.
bool Ambiguous(const std::string& host) {
  return host == "stdio" || host == "socks" || !st::L4Proto(host).second.empty();
}

// The remote in the input syntax; empty when it has no such form of its own. A
// leading ':' is skipped by the reader and keeps a host "R" from reading as reverse.
std::string InputText(const st::Remote& r) {
  if (Ambiguous(r.LocalHost) || Ambiguous(r.RemoteHost)) return {};
  std::string head = r.Reverse ? "R:" : ":";
  if (r.Stdio) head = "stdio:";
  if (r.Socks) return head + r.LocalHost + ":" + r.LocalPort + ":socks";
  if (r.Stdio) {
    if (r.LocalPort.empty()) return {};
    // A stdio remote's own address is not used; its port stands alone.
    return head + r.LocalPort + "/" + r.LocalProto + ":" + r.RemoteHost + ":" + r.RemotePort + "/" + r.RemoteProto;
  }
  return head + r.LocalHost + ":" + r.LocalPort + "/" + r.LocalProto + ":" + r.RemoteHost + ":" + r.RemotePort + "/" +
         r.RemoteProto;
}

bool Same(const st::Remote& a, const st::Remote& b) {
  return (a.Stdio || a.LocalHost == b.LocalHost) && a.LocalPort == b.LocalPort && a.LocalProto == b.LocalProto &&
         a.RemoteHost == b.RemoteHost && a.RemotePort == b.RemotePort && a.RemoteProto == b.RemoteProto &&
         a.Socks == b.Socks && a.Reverse == b.Reverse && a.Stdio == b.Stdio;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [remote, err] = st::DecodeRemote(text);
  Check((remote == nullptr) == static_cast<bool>(err));
  if (!remote) return 0;
  const st::Remote& r = *remote;

  Check(KnownProto(r.LocalProto) && KnownProto(r.RemoteProto));
  Check(r.LocalProto == r.RemoteProto || r.LocalProto == "tls" || r.RemoteProto == "tls");
  Check(!(r.Stdio && r.Reverse));
  Check(st::ValidURLAuthority(r.LocalHost) && st::ValidURLAuthority(r.RemoteHost));
  if (r.Socks) {
    Check(r.RemoteProto == "tcp" && r.RemoteHost.empty() && r.RemotePort.empty());
    Check(st::isPort(r.LocalPort));
  } else {
    // A lone "stdio" names no port at all.
    Check(st::isPort(r.RemotePort) || (r.Stdio && r.RemotePort.empty() && r.LocalPort.empty()));
    if (!r.RemotePort.empty()) Check(st::isPort(r.LocalPort));
    CheckAddress(r.Target(), r.RemoteHost, r.RemotePort);
  }
  if (!r.Stdio) CheckAddress(r.Local(), r.LocalHost, r.LocalPort);

  const std::string again = InputText(r);
  if (again.empty()) return 0;
  auto [back, back_err] = st::DecodeRemote(again);
  Check(back != nullptr && Same(r, *back) && back->String() == r.String());
  return 0;
}

#pragma once
// The tunnel commands: `tcp` publishes a target by TCP (or TLS to the target with
// --tls); `tls` terminates TLS locally with a certificate for the tunnel's public
// host name. Both configure the tunnel at the gateway, then run the tunnel client.
#include <string>
#include <vector>

namespace quillmoth::app {

// Return only when the tunnel client stopped without error; every other ending
// (usage, fatal errors) ends the process.
void tcp(const std::vector<std::string>& args);
void tls(const std::vector<std::string>& args);

}  // namespace quillmoth::app

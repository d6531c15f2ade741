/*
 * Creates the process's live view, starts it and then serves it on the control socket. The view
 * must already be owned by a shared pointer when Start runs, because Start takes a weak pointer to
 * it.
 */
#include "app/operate/live_service.hpp"

#include <unistd.h>

#include "app/operate/control_api.hpp"
#include "app/operate/control_socket.hpp"
#include "build_settings.hpp"

namespace quillmoth::app {

std::shared_ptr<LiveView> OpenLiveView(const Executor& ex, std::string command, std::optional<std::string> config) {
  ProcessInfo info;
  info.version = build::kVersion;
  info.pid = static_cast<int>(::getpid());
  info.started = std::chrono::system_clock::now();
  info.command = std::move(command);
  info.config = std::move(config);
  auto view = std::make_shared<LiveView>(ex, std::move(info));
  view->Start();
  ServeControlSocket(ex, std::make_shared<const ControlRouter>(view));
  return view;
}

}  // namespace quillmoth::app

#include "app/up/up_runner.hpp"

#include <algorithm>
#include <filesystem>

#include "app/tunnels/run_client.hpp"
#include "common/logger.hpp"
#include "common/tasks.hpp"

namespace quillmoth::app {

UpRunner::UpRunner(const Executor& ex, std::string path, bool verbose, const common::Context& interrupt,
                   BlockingCalls& calls, Supervision& supervision)
    : ex_(ex), path_(std::move(path)), verbose_(verbose), interrupt_(interrupt), calls_(calls),
      supervision_(supervision) {}

void UpRunner::Start(TunnelsFile file) {
  admin_ = file.admin;
  for (size_t i = 0; i < file.tunnels.size(); ++i) start(std::move(file.tunnels[i]), i);
}

void UpRunner::start(NamedTunnel t, size_t index) {
  auto e = std::make_shared<Entry>();
  e->index = index;
  e->tunnel = std::make_unique<UpTunnel>(t, verbose_);
  e->spec = std::move(t);
  // A child of the first SIGINT's context: Ctrl-C still stops them all.
  std::tie(e->stop, e->cancel) = common::Context::WithCancel(interrupt_);
  live_.push_back(e);
  ++running_;
  common::Spawn(ex_, run(std::move(e)));
}

awaitable<void> UpRunner::run(std::shared_ptr<Entry> e) {
  const bool clean = co_await e->tunnel->Run(calls_, e->stop, supervision_, e->index);
  if (!clean) allClean_ = false;
  // Ended on its own (a limit, given up, failed): no longer running, so that a reload
  // of a file that still names it starts it again.
  const bool stopped = live_.remove(e) == 0;
  if (!stopped) {
    supervision_.Ended(e->index);
    ended_.push_back(e->index);
  }
  --running_;
}

void UpRunner::stop(const std::string& name) {
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    if ((*it)->spec.name != name) continue;
    std::shared_ptr<Entry> e = *it;
    live_.erase(it);
    supervision_.Remove(e->index);
    e->cancel();
    return;
  }
}

std::vector<NamedTunnel> UpRunner::runningSpecs() const {
  std::vector<NamedTunnel> out;
  for (const auto& e : live_) out.push_back(e->spec);
  return out;
}

void UpRunner::applyAdmin(const std::string& admin) {
  if (admin == admin_) return;
  common::Logf("The live view's address (admin) changed from %q to %q: it applies at the next start", admin_, admin);
  admin_ = admin;  // said once per change
}

ReloadResult UpRunner::Reload() {
  if (interrupt_.done()) return {};  // stopping: nothing starts any more
  supervision_.Reloading();
  TunnelsFile file = ReadTunnelsFile(path_);
  const std::string name = std::filesystem::path(path_).filename().string();
  ReloadResult r;
  last_.attempted = true;
  last_.time = std::chrono::system_clock::now();
  if (!file.problems.empty()) {
    for (const std::string& line : file.problems) common::WriteLogLine(line);
    common::Logf("Reload of %s failed: every tunnel goes on as it was", name);
    r.problems = std::move(file.problems);
    last_.ok = false;
    last_.first_problem = r.problems.front();
    supervision_.ReloadFailed(last_.first_problem);
    return r;
  }
  r.ok = true;
  r.changes = CompareTunnels(runningSpecs(), file.tunnels);
  last_.ok = true;
  last_.first_problem.clear();

  // Stop before starting: a changed tunnel's old client ends while the new one calls
  // the gateway. The process goes on meanwhile: the file has one tunnel at least.
  // Tunnels that ended on their own leave the reports: the file restarts or drops them.
  for (size_t i : ended_) supervision_.Remove(i);
  ended_.clear();
  for (const std::string& n : r.changes.removed) stop(n);
  for (const std::string& n : r.changes.changed) stop(n);
  std::vector<size_t> started;
  std::list<std::shared_ptr<Entry>> kept;
  live_.swap(kept);  // rebuilt below in the new file's order
  for (NamedTunnel& t : file.tunnels) {
    auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& e) { return e->spec.name == t.name; });
    if (it != kept.end()) {
      live_.push_back(*it);
      continue;
    }
    const size_t index = supervision_.Add(t.name, ViewTunnel(t.settings, t.name, "", 0));
    started.push_back(index);
    start(std::move(t), index);
  }
  common::Logf("%s", ReloadLine(name, r.changes));
  applyAdmin(file.admin);
  supervision_.Reloaded(std::move(started));
  return r;
}

}  // namespace quillmoth::app

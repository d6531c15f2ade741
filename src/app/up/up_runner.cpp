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
      supervision_(supervision), firstOutcome_(ex) {}

void UpRunner::Start(TunnelsFile file) {
  admin_ = file.admin;
  for (size_t i = 0; i < file.tunnels.size(); ++i) live_.push_back(launch(std::move(file.tunnels[i]), i));
}

UpRunner::EntryPtr UpRunner::launch(NamedTunnel t, size_t index) {
  auto e = std::make_shared<Entry>();
  e->index = index;
  e->tunnel = std::make_unique<UpTunnel>(t, verbose_);
  e->spec = std::move(t);
  // The tunnel, owned by the entry, calls this only while the entry lives.
  Entry* raw = e.get();
  e->tunnel->OnFirstOutcome([this, raw](std::optional<std::string> error) {
    raw->first = std::move(error);
    firstOutcome_.Notify();
  });
  // A child of the first SIGINT's context: Ctrl-C still stops them all.
  std::tie(e->stop, e->cancel) = common::Context::WithCancel(interrupt_);
  ++running_;
  common::Spawn(ex_, run(e));
  return e;
}

awaitable<void> UpRunner::run(EntryPtr e) {
  const bool clean = co_await e->tunnel->Run(calls_, e->stop, supervision_, e->index);
  if (!clean) allClean_ = false;
  e->ended = true;
  if (!e->first) e->first = std::optional<std::string>("ended before it came up");
  firstOutcome_.Notify();
  // Ended on its own (a limit, given up, failed): no longer running, so that a reload
  // of a file that still names it starts it again.
  live_.remove(e);
  if (!e->stopped) {
    supervision_.Ended(e->index);
    ended_.push_back(e->index);
  }
  --running_;
}

void UpRunner::stop(const EntryPtr& e) {
  live_.remove(e);
  if (e->stopped) return;
  e->stopped = true;
  supervision_.Remove(e->index);
  e->cancel();
}

UpRunner::EntryPtr UpRunner::find(const std::string& name) const {
  for (const EntryPtr& e : live_) {
    if (e->spec.name == name) return e;
  }
  return nullptr;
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

awaitable<std::optional<ReloadState>> UpRunner::Reload() {
  if (interrupt_.done()) co_return std::nullopt;  // stopping: nothing starts any more
  if (!co_await reloading_.lock(interrupt_)) co_return std::nullopt;
  common::AsyncLockGuard guard(reloading_);
  if (interrupt_.done()) co_return std::nullopt;
  co_return co_await reload();
}

awaitable<void> UpRunner::firstAttempts(const std::vector<EntryPtr>& fresh) {
  const auto deadline = std::chrono::steady_clock::now() + kFirstAttemptLimit;
  for (;;) {
    const bool waiting = std::any_of(fresh.begin(), fresh.end(), [](const EntryPtr& e) { return !e->first; });
    const auto now = std::chrono::steady_clock::now();
    if (!waiting || now >= deadline || interrupt_.done()) co_return;
    co_await firstOutcome_.WaitFor(deadline - now);
  }
}

awaitable<ReloadState> UpRunner::reload() {
  supervision_.Reloading();
  TunnelsFile file = ReadTunnelsFile(path_);
  const std::string name = std::filesystem::path(path_).filename().string();
  ReloadState state;
  state.at = std::chrono::system_clock::now();
  if (!file.problems.empty()) {
    for (const std::string& line : file.problems) common::WriteLogLine(line);
    common::Logf("Reload of %s failed: every tunnel goes on as it was", name);
    state.state = "failed";
    state.error = file.problems.front();
    supervision_.ReloadFailed(file.problems.front());
    co_return state;
  }
  const TunnelChanges changes = CompareTunnels(runningSpecs(), file.tunnels);
  const auto is_changed = [&](const std::string& n) {
    return std::find(changes.changed.begin(), changes.changed.end(), n) != changes.changed.end();
  };
  const auto is_inspected = [&](const std::string& n) {
    return std::find(changes.inspected.begin(), changes.inspected.end(), n) != changes.inspected.end();
  };

  // Tunnels that ended on their own leave the reports: the file restarts or drops them.
  for (size_t i : ended_) supervision_.Remove(i);
  ended_.clear();
  std::vector<ReloadTunnel> removed;
  for (const std::string& n : changes.removed) {
    if (EntryPtr e = find(n)) stop(e);
    removed.push_back({n, "removed", "stopped", std::nullopt});
  }
  // Added and changed tunnels start beside the running ones; the process goes on
  // meanwhile (the file has one tunnel at least).
  std::vector<EntryPtr> fresh;
  std::vector<size_t> started;
  for (const NamedTunnel& t : file.tunnels) {
    if (find(t.name) && !is_changed(t.name)) continue;
    const size_t index = supervision_.Add(t.name, ViewTunnel(t.settings, t.name, "", 0));
    fresh.push_back(launch(t, index));  // a copy: the file's list is walked again below
  }
  co_await firstAttempts(fresh);

  std::list<EntryPtr> next;  // the running set in the new file's order
  for (const NamedTunnel& t : file.tunnels) {
    EntryPtr old = find(t.name);
    auto it = std::find_if(fresh.begin(), fresh.end(), [&](const EntryPtr& e) { return e->spec.name == t.name; });
    if (it == fresh.end()) {  // kept
      if (old) next.push_back(old);
      if (old && is_inspected(t.name)) {  // the same session, inspected or not from now on
        old->spec.settings.inspect = t.settings.inspect;
        supervision_.SetInspect(old->index, t.settings.inspect);
        state.tunnels.push_back({t.name, "changed", "kept", std::nullopt});
        continue;
      }
      state.tunnels.push_back({t.name, "kept", "kept", std::nullopt});
      continue;
    }
    const EntryPtr& e = *it;
    const bool up = e->first && !*e->first && !e->ended;
    std::optional<std::string> why;
    if (!up) why = e->first ? e->first->value_or("ended") : "not up within " + std::to_string(kFirstAttemptLimit.count()) + "s";
    const char* change = is_changed(t.name) ? "changed" : "added";
    if (old) {  // changed: the new one replaces the old one only once it came up
      if (up) {
        stop(old);
        next.push_back(e);
        started.push_back(e->index);
      } else {
        stop(e);
        next.push_back(old);
        why = *why + "; the old one goes on";
      }
      state.tunnels.push_back({t.name, "changed", up ? "up" : "failed", why});
    } else {  // added (or changed, its old one gone meanwhile): it goes on trying, as at start
      if (!e->ended) {
        next.push_back(e);
        started.push_back(e->index);
      }
      if (why && !e->ended) why = *why + "; it goes on trying";
      state.tunnels.push_back({t.name, change, up ? "up" : "failed", why});
    }
  }
  live_.swap(next);
  state.tunnels.insert(state.tunnels.end(), removed.begin(), removed.end());
  for (const ReloadTunnel& t : state.tunnels) {
    if (t.outcome != "failed") continue;
    state.state = "partial";
    state.error = t.name + ": " + *t.error;
    break;
  }
  common::Logf("%s", ReloadLine(name, state.tunnels));
  applyAdmin(file.admin);
  supervision_.Reloaded(std::move(started));
  co_return state;
}

}  // namespace quillmoth::app

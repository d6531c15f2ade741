/*
 * Reports the state of one or more tunnels to a service supervisor through its notify socket, to a
 * metrics endpoint and, after ShowIn, to a live view. A tunnel is known by its index in tunnels_;
 * removal marks an entry and leaves it in place, so indices held by callers and callbacks stay
 * valid. Client events set up in Attach pass through settled(), which tracks a reload, and
 * changed(), which sends the status. A reload runs from Reloading to Reloaded or ReloadFailed, and
 * its READY=1 may wait for the tunnels it started. Without NOTIFY_SOCKET the metrics and the view
 * still work.
 */
#include "app/operate/supervision.hpp"

#include <cstdlib>

#include <boost/asio/steady_timer.hpp>

#include "app/operate/metrics_server.hpp"
#include "build_settings.hpp"
#include "client/retry_decision.hpp"
#include "common/format.hpp"
#include "common/supervisor_notify.hpp"
#include "common/tasks.hpp"

namespace quillmoth::app {
namespace {

// A STATUS= text is one line.
std::string one_line(std::string text) {
  // A notify message is a list of assignments, one per line, so a line break inside an error text
  // would start another assignment.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Proves to the supervisor that the loop runs: WATCHDOG=1 at half the interval it
// asked for, whether or not the tunnel is connected, since the client itself takes
// care of a lost connection (its back-off alone may last longer than the interval).
awaitable<void> watchdog_loop(std::chrono::microseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Sent before the first wait, and directly rather than through notify(), so it goes on after
    // STOPPING=1 while the process is still closing.
    common::NotifySupervisor("WATCHDOG=1");
    // An interval of 30 s gives a message every 15 s, which leaves room for one late wake-up.
    timer.expires_after(interval / 2);
    auto [ec] = co_await timer.async_wait(kUse);
    if (ec) co_return;
  }
}

// A label value of the text format: backslash, double quote and line feed escaped.
std::string label_value(const std::string& v) {
  // The name a"b becomes a\"b, and a line feed becomes a backslash and the letter n, so a name
  // cannot end its label or its line early.
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// labelled_ is settled here, before the body fills in a nameless entry, and it decides the form of
// both the status text and the metrics. The callbacks registered below hold `this`, so the object
// must stay at its address and outlive them.
Supervision::Supervision(const Executor& ex, std::vector<std::string> names, const common::Context& interrupt)
    : ex_(ex), labelled_(!names.empty()) {
  // No names means one nameless tunnel, so tunnels_ is not empty and summary() may take its front.
  if (names.empty()) names.emplace_back();
  for (auto& n : names) tunnels_.push_back(Tunnel{std::move(n), {}, nullptr, false});

  const char* socket = std::getenv("NOTIFY_SOCKET");
  // A variable that is set but empty counts as no supervisor.
  notify_ = socket != nullptr && *socket != '\0';
  if (notify_) {
    const auto interval = common::SupervisorWatchdogInterval();
    watchdog_ = interval.count() > 0;
    if (watchdog_) common::Spawn(ex_, watchdog_loop(interval));
    onInterrupt_ = interrupt.on_cancel([this] { Stopping(); });
  }
  ServeMetrics(ex_, MetricsHandlers{[this] { return metrics(); }, [this] { return ready(); }});
}

// ids[i] belongs to tunnel i; a tunnel beyond the end of the list is simply not shown. Call this
// before Attach, which hands a client to the view only if the view is already there.
void Supervision::ShowIn(std::shared_ptr<LiveView> view, std::vector<LiveView::TunnelId> ids) {
  view_ = std::move(view);
  viewIds_ = std::move(ids);
}

void Supervision::Attach(size_t i, client::Client& cl, std::string address) {
  Tunnel& t = tunnels_.at(i);
  if (view_ && i < viewIds_.size()) {
    if (!address.empty()) view_->SetPublicAddress(viewIds_[i], address);
    view_->Attach(viewIds_[i], cl);
  }
  t.counters = cl.counters();
  // Moved only now because the view above still needed the address.
  t.address = std::move(address);
  // The events serve the supervisor alone; without one they are not set.
  if (!notify_) return;
  // The callbacks capture the index, not `t`: Add may grow the vector and move its entries, which
  // would leave a reference dangling.
  cl.SetEvents(client::Client::Events{
      .up =
          [this, i] {
            if (tunnels_[i].removed) return;  // stopped by a reload, still closing
            settled(i);
            changed(summary());
          },
      .retrying =
          [this, i](uint64_t attempt, const std::string& reason) {
            if (tunnels_[i].removed) return;
            // A failed attempt settles a tunnel as well, so one that cannot connect does not hold
            // up a reload. It comes before changed() so that the reconnecting text, not the
            // summary sent with READY=1, is the last status.
            settled(i);
            // The immediate retry after a dead path is not one of the counted attempts.
            std::string text = attempt == 0 ? "Reconnecting" : common::Sprintf("Reconnecting (attempt %d)", attempt);
            text += ": " + reason;
            // With several tunnels the text reads like "web: Reconnecting (attempt 2): timed out;
            // 1 of 2 tunnels up: api".
            if (labelled_) text = tunnels_[i].name + ": " + text + "; " + summary();
            changed(text);
          },
      .alive =
          [this] {
            if (watchdog_) notify("WATCHDOG=1");
          },
  });
}

void Supervision::Ended(size_t i) {
  // Set before changed(), whose ready() skips ended tunnels: when one of two ends and the other is
  // up, this call may send the first READY=1.
  tunnels_.at(i).ended = true;
  settled(i);
  if (view_ && i < viewIds_.size()) view_->Ended(viewIds_[i], "ended");
  if (notify_) changed(summary());
}

// Takes the tunnel off the list a reload waits for; it sends something only when that empties the
// list.
void Supervision::Retrying(size_t i) { settled(i); }

size_t Supervision::Add(std::string name, TunnelSpec view) {
  tunnels_.push_back(Tunnel{std::move(name), {}, nullptr, false});
  if (view_) {
    // Brings viewIds_ to the old tunnel count, so the new id lands at the new tunnel's index: with
    // four tunnels now, it is cut or padded to 3 and the id goes to index 3.
    viewIds_.resize(tunnels_.size() - 1);
    viewIds_.push_back(view_->AddTunnel(std::move(view)));
  }
  return tunnels_.size() - 1;
}

// The entry stays so that later indices do not shift. `ended` takes it out of ready(), `removed`
// out of the summary and the metrics, and both silence a client that is still closing.
void Supervision::Remove(size_t i) {
  tunnels_.at(i).ended = true;
  tunnels_.at(i).removed = true;
  settled(i);
  if (view_ && i < viewIds_.size()) view_->RemoveTunnel(viewIds_[i]);
}

void Supervision::SetInspect(size_t i, bool on) {
  if (view_ && i < viewIds_.size()) view_->SetInspect(viewIds_[i], on);
}

void Supervision::Reloading() {
  if (!notify_) return;
  reload_ = Reload::Applying;
  // Forgets the tunnels an earlier, unfinished reload was waiting for.
  pending_.clear();
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch());  // CLOCK_MONOTONIC
  // After RELOADING=1 the supervisor waits for a READY=1, so each reload must go on to Reloaded or
  // ReloadFailed. The timestamp goes in the same message, on the monotonic clock.
  notify(common::Sprintf("RELOADING=1\nMONOTONIC_USEC=%d\nSTATUS=Reloading", now.count()));
}

// With started = {2, 3}, 2 already up and 3 still connecting, pending_ becomes {3}, and READY=1
// goes out when 3 comes up, fails an attempt or ends. With nothing pending it goes out at once.
void Supervision::Reloaded(std::vector<size_t> started) {
  if (!notify_ || reload_ != Reload::Applying) return;
  reload_ = Reload::Waiting;
  pending_.clear();
  for (size_t i : started) {
    if (!tunnels_.at(i).ended && !tunnels_.at(i).up()) pending_.push_back(i);
  }
  readyAfterReload();
}

// Also valid while Reloaded is still waiting. READY=1 is sent despite the failure because it is
// what ends the reload for the supervisor; the status carries the problem.
void Supervision::ReloadFailed(const std::string& first_problem) {
  if (!notify_ || reload_ == Reload::None) return;
  reload_ = Reload::None;
  readySent_ = true;
  pending_.clear();
  notify("READY=1\nSTATUS=" + one_line("Reload failed: " + first_problem));
}

// Called on each outcome of a tunnel, and without effect outside the waiting phase. Erasing an
// index that is not pending changes nothing, so repeated calls do no harm.
void Supervision::settled(size_t i) {
  if (reload_ != Reload::Waiting) return;
  std::erase(pending_, i);
  readyAfterReload();
}

void Supervision::readyAfterReload() {
  if (reload_ != Reload::Waiting || !pending_.empty()) return;
  reload_ = Reload::None;
  // This counts as the one READY=1 that changed() would otherwise send, even if a tunnel is still
  // down.
  readySent_ = true;
  notify("READY=1\nSTATUS=" + one_line(summary()));
}

void Supervision::Stopping() {
  if (!notify_ || stoppingSent_) return;
  // Must come before the flag is set, since notify() then drops everything but the watchdog
  // message.
  notify("STOPPING=1\nSTATUS=Stopping");
  stoppingSent_ = true;
}

// True when at least one tunnel has not ended and all of those are up. One up and one ended gives
// true; all ended gives false.
bool Supervision::ready() const {
  bool running = false;
  for (const Tunnel& t : tunnels_) {
    if (t.ended) continue;
    if (!t.up()) return false;
    running = true;
  }
  return running;
}

std::string Supervision::summary() const {
  if (!labelled_) {
    const Tunnel& t = tunnels_.front();
    if (!t.up()) return "Tunnel down";
    return t.address.empty() ? "Tunnel up" : "Tunnel up: " + t.address;
  }
  size_t up = 0, listed = 0;
  std::string names;
  for (const Tunnel& t : tunnels_) {
    // Removed tunnels leave the total, but ended ones still count in it. With web up at address A
    // and api down, the text is "1 of 2 tunnels up: web A".
    if (t.removed) continue;
    ++listed;
    if (!t.up()) continue;
    ++up;
    names += (names.empty() ? ": " : ", ") + t.name;
    if (!t.address.empty()) names += " " + t.address;
  }
  return common::Sprintf("%d of %d tunnels up%s", up, listed, names);
}

void Supervision::changed(const std::string& status) {
  std::string message;
  // READY=1 goes with the first status sent while ready() holds, in the same message. A later drop
  // does not take it back; it only changes the status.
  if (!readySent_ && ready()) {
    readySent_ = true;
    message = "READY=1\n";
  }
  notify(message + "STATUS=" + one_line(status));
}

void Supervision::notify(const std::string& message) const {
  // The comparison is with the exact text, so a watchdog message with anything added would be
  // dropped too. notify_ is not tested here: the callers are reached only when it is set.
  if (stoppingSent_ && message != "WATCHDOG=1") return;  // the last word was STOPPING
  common::NotifySupervisor(message);
}

std::string Supervision::metrics() const {
  std::string out;
  // Opens a metric; its samples must follow directly, because the text format keeps the lines of
  // one metric together. Hence the loops run over metrics first and tunnels second.
  const auto family = [&out](const char* name, const char* type, const char* help) {
    out += common::Sprintf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  };
  // One sample per tunnel; `extra` adds labels of the sample's own.
  const auto samples = [&](const char* name, const std::string& extra, auto value) {
    for (const Tunnel& t : tunnels_) {
      if (t.removed) continue;
      // Tunnel web with extra direction="to_target" gives {tunnel="web",direction="to_target"}; a
      // nameless tunnel without extra gets no braces. `extra` is inserted as it is, so its caller
      // must escape it.
      std::string labels = labelled_ ? "tunnel=\"" + label_value(t.name) + "\"" : std::string();
      if (!extra.empty()) labels += (labels.empty() ? "" : ",") + extra;
      out += name;
      if (!labels.empty()) out += "{" + labels + "}";
      out += " " + value(t) + "\n";
    }
  };
  // Turns a pointer to a counter member into a function that reads it. Before Attach there are no
  // counters and the sample is 0, so the series exists from the start.
  const auto count = [](auto member) {
    return [member](const Tunnel& t) { return t.counters ? std::to_string((*t.counters.*member).load()) : "0"; };
  };

  family("quillmoth_build_info", "gauge", "The program's version, as a label; the value is always 1.");
  out += common::Sprintf("quillmoth_build_info{version=\"%s\"} 1\n", label_value(build::kVersion));
  family("quillmoth_tunnel_up", "gauge",
         "1 while the tunnel's SSH session is established and the server accepted its configuration.");
  samples("quillmoth_tunnel_up", "", [](const Tunnel& t) { return std::string(t.up() ? "1" : "0"); });
  family("quillmoth_public_connections_open", "gauge", "Public connections open now.");
  samples("quillmoth_public_connections_open", "", count(&tunnel::TrafficCounters::connections_open));
  family("quillmoth_public_connections_total", "counter", "Public connections accepted.");
  samples("quillmoth_public_connections_total", "", count(&tunnel::TrafficCounters::connections_total));
  family("quillmoth_forwarded_bytes_total", "counter",
         "Bytes carried by public connections that have closed, from the public side to the target "
         "(to_target) and back (to_public).");
  samples("quillmoth_forwarded_bytes_total", "direction=\"to_target\"", count(&tunnel::TrafficCounters::bytes_to_target));
  samples("quillmoth_forwarded_bytes_total", "direction=\"to_public\"", count(&tunnel::TrafficCounters::bytes_to_public));
  family("quillmoth_reconnects_total", "counter",
         "New attempts after a failed or dropped connection, by why it ended: the client found the path dead "
         "(keepalive, resumed, network_change, socket_timeout), the session ended (disconnected), or an error.");
  // Writes a sample for each reason, zeros included; the number r serves both as the enum value
  // and as the index into reconnects_by_reason.
  for (size_t r = 0; r < client::kDropReasons; ++r) {
    const std::string label = std::string("reason=\"") + client::ReasonLabel(static_cast<client::DropReason>(r)) + "\"";
    samples("quillmoth_reconnects_total", label, [r](const Tunnel& t) {
      return t.counters ? std::to_string(t.counters->reconnects_by_reason[r].load()) : std::string("0");
    });
  }
  family("quillmoth_target_dial_failures_total", "counter",
         "Failed dials to the tunnel's target, by reason (refused, timeout, unreachable, tls, pin, other).");
  for (size_t i = 0; i < tunnel::kDialFailureKinds; ++i) {
    const auto why = static_cast<tunnel::DialFailure>(i);
    samples("quillmoth_target_dial_failures_total", common::Sprintf("reason=\"%s\"", tunnel::DialFailureName(why)),
            [i](const Tunnel& t) { return std::to_string(t.counters ? t.counters->target.Snapshot().failures_total[i] : 0); });
  }
  family("quillmoth_target_failing", "gauge",
         "1 from a failed dial to the tunnel's target until a dial to it succeeds again.");
  samples("quillmoth_target_failing", "", [](const Tunnel& t) {
    return std::string(t.counters && t.counters->target.failing() ? "1" : "0");
  });
  family("quillmoth_connect_latency_seconds", "gauge",
         "The time the server took to accept the tunnel's configuration, last connection.");
  samples("quillmoth_connect_latency_seconds", "", [](const Tunnel& t) {
    // Nanoseconds to seconds, with nine decimals so that no nanosecond is lost: 48500000 gives
    // 0.048500000.
    const double ns = t.counters ? static_cast<double>(t.counters->last_latency_ns.load()) : 0.0;
    return common::Sprintf("%.9f", ns / 1e9);
  });
  return out;
}

}  // namespace quillmoth::app

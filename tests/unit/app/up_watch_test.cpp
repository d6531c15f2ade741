// Following the tunnels file: changes that are easy to miss (a queue overflow that
// dropped the file's event, an edit of a symbolic link's target) and a file written
// without pause, which must still be applied.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/up/up_watch.hpp"
#include "common/tasks.hpp"

using namespace quillmoth;
using namespace quillmoth::app;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Watch : ::testing::Test {
  fs::path dir;
  asio::io_context io;
  int calls = 0;
  std::optional<Clock::time_point> first_call;

  void SetUp() override {
    char tmpl[] = "/tmp/qm-watch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::unique_ptr<FileWatcher> watch(const fs::path& path, common::Duration settle, common::Duration longest) {
    auto w = std::make_unique<FileWatcher>(io.get_executor(), path.string(), settle, longest, [this] {
      ++calls;
      if (!first_call) first_call = Clock::now();
    });
    EXPECT_FALSE(w->Start());
    return w;
  }
  // Runs the loop until the watcher called or `limit` passed.
  void run_until_called(common::Duration limit) {
    const auto end = Clock::now() + limit;
    while (calls == 0 && Clock::now() < end) io.run_for(50ms);
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
};

TEST_F(Watch, OverflowOfTheEventQueueCountsAsAChange) {
  const fs::path file = dir / "tunnels.toml";
  write(file, "a\n");
  auto w = watch(file, 20ms, 1s);
  // The loop does not read meanwhile: other files' events fill the kernel's queue
  // (16384 by default, 3 events a file here), so the file's own is dropped.
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  int limit = 16384;
  limit_file >> limit;
  for (int i = 0; i < limit / 3 + 100; ++i) {
    const fs::path other = dir / ("other-" + std::to_string(i));
    ::close(::open(other.c_str(), O_CREAT | O_WRONLY, 0600));
    ::unlink(other.c_str());
  }
  write(file, "b\n");
  run_until_called(5s);
  EXPECT_EQ(calls, 1);
}

TEST_F(Watch, EditOfTheTargetOfALinkedFileIsAChange) {
  fs::create_directory(dir / "real");
  fs::create_directory(dir / "conf");
  write(dir / "real" / "tunnels.toml", "a\n");
  fs::create_symlink(dir / "real" / "tunnels.toml", dir / "conf" / "tunnels.toml");
  auto w = watch(dir / "conf" / "tunnels.toml", 20ms, 1s);
  write(dir / "real" / "tunnels.toml", "b\n");  // in place, in the target's folder
  run_until_called(5s);
  EXPECT_EQ(calls, 1);

  // The link turned to another target: edits of the new one count from then on.
  fs::create_directory(dir / "other");
  write(dir / "other" / "tunnels.toml", "c\n");
  fs::remove(dir / "conf" / "tunnels.toml");
  fs::create_symlink(dir / "other" / "tunnels.toml", dir / "conf" / "tunnels.toml");
  calls = 0;
  run_until_called(5s);
  EXPECT_EQ(calls, 1);
  calls = 0;
  write(dir / "other" / "tunnels.toml", "d\n");
  run_until_called(5s);
  EXPECT_EQ(calls, 1);
}

TEST_F(Watch, WritesWithoutPauseAreAppliedAfterTheLongestWait) {
  const fs::path file = dir / "tunnels.toml";
  write(file, "a\n");
  auto w = watch(file, 500ms, 1s);
  // A write every 100 ms for 4 s: never half a second of quiet.
  const auto start = Clock::now();
  asio::steady_timer timer(io);
  int n = 0;
  std::function<void()> next = [&] {
    write(file, std::to_string(n++) + "\n");
    if (Clock::now() - start > 4s) return;
    timer.expires_after(100ms);
    timer.async_wait([&](ErrorCode) { next(); });
  };
  next();
  io.run_for(5s);
  ASSERT_TRUE(first_call.has_value());
  EXPECT_LT(*first_call - start, 3s);  // 1 s after the first write, with room for a slow machine
  EXPECT_GE(calls, 2);                 // and again after the next longest wait
}

}  // namespace

// The tunnels file of `up`: what a good file gives, and the exact line for each kind
// of mistake, with its place in the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/up/up_changes.hpp"
#include "app/up/up_file.hpp"

using namespace quillmoth::app;
namespace fs = std::filesystem;

namespace {

class UpFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-up-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "tunnels.toml").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name) << text;
  }
  // A self-signed certificate and its key, as site.crt and site.key.
  void make_certificate() const {
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                            "-subj /CN=localhost -keyout " + (dir_ / "site.key").string() + " -out " +
                            (dir_ / "site.crt").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  TunnelsFile parse(const std::string& text) const { return ParseTunnelsFile(text, path_); }

  fs::path dir_;
  std::string path_;
};

TEST_F(UpFile, SettingsDefaultsAndRelativePaths) {
  make_certificate();
  auto f = parse(R"(# two tunnels
[[tunnel]]
name = "web"
type = "tcp"
targetport = 8080
header = ["x-team: blue", "X-TEAM: red", "X-Other: a b "]

[[tunnel]]
name = "site-2.b_c"
type = "tls"
target = "localhost"
targetport = 8443
tls = true
tls_pin_cert = "site.crt"
tls_ca = "site.crt"
tls_skip_verify = true
allowlist = "10.0.0.0/8,192.168.0.0/16"
expire = 600
max_concurrent = 5
max_connections = 1
proxy = "socks5h://user:pw@127.0.0.1:1080"
cert = "site.crt"
key = "site.key"
inspect = true
)");
  ASSERT_EQ(f.problems, std::vector<std::string>{});
  ASSERT_EQ(f.tunnels.size(), 2u);
  EXPECT_EQ(f.admin, "");
  EXPECT_EQ(f.inspect.max_exchanges, 1000);
  EXPECT_EQ(f.inspect.max_bytes, 32 << 20);

  const auto& web = f.tunnels[0];
  EXPECT_EQ(web.name, "web");
  EXPECT_EQ(web.settings.type, TunnelType::TCP);
  EXPECT_EQ(web.settings.target, "127.0.0.1");
  EXPECT_EQ(web.settings.targetport, 8080);
  EXPECT_FALSE(web.settings.tls);
  EXPECT_EQ(web.settings.expire, 36000);
  EXPECT_EQ(web.settings.max_concurrent, 10);
  EXPECT_EQ(web.settings.max_connections, 0);  // no limit, unlike the flag
  EXPECT_TRUE(web.settings.pin.empty());
  EXPECT_FALSE(web.settings.inspect);
  // The header flag's rules: canonical names, the last value of a name wins.
  EXPECT_EQ(web.settings.headers, (quillmoth::client::Header{{"X-Team", {"red"}}, {"X-Other", {"a b"}}}));

  const auto& site = f.tunnels[1];
  EXPECT_EQ(site.name, "site-2.b_c");
  EXPECT_EQ(site.settings.type, TunnelType::TLS);
  EXPECT_EQ(site.settings.target, "localhost");
  EXPECT_TRUE(site.settings.tls);
  EXPECT_TRUE(site.settings.tls_skip_verify);
  EXPECT_EQ(site.settings.pin.size(), 32u);
  EXPECT_EQ(site.settings.tls_ca, (dir_ / "site.crt").string());
  EXPECT_EQ(site.settings.cert, (dir_ / "site.crt").string());
  EXPECT_EQ(site.settings.key, (dir_ / "site.key").string());
  EXPECT_EQ(site.settings.allowlist, "10.0.0.0/8,192.168.0.0/16");
  EXPECT_EQ(site.settings.expire, 600);
  EXPECT_EQ(site.settings.max_concurrent, 5);
  EXPECT_EQ(site.settings.max_connections, 1);
  EXPECT_EQ(site.settings.proxy, "socks5h://user:pw@127.0.0.1:1080");
  EXPECT_TRUE(site.settings.inspect);
}

TEST_F(UpFile, InspectTableSetsTheBudget) {
  auto f = parse("[inspect]\nmax_exchanges = 50\nmax_bytes = 1048576\n[[tunnel]]\nname = \"web\"\ntype = \"tcp\"\ntargetport = 80\n");
  ASSERT_EQ(f.problems, std::vector<std::string>{});
  EXPECT_EQ(f.inspect.max_exchanges, 50);
  EXPECT_EQ(f.inspect.max_bytes, 1048576);
}

TEST_F(UpFile, EachMistakeIsNamedWithItsPlace) {
  write("not-a-cert.pem", "nothing here\n");
  const std::string head = "[[tunnel]]\nname = \"web\"\ntype = \"tcp\"\n";  // lines 1 to 3
  const std::string F = path_;
  const std::string D = dir_.string();
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"unknown key", head + "targetport = 80\ntargtport = 8080\n",
       {F + ":5:1: tunnel \"web\": unknown key \"targtport\""}},
      {"wrong type", head + "targetport = \"80\"\n", {F + ":4:14: tunnel \"web\": \"targetport\" must be an integer"}},
      {"wrong types", head + "targetport = 80\ntls = \"yes\"\nheader = \"A: b\"\nexpire = 1.5\n",
       {F + ":5:7: tunnel \"web\": \"tls\" must be true or false",
        F + ":6:10: tunnel \"web\": \"header\" must be an array of strings",
        F + ":7:10: tunnel \"web\": \"expire\" must be an integer"}},
      {"missing target port", head, {F + ":1:1: tunnel \"web\": Target port is required"}},
      {"empty target", head + "target = \"\"\ntargetport = 80\n", {F + ":4:10: tunnel \"web\": Target is required"}},
      {"port out of range", head + "targetport = 65536\n",
       {F + ":4:14: tunnel \"web\": \"targetport\" must be from 1 to 65535"}},
      {"target that makes no remote", head + "target = \"a b\"\ntargetport = 80\n",
       {F + ":4:10: tunnel \"web\": invalid target \"a b\": Invalid host"}},
      {"duplicate name", head + "targetport = 80\n[[tunnel]]\nname = \"web\"\ntype = \"tcp\"\ntargetport = 81\n",
       {F + ":6:8: tunnel \"web\": duplicate name (first at line 2)"}},
      {"invalid allow-list", head + "targetport = 80\nallowlist = \"10.0.0.0/8,\"\n",
       {F + ":5:13: tunnel \"web\": Invalid CIDR range in allowlist \"10.0.0.0/8,\""}},
      {"unreadable pin file", head + "targetport = 80\ntls_pin_cert = \"missing.pem\"\n",
       {F + ":5:16: tunnel \"web\": Could not read certificate: open " + D +
        "/missing.pem: no such file or directory"}},
      {"pin file without a certificate", head + "targetport = 80\ntls_pin_cert = \"not-a-cert.pem\"\n",
       {F + ":5:16: tunnel \"web\": failed to parse certificate PEM"}},
      {"unreadable target CA", head + "targetport = 80\ntls_ca = \"/nonexistent/ca.pem\"\n",
       {F + ":5:10: tunnel \"web\": Failed to load file: /nonexistent/ca.pem"}},
      {"unreadable certificate", "[[tunnel]]\nname = \"web\"\ntype = \"tls\"\ntargetport = 80\ncert = \"c.pem\"\nkey = \"k.pem\"\n",
       {F + ":5:8: tunnel \"web\": loading certificates: open " + D + "/c.pem: no such file or directory"}},
      {"certificate for a tcp tunnel", head + "targetport = 80\ncert = \"c.pem\"\n",
       {F + ":5:1: tunnel \"web\": \"cert\" is for \"tls\" tunnels only"}},
      {"header without a colon", head + "targetport = 80\nheader = [\"X-Team: blue\", \"nocolon\"]\n",
       {F + ":5:27: tunnel \"web\": invalid header (nocolon). Should be in the format \"HeaderName: HeaderContent\""}},
      {"proxy that is no proxy address", head + "targetport = 80\nproxy = \"localhost:3128\"\n",
       {F + ":5:9: tunnel \"web\": \"proxy\" must be an http://, socks:// or socks5h:// address with a host"}},
      {"missing name and type", "[[tunnel]]\ntargetport = 80\n",
       {F + ":1:1: tunnel 1: missing \"name\"", F + ":1:1: tunnel 1: missing \"type\" (\"tcp\" or \"tls\")"}},
      {"bad name and type", "[[tunnel]]\nname = \"a: b\"\ntype = \"udp\"\ntargetport = 80\ncert = \"c.pem\"\n",
       {F + ":2:8: tunnel 1: invalid name \"a: b\": use letters, digits, \".\", \"_\" and \"-\"",
        F + ":3:8: tunnel 1: \"type\" must be \"tcp\" or \"tls\""}},
      {"single table", "[tunnel]\nname = \"web\"\n",
       {F + ":1:1: \"tunnel\" must be an array of tables: write [[tunnel]]"}},
      {"other top-level key", "tunnels = []\n" + head + "targetport = 80\n",
       {F + ":1:1: unknown key \"tunnels\": the file holds [[tunnel]] tables, \"admin\" and [inspect]"}},
      {"inspect that is not true or false", head + "targetport = 80\ninspect = \"yes\"\n",
       {F + ":5:11: tunnel \"web\": \"inspect\" must be true or false"}},
      {"inspect budget mistakes", "[inspect]\nmax_exchanges = 0\nmax_byte = 5\ninspect = 3\n" + head + "targetport = 80\n",
       {F + ":2:17: [inspect]: \"max_exchanges\" must be a positive integer",
        F + ":3:1: [inspect]: unknown key \"max_byte\" (max_exchanges, max_bytes)",
        F + ":4:1: [inspect]: unknown key \"inspect\" (max_exchanges, max_bytes)"}},
      {"admin without a port", "admin = \"127.0.0.1\"\n" + head + "targetport = 80\n",
       {F + ":1:9: \"admin\" must be a \"host:port\" text, such as \"127.0.0.1:4040\""}},
      {"admin port out of range", "admin = \":65536\"\n" + head + "targetport = 80\n",
       {F + ":1:9: \"admin\" must be a \"host:port\" text, such as \"127.0.0.1:4040\""}},
      {"admin as a number", "admin = 4040\n" + head + "targetport = 80\n",
       {F + ":1:9: \"admin\" must be a \"host:port\" text, such as \"127.0.0.1:4040\""}},
      {"no tunnels", "# nothing yet\n", {F + ": no tunnels: add a [[tunnel]] table"}},
      {"not TOML", head + "targetport = \n",
       {F + ":4:14: Error while parsing key-value pair: expected value, saw '\\n'"}},
      {"problems of two tunnels, in file order",
       head + "targetport = 80\nallowlist = \"x\"\n[[tunnel]]\nname = \"api\"\ntype = \"tls\"\n",
       {F + ":5:13: tunnel \"web\": Invalid CIDR range in allowlist \"x\"",
        F + ":6:1: tunnel \"api\": Target port is required"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = parse(c.text);
    EXPECT_EQ(f.problems, c.lines);
    EXPECT_TRUE(f.tunnels.empty());
  }
}

TEST_F(UpFile, AdminAddress) {
  const std::string tunnel = "[[tunnel]]\nname = \"web\"\ntype = \"tcp\"\ntargetport = 80\n";
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:4040", "127.0.0.1:4040"},
      {":4040", "127.0.0.1:4040"},
      {"[::1]:4040", "[::1]:4040"},
      {"localhost:80", "localhost:80"},
  };
  for (const auto& [written, kept] : cases) {
    auto f = parse("admin = \"" + written + "\"\n" + tunnel);
    EXPECT_EQ(f.problems, std::vector<std::string>{}) << written;
    EXPECT_EQ(f.admin, kept);
  }
}

// A reload compares by name, with every setting as read: a relative path that names
// the same file, or a default written out, is no change.
TEST_F(UpFile, ReloadComparesTunnelsByName) {
  make_certificate();
  auto running = parse(R"(
[[tunnel]]
name = "db"
type = "tcp"
targetport = 5432
tls_ca = "site.crt"
[[tunnel]]
name = "old"
type = "tcp"
targetport = 1
[[tunnel]]
name = "web"
type = "tcp"
targetport = 8080
)");
  auto next = parse(R"(
[[tunnel]]
name = "api"
type = "tls"
targetport = 8443
[[tunnel]]
name = "web"
type = "tcp"
targetport = 8080
allowlist = "10.0.0.0/8"
[[tunnel]]
name = "db"
type = "tcp"
target = "127.0.0.1"
targetport = 5432
max_connections = 0
inspect = true
tls_ca = ")" + dir_.string() + R"(/site.crt"
)");
  ASSERT_EQ(running.problems, std::vector<std::string>{});
  ASSERT_EQ(next.problems, std::vector<std::string>{});
  TunnelChanges c = CompareTunnels(running.tunnels, next.tunnels);
  EXPECT_EQ(c.added, std::vector<std::string>{"api"});
  EXPECT_EQ(c.removed, std::vector<std::string>{"old"});
  EXPECT_EQ(c.changed, std::vector<std::string>{"web"});
  EXPECT_EQ(c.kept, std::vector<std::string>{"db"});
  // `inspect` alone changed: kept (the same session), switched in place.
  EXPECT_EQ(c.inspected, std::vector<std::string>{"db"});
  EXPECT_FALSE(c.none());
  c = CompareTunnels(next.tunnels, next.tunnels);
  EXPECT_TRUE(c.none());
}

// The line names what each tunnel became; one that failed is told with its error.
TEST(ReloadLine, TellsEachTunnelsOutcome) {
  const std::vector<ReloadTunnel> applied = {{"api", "added", "up", {}},
                                             {"web", "changed", "up", {}},
                                             {"db", "kept", "kept", {}},
                                             {"old", "removed", "stopped", {}}};
  EXPECT_EQ(ReloadLine("tunnels.toml", applied), "Reloaded tunnels.toml: added api; removed old; changed web; kept db");
  EXPECT_EQ(ReloadLine("tunnels.toml", {{"db", "kept", "kept", {}}}), "Reloaded tunnels.toml: nothing changed");
  EXPECT_EQ(ReloadLine("t.toml", {{"a", "removed", "stopped", {}}, {"b", "removed", "stopped", {}}}),
            "Reloaded t.toml: removed a, b");
  const std::vector<ReloadTunnel> in_part = {{"api", "added", "failed", "gateway: 503; it goes on trying"},
                                             {"web", "changed", "failed", "connection refused; the old one goes on"},
                                             {"db", "kept", "kept", {}}};
  EXPECT_EQ(ReloadLine("tunnels.toml", in_part),
            "Reloaded tunnels.toml in part: kept db; failed api (gateway: 503; it goes on trying), "
            "web (connection refused; the old one goes on)");
}

// What is no small regular file is refused before it is read, whichever file of the
// tunnels file it is: the file itself, or a certificate, key or CA it names. Reading
// any of them would block the loop (a FIFO nobody writes), or fill memory without
// end (/dev/zero) or far beyond what such a file needs (a 50 MB file).
TEST_F(UpFile, NoSmallRegularFileIsRefusedBeforeItIsRead) {
  make_certificate();
  const std::string D = dir_.string();
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_directory(dir_ / "folder");
  std::ofstream(dir_ / "large").close();
  fs::resize_file(dir_ / "large", 50'000'000);  // sparse: nothing is written
  struct Bad {
    const char* name;
    std::string reason;
  } bad[] = {
      {"large", "larger than 1 MiB"},
      {"folder", "not a regular file (a directory)"},
      {"fifo", "not a regular file (a FIFO)"},
      {"zero", "not a regular file (a character device)"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    const std::string file = D + "/" + b.name;
    EXPECT_EQ(ReadTunnelsFile(file).problems, std::vector<std::string>{file + ": " + b.reason});
    const std::string head = "[[tunnel]]\nname = \"web\"\ntype = \"tls\"\ntargetport = 80\n";
    EXPECT_EQ(parse(head + "tls_ca = \"" + b.name + "\"\n").problems,
              std::vector<std::string>{path_ + ":5:10: tunnel \"web\": Failed to load file: " + file + ": " + b.reason});
    EXPECT_EQ(parse(head + "tls_pin_cert = \"" + b.name + "\"\n").problems,
              std::vector<std::string>{path_ + ":5:16: tunnel \"web\": Could not read certificate: " + file + ": " +
                                       b.reason});
    EXPECT_EQ(parse(head + "cert = \"" + b.name + "\"\nkey = \"site.key\"\n").problems,
              std::vector<std::string>{path_ + ":5:8: tunnel \"web\": loading certificates: open " + file + ": " +
                                       b.reason});
    EXPECT_EQ(parse(head + "cert = \"site.crt\"\nkey = \"" + b.name + "\"\n").problems,
              std::vector<std::string>{path_ + ":5:8: tunnel \"web\": loading certificates: open " + file + ": " +
                                       b.reason});
  }
  // A link to a good file is followed, and a file of exactly 1 MiB is still read.
  const std::string good = "[[tunnel]]\nname = \"web\"\ntype = \"tcp\"\ntargetport = 80\n";
  write("exact.toml", good + "#" + std::string((1 << 20) - good.size() - 2, 'x') + "\n");
  ASSERT_EQ(fs::file_size(dir_ / "exact.toml"), 1u << 20);
  fs::create_symlink(dir_ / "exact.toml", dir_ / "link.toml");
  const TunnelsFile linked = ReadTunnelsFile(D + "/link.toml");
  EXPECT_EQ(linked.problems, std::vector<std::string>{});
  EXPECT_EQ(linked.tunnels.size(), 1u);
}

TEST_F(UpFile, UnreadableFile) {
  auto f = ReadTunnelsFile(path_);
  EXPECT_EQ(f.problems, std::vector<std::string>{path_ + ": no such file or directory"});
}

}  // namespace

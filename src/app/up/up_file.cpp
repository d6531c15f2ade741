/*
 * Turns the TOML text of a tunnels file into a TunnelsFile, collecting located problems instead of
 * stopping at the first. ParseTunnelsFile parses the text, read_file takes the top-level keys, and
 * read_tunnels gives each [[tunnel]] table to a TunnelReader. They share one Checker, which holds
 * the problems until they are sorted into lines at the end. One problem anywhere leaves the result
 * without tunnels, so a file is taken whole or not at all.
 */
#include "app/up/up_file.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <toml++/toml.h>

#include "app/tunnels/header_flags.hpp"
#include "common/error_text.hpp"
#include "common/small_file.hpp"
#include "settings/remote.hpp"

namespace quillmoth::app {
namespace {

// What a key's value may be. A new kind needs a case in both kind_text and has_kind.
enum class Kind { Text, Integer, Truth, TextList };

struct KeySpec {
  Kind kind;
  // The key is refused in a "tcp" tunnel, whatever its value.
  bool tls_only = false;
};

// The keys a [[tunnel]] table may hold. A key added here also needs a branch in
// TunnelReader::assign, or its value is accepted and then dropped; "name" and "type" have none
// because name() and read_type() read them. std::less<> lets find() take a string_view without
// building a string.
const std::map<std::string, KeySpec, std::less<>>& known_keys() {
  static const std::map<std::string, KeySpec, std::less<>> keys = {
      {"name", {Kind::Text}},           {"type", {Kind::Text}},
      {"target", {Kind::Text}},         {"targetport", {Kind::Integer}},
      {"tls", {Kind::Truth}},           {"tls_pin_cert", {Kind::Text}},
      {"tls_ca", {Kind::Text}},         {"tls_skip_verify", {Kind::Truth}},
      {"allowlist", {Kind::Text}},      {"header", {Kind::TextList}},
      {"expire", {Kind::Integer}},      {"max_concurrent", {Kind::Integer}},
      {"max_connections", {Kind::Integer}}, {"proxy", {Kind::Text}},
      {"cert", {Kind::Text, true}},     {"key", {Kind::Text, true}},
      {"inspect", {Kind::Truth}},
  };
  return keys;
}

const char* kind_text(Kind k) {
  switch (k) {
    case Kind::Text: return "a string";
    case Kind::Integer: return "an integer";
    case Kind::Truth: return "true or false";
    case Kind::TextList: return "an array of strings";
  }
  return "";
}

// Nothing is converted: for an integer key both "8080" in quotes and 8080.0 are refused.
bool has_kind(const toml::node& n, Kind k) {
  switch (k) {
    case Kind::Text: return n.is_string();
    case Kind::Integer: return n.is_integer();
    case Kind::Truth: return n.is_boolean();
    case Kind::TextList: return n.is_array();  // the elements are checked one by one
  }
  return false;
}

// Plain ASCII ranges keep the test independent of the locale. "web-1.eu" passes; "my web" and the
// empty name do not.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Collects the problems of one file, each with its place.
class Checker {
 public:
  // For a bare "tunnels.toml" the parent path is empty, so resolve() leaves relative paths
  // relative to the working directory.
  explicit Checker(std::string path) : path_(std::move(path)) {
    dir_ = std::filesystem::path(path_).parent_path();
  }

  void problem(const toml::source_region& at, const std::string& text) {
    found_.push_back({at.begin.line, at.begin.column, common::Sprintf("%s:%d:%d: %s", path_, at.begin.line, at.begin.column, text)});
  }
  // Position 0:0 sorts before every place in the file, and the line shows the path alone.
  void file_problem(const std::string& text) { found_.push_back({0, 0, common::Sprintf("%s: %s", path_, text)}); }

  // A relative path in the file is taken from the file's directory.
  std::string resolve(const std::string& p) const {
    // An empty path stays empty because later checks read that as "not set"; joined, it would name
    // the directory. In /etc/q/tunnels.toml, "ca.pem" becomes /etc/q/ca.pem.
    if (p.empty() || std::filesystem::path(p).is_absolute()) return p;
    return (dir_ / p).string();
  }

  std::vector<std::string> lines() {
    // Problems are not found in file order: a table is walked by sorted key, and its type is read
    // ahead of the rest. The stable sort keeps problems at the same place, such as a missing name
    // and a missing type of one table, in the order they were found.
    std::stable_sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) {
      return std::tie(a.line, a.column) < std::tie(b.line, b.column);
    });
    std::vector<std::string> out;
    // The texts are moved out, so this is called once, after the last check.
    for (auto& f : found_) out.push_back(std::move(f.text));
    return out;
  }
  bool empty() const { return found_.empty(); }
  size_t count() const { return found_.size(); }

 private:
  struct Found {
    uint32_t line, column;
    std::string text;
  };
  std::string path_;
  std::filesystem::path dir_;
  std::vector<Found> found_;
};

// One [[tunnel]] table.
class TunnelReader {
 public:
  TunnelReader(Checker& check, const toml::table& table, size_t number) : check_(check), table_(table) {
    // Messages say "tunnel 2" until name() has read a valid name, then tunnel "web". Call name()
    // before settings() so that the settings' problems carry the name.
    label_ = common::Sprintf("tunnel %d", number);
  }

  // The tunnel's name, or nothing after a problem.
  std::optional<std::string> name() {
    const toml::node* n = table_.get("name");
    if (!n) return fail(table_.source(), "missing \"name\"");
    if (!n->is_string()) return fail(n->source(), "\"name\" must be a string");
    const std::string& name = n->as_string()->get();
    if (!valid_name(name)) {
      return fail(n->source(), common::Sprintf("invalid name %q: use letters, digits, \".\", \"_\" and \"-\"", name));
    }
    label_ = common::Sprintf("tunnel %q", name);
    return name;
  }

  // Null when the table has no name; read_tunnels uses it only after name() succeeded.
  const toml::node* name_node() const { return table_.get("name"); }

  // The settings, or nothing after one problem or more: the keys one by one, then the
  // commands' checks, then what they would find only on the network.
  std::optional<TunnelSettings> settings() {
    TunnelSettings s;
    s.max_connections = 0;  // a file's tunnels run for months: no limit unless asked
    // Each stage runs only when the one before found nothing, since the later checks need values
    // of the right kind. This stage reports every bad key; the next two stop at their first
    // problem.
    if (!read_keys(s)) return std::nullopt;
    if (!check_common(s)) return std::nullopt;
    if (!check_more(s)) return std::nullopt;
    return s;
  }

 private:
  // Reports and gives the empty result in one step, so that a caller can return it directly.
  std::nullopt_t fail(const toml::source_region& at, const std::string& text) {
    report(at, text);
    return std::nullopt;
  }
  void report(const toml::source_region& at, const std::string& text) { check_.problem(at, label_ + ": " + text); }

  // A check may fault a key that the table does not hold, such as a default value; the table's own
  // place is given then.
  const toml::source_region& place_of(std::string_view key) const {
    const toml::node* n = table_.get(key);
    return n ? n->source() : table_.source();
  }

  // Every key of the table, each checked for its name, its type's scope and its kind.
  // False after a problem.
  bool read_keys(TunnelSettings& s) {
    // The Checker also holds the problems of earlier tunnels, so only a change in the count tells
    // whether this table failed.
    const size_t before = check_.count();
    // The type comes first because the loop below meets "cert" before "type" and needs the type to
    // judge it. When it is missing or wrong, the "tls" only check is skipped rather than made
    // against a default.
    const bool typed = read_type(s);
    for (auto&& [key, node] : table_) {
      auto spec = known_keys().find(key.str());
      if (spec == known_keys().end()) {
        report(key.source(), common::Sprintf("unknown key %q", key.str()));
      } else if (spec->second.tls_only && typed && s.type != TunnelType::TLS) {
        report(key.source(), common::Sprintf("%q is for \"tls\" tunnels only", key.str()));
      } else if (!has_kind(node, spec->second.kind)) {
        report(node.source(), common::Sprintf("%q must be %s", key.str(), kind_text(spec->second.kind)));
      } else {
        // Only a value of the right kind gets here; assign() dereferences it without a test.
        assign(key.str(), node, s);
      }
    }
    return check_.count() == before;
  }

  // The checks shared with the flags of `tcp` and `tls`. False after a problem.
  bool check_common(TunnelSettings& s) {
    auto p = CheckSettings(s);
    if (!p) return true;
    std::string text = p->text;
    // Replaces the check's own text with one that quotes the whole allowlist.
    if (p->key == "allowlist") text = common::Sprintf("Invalid CIDR range in allowlist %q", s.allowlist);
    report(place_of(p->key), text);
    return false;
  }

  // False after a problem.
  bool read_type(TunnelSettings& s) {
    const toml::node* n = table_.get("type");
    if (!n) {
      report(table_.source(), "missing \"type\" (\"tcp\" or \"tls\")");
      return false;
    }
    // Null for a value that is not a string, so `type = 5` ends in the last branch. The match is
    // exact: "TCP" is refused too.
    const auto* text = n->as_string();
    if (text && text->get() == "tcp") {
      s.type = TunnelType::TCP;
    } else if (text && text->get() == "tls") {
      s.type = TunnelType::TLS;
    } else {
      report(n->source(), "\"type\" must be \"tcp\" or \"tls\"");
      return false;
    }
    return true;
  }

  // The lambdas rely on has_kind() having passed for this key. The four file paths go through
  // resolve(), so the checks that load them and the tunnel itself see the same path.
  void assign(std::string_view key, const toml::node& n, TunnelSettings& s) {
    auto text = [&] { return n.as_string()->get(); };
    auto integer = [&] { return n.as_integer()->get(); };
    auto truth = [&] { return n.as_boolean()->get(); };
    if (key == "target") s.target = text();
    else if (key == "targetport") s.targetport = integer();
    else if (key == "tls") s.tls = truth();
    else if (key == "tls_pin_cert") s.tls_pin_cert = check_.resolve(text());
    else if (key == "tls_ca") s.tls_ca = check_.resolve(text());
    else if (key == "tls_skip_verify") s.tls_skip_verify = truth();
    else if (key == "allowlist") s.allowlist = text();
    else if (key == "expire") s.expire = integer();
    else if (key == "max_concurrent") s.max_concurrent = integer();
    else if (key == "max_connections") s.max_connections = integer();
    else if (key == "proxy") s.proxy = text();
    else if (key == "cert") s.cert = check_.resolve(text());
    else if (key == "key") s.key = check_.resolve(text());
    else if (key == "header") read_headers(*n.as_array(), s);
    else if (key == "inspect") s.inspect = truth();
  }

  void read_headers(const toml::array& list, TunnelSettings& s) {
    // Set() is given each string in turn, and a bad element does not end the loop: every wrong
    // header is reported in one run.
    HeaderFlags headers(&s.headers);
    for (const toml::node& item : list) {
      if (!item.is_string()) {
        report(item.source(), "\"header\" must be an array of strings");
      } else if (common::Error e = headers.Set(item.as_string()->get())) {
        report(item.source(), e.text());
      }
    }
  }

  // What the commands find only after the gateway call, or at the first connection:
  // a file is checked in full before any of it goes to the network.
  bool check_more(const TunnelSettings& s) {
    if (s.targetport < 1 || s.targetport > 65535) {
      report(place_of("targetport"), "\"targetport\" must be from 1 to 65535");
      return false;
    }
    // The decoded remotes are dropped; decoding is done here only for its error, which is reported
    // at "target".
    for (const std::string& text : TunnelRemotes(s, 1, 1)) {
      if (auto r = settings::DecodeRemote(text); r.err) {
        report(place_of("target"), common::Sprintf("invalid target %q: %s", s.target, r.err));
        return false;
      }
    }
    if (!s.tls_ca.empty()) {
      // Loaded only to learn whether it can be; the result is not kept. The same goes for the key
      // pair below.
      if (common::Error e = net::LoadCAFile(s.tls_ca).err) {
        report(place_of("tls_ca"), e.text());
        return false;
      }
    }
    // The pair is loaded together, so this step needs both paths. Its error is placed at "cert",
    // whichever of the two files caused it.
    if (!s.cert.empty() && !s.key.empty()) {
      if (common::Error e = net::LoadKeyPair(s.cert, s.key).err) {
        report(place_of("cert"), common::Sprintf("loading certificates: %s", e));
        return false;
      }
    }
    if (!s.proxy.empty() && !valid_proxy(s.proxy)) {
      report(place_of("proxy"), "\"proxy\" must be an http://, socks:// or socks5h:// address with a host");
      return false;
    }
    return true;
  }

  static bool valid_proxy(const std::string& text) {
    auto u = boost::urls::parse_uri(text);
    // The host test also catches an address without a scheme: "localhost:3128" parses as scheme
    // "localhost" with path "3128" and no host.
    if (!u || u->encoded_host().empty()) return false;
    std::string scheme(u->scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme == "http" || scheme == "socks" || scheme == "socks5h";
  }

  // Both references must outlive the reader, which read_tunnels makes anew for each table.
  Checker& check_;
  const toml::table& table_;
  std::string label_;
};

// "host:port" with a port from 1 to 65535; an empty host is 127.0.0.1. IPv6 hosts are
// written in brackets. Empty after a mistake.
std::string admin_address(const std::string& text) {
  // The last colon is the one before the port: "[::1]:4040" splits into "[::1]" and "4040".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return {};
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  // Digits only and five at most, so std::stoi below can neither throw nor overflow.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {};
  }
  const int number = std::stoi(port);
  if (number < 1 || number > 65535) return {};
  if (host.empty()) host = "127.0.0.1";
  // An IPv6 host without brackets is refused: "::1:4040" leaves the host "::1", whose colons are
  // ambiguous with the port's. The empty host was filled in above, so front() and back() have a
  // character to read.
  const bool bracketed = host.front() == '[' && host.back() == ']' && host.size() > 2;
  if (!bracketed && host.find_first_of(":[] /") != std::string::npos) return {};
  return host + ":" + std::to_string(number);
}

void read_admin(const toml::node& node, Checker& check, std::string& out) {
  const auto* text = node.as_string();
  if (text) out = admin_address(text->get());
  // `out` starts empty, so this one test covers both a value that is not a string and an address
  // that admin_address() refused.
  if (out.empty()) check.problem(node.source(), "\"admin\" must be a \"host:port\" text, such as \"127.0.0.1:4040\"");
}

// The [inspect] table: the budget of the exchanges kept, for the whole process.
void read_inspect(const toml::node& node, Checker& check, InspectBudget& out) {
  const toml::table* table = node.as_table();
  if (!table) {
    check.problem(node.source(), "\"inspect\" must be a table: write [inspect]");
    return;
  }
  for (auto&& [key, value] : *table) {
    // Picks the field that the key sets; null marks an unknown key. A field whose key is absent or
    // wrong keeps its default.
    int64_t* field = key.str() == "max_exchanges" ? &out.max_exchanges
                     : key.str() == "max_bytes"   ? &out.max_bytes
                                                  : nullptr;
    if (!field) {
      check.problem(key.source(), common::Sprintf("[inspect]: unknown key %q (max_exchanges, max_bytes)", key.str()));
    } else if (const auto* n = value.as_integer(); !n || n->get() < 1) {
      check.problem(value.source(), common::Sprintf("[inspect]: %q must be a positive integer", key.str()));
    } else {
      *field = n->get();
    }
  }
}

// The top-level keys: `admin`, and the [[tunnel]] list that it returns (null when absent
// or malformed).
const toml::array* read_top_level(const toml::table& root, Checker& check, TunnelsFile& file) {
  const toml::array* list = nullptr;
  for (auto&& [key, node] : root) {
    if (key.str() == "admin") {
      read_admin(node, check, file.admin);
    } else if (key.str() == "inspect") {
      read_inspect(node, check, file.inspect);
    } else if (key.str() != "tunnel") {
      check.problem(key.source(), common::Sprintf(
                                      "unknown key %q: the file holds [[tunnel]] tables, \"admin\" and [inspect]", key.str()));
    } else if (!(list = node.as_array())) {
      // A [tunnel] table in single brackets ends here, as it is a table and not an array. `list`
      // is null then.
      check.problem(node.source(), "\"tunnel\" must be an array of tables: write [[tunnel]]");
    }
  }
  return list;
}

void read_tunnels(const toml::array& list, Checker& check, std::vector<NamedTunnel>& out) {
  // Where each name was first used, for the duplicate message. The nodes belong to the parsed
  // root, which outlives this call.
  std::map<std::string, const toml::node*> names;
  // Counts every element from 1, those that are not tables included, so "tunnel 3" is the third in
  // the file.
  for (size_t number = 1; const toml::node& item : list) {
    const toml::table* table = item.as_table();
    if (!table) {
      check.problem(item.source(), "\"tunnel\" must be an array of tables: write [[tunnel]]");
      ++number;
      continue;
    }
    TunnelReader reader(check, *table, number++);
    auto name = reader.name();
    if (name) {
      // emplace() leaves an existing entry as it is, so a third use of a name is also told the
      // line of the first.
      auto [first, fresh] = names.emplace(*name, reader.name_node());
      if (!fresh) {
        check.problem(reader.name_node()->source(),
                      common::Sprintf("tunnel %q: duplicate name (first at line %d)", *name, first->second->source().begin.line));
        name.reset();
      }
    }
    // Read even when the name was refused, so that one run shows the problems of both.
    auto settings = reader.settings();
    if (name && settings) out.push_back({*name, std::move(*settings)});
  }
}

void read_file(const toml::table& root, Checker& check, TunnelsFile& file) {
  const toml::array* list = read_top_level(root, check, file);
  if (list) read_tunnels(*list, check, file.tunnels);
  // Said only when nothing else was reported, as a malformed "tunnel" already has its own problem.
  // A file without problems therefore has at least one tunnel.
  if ((!list || list->empty()) && check.empty()) check.file_problem("no tunnels: add a [[tunnel]] table");
}

}  // namespace

TunnelsFile ParseTunnelsFile(std::string_view text, const std::string& path) {
  TunnelsFile out;
  Checker check(path);
  try {
    // A syntax error throws before read_file() starts, so it is then the only problem reported.
    toml::table root = toml::parse(text, path);
    read_file(root, check, out);
  } catch (const toml::parse_error& e) {
    check.problem(e.source(), std::string(e.description()));
  }
  out.problems = check.lines();
  // Tables that passed were already added even if another one failed. They are cleared so that a
  // caller cannot start part of a file.
  if (!out.problems.empty()) {
    out.tunnels.clear();
    out.admin.clear();
  }
  return out;
}

TunnelsFile ReadTunnelsFile(const std::string& path) {
  std::string text;
  if (common::Error e = common::ReadSmallFile(path, text)) {
    TunnelsFile out;
    // A file that cannot be read gives one problem, the error's own text without a line or column;
    // callers handle it like any other problem.
    out.problems.push_back(e.text());
    return out;
  }
  return ParseTunnelsFile(text, path);
}

}  // namespace quillmoth::app

// The flag parser on arbitrary argument vectors (the input split on NUL bytes), with
// the flags of the tunnel commands or of the program itself (first byte).
//  - Parsing fails exactly when the usage was shown once; what is left is the tail of
//    the arguments, and after a success it starts at a non-flag or follows "--".
//  - Header names are stored in their canonical form.
//  - Every argument read as an integer agrees with a reading by std::from_chars (when
//    it has no underscores) and prints back to the same value; truth words too.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "app/flags.hpp"
#include "app/tunnels/header_flags.hpp"
#include "app/tunnels/tunnel_flags.hpp"

namespace app = quillmoth::app;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct ProgramFlags {
  bool version = false, v = false, help = false, h = false;
};

// The flags as the commands declare them: the program's own (0), `tcp` (1), `tls` (2).
void Declare(app::FlagSet& f, ProgramFlags& p, app::TunnelSettings& t, app::HeaderFlags& headers, uint8_t which) {
  if (which == 0) {
    f.Bool("version", &p.version, false);
    f.Bool("v", &p.v, false);
    f.Bool("help", &p.help, false);
    f.Bool("h", &p.h, false);
    return;
  }
  app::DeclareTunnelFlags(f, which == 2 ? app::TunnelType::TLS : app::TunnelType::TCP, t, headers);
}

bool LooksLikeFlag(const std::string& s) { return s.size() >= 2 && s[0] == '-'; }

// The integer reading by another route: sign, base prefix, digits through from_chars.
void CheckInt(std::string_view s) {
  int64_t got = 0;
  const auto err = app::ParseIntText(s, got);
  if (!err) {
    int64_t again = 0;
    Check(!app::ParseIntText(std::to_string(got), again) && again == got);
  }
  if (s.find('_') != std::string_view::npos) return;
  std::string_view body = s;
  const bool neg = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  int base = 10;
  if (body.size() > 1 && body[0] == '0') {
    const char b = static_cast<char>(body[1] | 0x20);
    base = b == 'x' ? 16 : b == 'o' ? 8 : b == 'b' ? 2 : 8;
    body.remove_prefix(b == 'x' || b == 'o' || b == 'b' ? 2 : 1);
  }
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
  const bool digits = !body.empty() && end == body.data() + body.size() && body[0] != '+' && body[0] != '-';
  if (!digits) {
    Check(err && err.text() == "parse error");
    return;
  }
  const uint64_t limit = neg ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    Check(err && err.text() == "value out of range");
    return;
  }
  Check(!err && got == (neg ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude)));
}

void CheckBool(std::string_view s) {
  bool got = false;
  if (app::ParseBoolText(s, got)) return;
  bool again = !got;
  Check(!app::ParseBoolText(got ? "true" : "false", again) && again == got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> args;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (size_t pos = 0; pos <= in.size();) {
    const size_t nul = std::min(in.find('\0', pos), in.size());
    args.emplace_back(in.substr(pos, nul - pos));
    pos = nul + 1;
  }

  ProgramFlags p;
  app::TunnelSettings t;
  app::HeaderFlags headers(&t.headers);
  app::FlagSet f("fuzz", app::FlagSet::OnError::Continue);
  Declare(f, p, t, headers, data[0] % 3);
  int usage_shown = 0;
  f.SetUsage([&] { ++usage_shown; });
  const auto err = f.Parse(args);

  Check(usage_shown == (err ? 1 : 0));
  const auto& rest = f.Args();
  Check(rest.size() <= args.size());
  const size_t taken = args.size() - rest.size();
  Check(std::equal(rest.begin(), rest.end(), args.begin() + static_cast<std::ptrdiff_t>(taken)));
  if (!err && !rest.empty() && LooksLikeFlag(rest.front())) Check(taken > 0 && args[taken - 1] == "--");
  for (const auto& [name, values] : t.headers) Check(app::CanonicalHeaderKey(name) == name && values.size() == 1);

  for (const auto& a : args) {
    CheckInt(a);
    CheckBool(a);
  }
  return 0;
}

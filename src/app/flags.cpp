/*
 * Parses command-line arguments into variables that the caller owns. Bool, Int and String store
 * the default at once and register an adapter holding a pointer to the target, so flags must be
 * defined before Parse and their targets must outlive it. Parse copies the arguments into rest_,
 * and parse_one consumes them from the front until it stops; what remains is what Args returns.
 * Text is converted by ParseIntText and ParseBoolText, which leave the target unchanged on
 * failure.
 */
#include "app/flags.hpp"

#include <cstdio>
#include <limits>

#include "common/format.hpp"
#include "common/logger.hpp"

namespace quillmoth::app {
namespace {

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* t) : t_(t) {}
  common::Error Set(std::string_view s) override { return ParseBoolText(s, *t_); }
  std::string String() const override { return *t_ ? "true" : "false"; }
  bool IsBool() const override { return true; }

 private:
  bool* t_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t* t) : t_(t) {}
  common::Error Set(std::string_view s) override { return ParseIntText(s, *t_); }
  std::string String() const override { return std::to_string(*t_); }

 private:
  int64_t* t_;
};

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* t) : t_(t) {}
  common::Error Set(std::string_view s) override {
    *t_ = std::string(s);
    return {};
  }
  std::string String() const override { return *t_; }

 private:
  std::string* t_;
};

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above every base used, so the caller's `d >= base` test rejects other characters along
  // with digits too large for the base.
  return 99;
}

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscores_ok(std::string_view s) {
  // Holds the kind of the last character: '^' at the start, '0' for a digit or prefix, '_' for an
  // underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char b = static_cast<char>(s[1] | 0x20);
    if (b == 'x' || b == 'o' || b == 'b') {
      i = 2;
      // Counting the prefix as a digit lets "0x_1f" pass, while "_1", "1__0" and "1_" fail.
      saw = '0';
      hex = b == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char l = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

common::Error ParseIntText(std::string_view s, int64_t& out) {
  static const common::Error parse = common::Error::New("parse error");
  static const common::Error range = common::Error::New("value out of range");
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return parse;
  std::string_view body = s;
  unsigned base = 10;
  // A lone "0" stays decimal. Otherwise a leading zero picks the base: "0x1F" is 31, "010" is
  // octal 8, and "08" is a parse error.
  if (s[0] == '0' && s.size() > 1) {
    char b = static_cast<char>(s[1] | 0x20);
    if (b == 'x') base = 16, body = s.substr(2);
    else if (b == 'o') base = 8, body = s.substr(2);
    else if (b == 'b') base = 2, body = s.substr(2);
    else base = 8, body = s.substr(1);
  }
  // Checks `s` rather than `body`, since the underscore rule needs to see the prefix.
  if (s.find('_') != std::string_view::npos && !underscores_ok(s)) return parse;
  uint64_t v = 0;
  bool any = false;
  bool overflow = false;
  for (char c : body) {
    if (c == '_') continue;
    int d = digit_value(c);
    if (d >= static_cast<int>(base)) return parse;
    any = true;
    // Tests before multiplying, so `v` never wraps. The loop goes on after an overflow, so a bad
    // digit further along still gives "parse error" rather than "value out of range".
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base) overflow = true;
    else v = v * base + static_cast<uint64_t>(d);
  }
  // Catches a prefix with no digits after it, such as "0x".
  if (!any) return parse;
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus sign.
  const uint64_t limit = neg ? (uint64_t{1} << 63) : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (overflow || v > limit) return range;
  // 2^63 doesn't fit in int64_t, so it can't be converted and then negated; the minimum is
  // returned directly.
  out = neg ? (v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v))
            : static_cast<int64_t>(v);
  return {};
}

common::Error ParseBoolText(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return {};
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return {};
  }
  return common::Error::New("parse error");
}

FlagSet::FlagSet(std::string name, OnError on_error) : name_(std::move(name)), on_error_(on_error) {}

// Stores a bare pointer: the caller keeps `value` alive until parsing is over. A repeated name
// replaces the earlier flag.
void FlagSet::Var(const std::string& name, FlagValue* value) { flags_[name] = value; }

void FlagSet::Bool(const std::string& name, bool* target, bool def) {
  *target = def;
  auto v = std::make_unique<BoolValue>(target);
  Var(name, v.get());
  // Stored after Var, so flags_ already points at the new adapter when an earlier one of the same
  // name is destroyed.
  owned_[name] = std::move(v);
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t def) {
  *target = def;
  auto v = std::make_unique<IntValue>(target);
  Var(name, v.get());
  owned_[name] = std::move(v);
}

void FlagSet::String(const std::string& name, std::string* target, std::string def) {
  *target = std::move(def);
  auto v = std::make_unique<StringValue>(target);
  Var(name, v.get());
  owned_[name] = std::move(v);
}

// Prints the message and the usage, then returns the same text as an error for parse_one to hand
// on.
common::Error FlagSet::failf(std::string text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (usage_) usage_();
  return common::Error::New(std::move(text));
}

bool FlagSet::parse_one(common::Error& err) {
  if (rest_.empty()) return false;
  const std::string s = rest_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {
      rest_.erase(rest_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = failf("bad flag syntax: " + s);
    return false;
  }
  // Consumed only after the syntax check, so a malformed argument remains at the front of rest_.
  rest_.erase(rest_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first "=", so "--a=b=c" gives flag "a" the value "b=c".
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the program defined no such flag; a defined "help" or "h" is set like any
    // other.
    if (name == "help" || name == "h") {
      if (usage_) usage_();
      err = ErrHelp();
      return false;
    }
    err = failf("flag provided but not defined: -" + name);
    return false;
  }
  FlagValue* flag = it->second;
  if (flag->IsBool()) {
    if (has_value) {
      if (auto e = flag->Set(value)) {
        err = failf(common::Sprintf("invalid boolean value %q for -%s: %s", value, name, e));
        return false;
      }
    } else {
      // The next argument isn't looked at: "-v false" sets v to true and leaves "false" to end the
      // parsing.
      flag->Set("true");
    }
    return true;
  }
  // The next argument is taken even if it starts with a hyphen, so "-n -5" gives n the value -5.
  // "-n=" already has an empty value and takes nothing.
  if (!has_value && !rest_.empty()) {
    value = rest_.front();
    rest_.erase(rest_.begin());
    has_value = true;
  }
  if (!has_value) {
    err = failf("flag needs an argument: -" + name);
    return false;
  }
  if (auto e = flag->Set(value)) {
    err = failf(common::Sprintf("invalid value %q for flag -%s: %s", value, name, e));
    return false;
  }
  return true;
}

const common::Error& ErrHelp() {
  static const common::Error e = common::Error::New("flag: help requested");
  return e;
}

common::Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_ = args;
  common::Error err;
  while (parse_one(err)) {
  }
  if (err && on_error_ == OnError::Exit) {
    common::ExitNow(err.is(ErrHelp()) ? 0 : 2);
  }
  return err;
}

}  // namespace quillmoth::app

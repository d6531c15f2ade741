#pragma once
// Command-line flags with the classic semantics: one or two leading hyphens; a truth
// flag takes a value only after "="; another flag takes "=value" or the next argument;
// parsing stops at the first non-flag, at a lone "-", or after "--" (consumed).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quillmoth::app {

// A flag's value: parses its text; IsBool flags need no argument.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual common::Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual bool IsBool() const { return false; }
};

// Integer text as the standard integer parser reads it with base prefixes
// (0x, 0o, 0b, leading 0 for octal, underscores between digits after a prefix).
// The error text is "parse error" or "value out of range".
common::Error ParseIntText(std::string_view text, int64_t& out);
// Truth words 1 t T TRUE true True / 0 f F FALSE false False.
common::Error ParseBoolText(std::string_view text, bool& out);

// The error of -h/-help when no such flag is defined; its text is "flag: help requested".
const common::Error& ErrHelp();

class FlagSet {
 public:
  enum class OnError { Continue, Exit };

  FlagSet(std::string name, OnError on_error);

  void Bool(const std::string& name, bool* target, bool def);
  void Int(const std::string& name, int64_t* target, int64_t def);
  void String(const std::string& name, std::string* target, std::string def);
  void Var(const std::string& name, FlagValue* value);

  // Replaces what is printed for -h/--help and after an error.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Parses `args`. With OnError::Exit an error ends the process: status 0 for a help
  // request, 2 otherwise. Returns the error (ErrHelp() for -h/-help when no such flag
  // is defined).
  common::Error Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  const std::string& Name() const { return name_; }

 private:
  // Returns true to continue, false when parsing stops; `err` is set on failure.
  bool parse_one(common::Error& err);
  common::Error failf(std::string text);

  std::string name_;
  OnError on_error_;
  std::function<void()> usage_;
  std::map<std::string, std::unique_ptr<FlagValue>> owned_;
  std::map<std::string, FlagValue*> flags_;
  std::vector<std::string> rest_;
};

}  // namespace quillmoth::app

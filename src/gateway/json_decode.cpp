/*
 * Cuts the first JSON value out of the input, parses it with nlohmann::json and, for records,
 * copies top-level members into variables the caller owns. Both entry points call first_value
 * before the parser, so bytes after that value are never examined. Parser exceptions are caught
 * and returned as common::Error, with syntax errors worded by parse_error_text. DecodeJSONObject
 * gathers the members during the parse, then matches each to a field and stores it through assign,
 * which alone decides whether a type fits.
 */
#include "gateway/json_decode.hpp"

#include <strings.h>

#include <cctype>
#include <limits>
#include <utility>
#include <vector>

namespace quillmoth::gateway {
namespace {

using nlohmann::json;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The extent of the first JSON value at the start of `s` (after blanks): brackets are
// balanced outside strings; a bare literal ends at a delimiter. Malformed input is left
// to the parser to report.
std::string_view first_value(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  // Input of blanks only gives an empty view, which both callers report as "EOF".
  if (i == s.size()) return {};
  size_t start = i;
  char c = s[i];
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds, so "[}" counts as balanced and is left to the parser
    // to refuse. Brackets inside strings are not counted: {"a":"}"} followed by other text is cut
    // after its second closing brace.
    int depth = 0;
    bool in_string = false;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (in_string) {
        if (d == '\\') {
          // The character after a backslash is skipped, so an escaped quote does not end the
          // string.
          ++i;
        } else if (d == '"') {
          in_string = false;
        }
        continue;
      }
      if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return s.substr(start, i + 1 - start);
      }
    }
    // The brackets never closed: the whole rest goes to the parser, which then reports the
    // unexpected end.
    return s.substr(start);
  }
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return s.substr(start, i + 1 - start);
      }
    }
    return s.substr(start);
  }
  while (i < s.size() && !is_space(s[i]) && std::string_view(",:[]{}\"").find(s[i]) == std::string_view::npos) ++i;
  // Without this step the view would be empty, and the callers would take it for missing input.
  if (i == start) ++i;  // a lone delimiter: let the parser name it
  return s.substr(start, i - start);
}

// A parser error as a short text that does not quote the input (it may hold secrets).
std::string parse_error_text(const json::parse_error& e, std::string_view value) {
  std::string what = e.what();
  if (what.find("unexpected end of input") != std::string::npos || e.byte > value.size()) {
    return "unexpected end of JSON input";
  }
  // The parser counts bytes from 1 and the message counts from 0: byte 3 becomes offset 2.
  size_t at = e.byte == 0 ? 0 : e.byte - 1;
  unsigned char c = at < value.size() ? static_cast<unsigned char>(value[at]) : 0;
  // At most one character of the input is shown, and only when it is printable ASCII.
  if (c >= 0x20 && c < 0x7f) {
    return std::string("invalid character '") + static_cast<char>(c) + "' in JSON at offset " + std::to_string(at);
  }
  return "invalid byte in JSON at offset " + std::to_string(at);
}

std::string kind_name(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "value";
  }
}

// Stores `v` in `target`; false when the type does not fit, with the value's and the
// field's kinds described for the error text.
bool assign(const json& v, const std::variant<std::string*, int64_t*, bool*>& target, std::string* value_desc,
            std::string* type_desc) {
  *value_desc = kind_name(v);
  if (auto* s = std::get_if<std::string*>(&target)) {
    *type_desc = "string";
    if (!v.is_string()) return false;
    **s = v.get<std::string>();
    return true;
  }
  if (auto* b = std::get_if<bool*>(&target)) {
    *type_desc = "bool";
    if (!v.is_boolean()) return false;
    **b = v.get<bool>();
    return true;
  }
  // The variant has three alternatives and two were ruled out above, so this get cannot throw.
  auto* n = std::get<int64_t*>(target);
  *type_desc = "int64";
  // The parser stores 5 as unsigned and -5 as signed, and is_number_integer is true for both; this
  // branch is left with the negative numbers.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *n = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // 9223372036854775807 is the largest value stored; 9223372036854775808 is refused and quoted
    // in the error.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *n = static_cast<int64_t>(u);
      return true;
    }
    *value_desc = "number " + std::to_string(u);
    return false;
  }
  // A fraction form never fits, even when its value is whole: 1.0 is described as "number 1.0".
  if (v.is_number_float()) *value_desc = "number " + v.dump();
  return false;
}

}  // namespace

common::Error ParseFirstJSONValue(std::string_view data, json& out) {
  std::string_view value = first_value(data);
  if (value.empty()) return common::Error::New("EOF");
  try {
    out = json::parse(value);
  } catch (const json::parse_error& e) {
    return common::Error::New(parse_error_text(e, value));
  } catch (const json::exception& e) {
    return common::Error::New("invalid JSON");
  }
  return {};
}

common::Error DecodeJSONObject(std::string_view data, std::string_view type_name, std::span<const JSONField> fields) {
  std::string_view value = first_value(data);
  if (value.empty()) return common::Error::New("EOF");

  // The top-level members in input order, duplicates kept: a later key overwrites.
  std::vector<std::pair<std::string, json>> members;
  std::string key;
  json top;
  try {
    // Depth 1 is where the top object's own members are reported. A nested object or array arrives
    // complete at its end event, and its inner keys, being deeper, do not disturb `key`. Elements
    // of a top-level array are collected too, but the object check below returns before they are
    // used.
    top = json::parse(value, [&](int depth, json::parse_event_t ev, json& parsed) {
      if (depth != 1) return true;
      if (ev == json::parse_event_t::key) {
        key = parsed.get<std::string>();
      } else if (ev == json::parse_event_t::value || ev == json::parse_event_t::object_end ||
                 ev == json::parse_event_t::array_end) {
        members.emplace_back(key, parsed);
      }
      // Returning false would drop the value from the parsed result.
      return true;
    });
  } catch (const json::parse_error& e) {
    return common::Error::New(parse_error_text(e, value));
  } catch (const json::exception& e) {
    return common::Error::New("invalid JSON");
  }
  if (top.is_null()) return {};
  if (!top.is_object()) {
    return common::Error::New("json: cannot unmarshal " + kind_name(top) + " into Go value of type " +
                              std::string(type_name));
  }

  common::Error first;
  for (const auto& [k, v] : members) {
    const JSONField* field = nullptr;
    // All fields are tried for an exact match before any is tried without regard to case, so an
    // exact name wins even over an earlier field that differs only in case.
    for (const auto& f : fields) {
      if (f.name == k) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const auto& f : fields) {
        // The views need not end in a null byte; equal sizes keep the comparison within both.
        if (f.name.size() == k.size() && strncasecmp(f.name.data(), k.data(), k.size()) == 0) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr || v.is_null()) continue;
    std::string value_desc, type_desc;
    // assign stands left of the test of `first`, so members after a mismatch are still stored
    // while only the first error is kept.
    if (!assign(v, field->target, &value_desc, &type_desc) && !first) {
      first = common::Error::New("json: cannot unmarshal " + value_desc + " into Go struct field " +
                                 std::string(type_name) + "." + k + " of type " + type_desc);
    }
  }
  return first;
}

}  // namespace quillmoth::gateway

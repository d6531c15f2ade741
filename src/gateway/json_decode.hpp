#pragma once
// Decoding of a JSON object into a record's fields, the way the service's own
// tooling reads them: only the first JSON value of the input is read (bytes after it
// are ignored); keys match a field exactly, else regardless of letter case; unknown
// keys are ignored; absent keys and null leave a field as it was; a value of the
// wrong type is an error, yet the remaining fields are still filled.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace quillmoth::gateway {

struct JSONField {
  std::string_view name;
  std::variant<std::string*, int64_t*, bool*> target;
};

// Decodes the first JSON value of `data` into `fields`; `type_name` names the record
// in error texts. Empty input gives the error "EOF".
common::Error DecodeJSONObject(std::string_view data, std::string_view type_name, std::span<const JSONField> fields);

// Parses the first JSON value of `data` (bytes after it are ignored).
common::Error ParseFirstJSONValue(std::string_view data, nlohmann::json& out);

}  // namespace quillmoth::gateway

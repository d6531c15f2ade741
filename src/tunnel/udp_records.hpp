#pragma once
// The datagram record stream of UDP channels: every datagram travels as a record
// udpPacket{Src string; Payload []byte} in the self-describing stream format of Go's
// encoding/gob, one stream per channel direction.
//
// Writing: the first record of a stream is preceded by the type definition (type
// number 65), then one value message per record; each message goes out in one write.
//
// Reading accepts what a gob encoder of that record writes, whatever type number it
// picked and in whatever order its struct declares the fields: definitions are kept per
// stream and values are matched to Src and Payload by field name. Accepted shapes:
//   - struct definitions only (array/slice/map/GobEncoder definitions are an error);
//   - Src must be a string and Payload a byte slice when present; missing fields read
//     as empty;
//   - other fields of the scalar built-in types (bool, int, uint, float, complex,
//     string, []byte) are skipped; a field of any other type is an error once a value
//     carries it;
//   - several messages (definitions, then at most one value) in one body, as Go's
//     decoder allows.
// Limits: a message body is at most kMaxRecordMessage bytes (a datagram of the largest
// UDP size, its sender text and the framing fit); a longer one is a decode error
// before anything is allocated for it. Lengths inside a message never reach past it.
// At most kMaxDefinitions definitions per stream.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"

namespace quillmoth::tunnel {

// Largest message body read: 64 KiB of payload plus room for the sender text and the
// record's framing.
inline constexpr size_t kMaxRecordMessage = (64 << 10) + 1024;
inline constexpr size_t kMaxDefinitions = 64;
// Fields per definition: a record type has two; a few bytes of input per field
// would otherwise hold tens of bytes of memory each, across all the definitions.
inline constexpr size_t kMaxFieldsPerDefinition = 1024;
// The type number our writer gives the record.
inline constexpr int64_t kRecordTypeID = 65;

// One record; the views point into the reader's buffer (or the caller's bytes) and
// stay valid until the next read.
struct RecordView {
  std::string_view Src;
  std::span<const uint8_t> Payload;
};

// The error every decode failure wraps: err.is(ErrRecordDecode()) tells a stream that
// carried bad bytes from one that failed to read.
const common::Error& ErrRecordDecode();

// --- encoding ---------------------------------------------------------------------

void AppendUint(std::vector<uint8_t>& out, uint64_t u);
void AppendInt(std::vector<uint8_t>& out, int64_t i);
// The definition message of the record type (always the same 44 bytes).
std::span<const uint8_t> RecordDefinition();
// Replaces `out` with the value message of one record.
void EncodeRecordValue(std::vector<uint8_t>& out, std::string_view src, std::span<const uint8_t> payload);

// --- decoding (no I/O) ------------------------------------------------------------

class GobCursor;

class RecordDecoder {
 public:
  struct Step {
    size_t consumed = 0;  // bytes of `in` used up by whole messages
    size_t need = 0;      // when nothing was decoded: bytes needed in total at the front
    bool record = false;  // `out` holds a record
    common::Error err;    // a decode error; the stream is unusable afterwards
  };

  // Decodes from the front of `in`: definitions are taken in and skipped until a value
  // message completes a record, or bytes run out (`need` then says how many are needed
  // for the next message).
  Step Next(std::span<const uint8_t> in, RecordView& out);

  // One whole message body.
  common::Error Message(std::span<const uint8_t> body, RecordView& out, bool& record);

 private:
  struct Field {
    std::string name;
    int64_t type = 0;
  };
  struct Type {
    std::string name;
    std::vector<Field> fields;
  };
  common::Error definition(int64_t id, GobCursor& c);
  common::Error value(int64_t id, GobCursor& c, RecordView& out);

  std::map<int64_t, Type> types_;
};

}  // namespace quillmoth::tunnel

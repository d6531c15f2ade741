/*
 * Encodes and decodes datagram records in a subset of Go's gob format. Encoding yields a type
 * definition, built once, and for each record a length-prefixed value message that names that
 * type. Decoding does no I/O: Next cuts whole messages out of the bytes it is given, Message tells
 * definitions from values by the sign of the type number, and GobCursor reads the primitives
 * inside. Definitions are kept and drive the reading of later values, so one decoder has to see
 * its stream in order from the start. Decoded fields are views into the input, not copies.
 */
#include "tunnel/udp_records.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/format.hpp"

namespace quillmoth::tunnel {

using common::Error;

namespace {

// Type numbers of gob's built-in types that may appear as record fields.
enum : int64_t { kBool = 1, kInt = 2, kUint = 3, kFloat = 4, kBytes = 5, kString = 6, kComplex = 7 };
// Field numbers of gob's wireType, structType, CommonType and fieldType.
enum : int64_t { kWireStructT = 2 };
// Type numbers below this one are gob's own.
constexpr int64_t kFirstUserType = 65;

// Wraps ErrRecordDecode(), which lets callers tell bad bytes from a failing stream.
template <typename... Args>
Error decodeError(std::string_view format, const Args&... args) {
  return Error::Wrap("udp record: " + common::Sprintf(format, args...), ErrRecordDecode());
}

// Counts the prefix byte too: 300 needs two value bytes, so the result is 3. It has to agree with
// AppendUint, because EncodeRecordValue computes its length prefix from it.
size_t uintSize(uint64_t u) {
  if (u < 128) return 1;
  size_t n = 1;
  while (u) {
    u >>= 8;
    n++;
  }
  return n;
}

void appendText(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  AppendUint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}
void appendText(std::vector<uint8_t>& out, std::string_view s) {
  appendText(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::vector<uint8_t> buildDefinition() {
  // wireType{StructT: &structType{CommonType{Name, Id}, Field: []*fieldType{...}}}
  std::vector<uint8_t> body;
  // The negative type number marks this message as a definition; a value carries the positive one.
  AppendInt(body, -kRecordTypeID);
  // Struct fields are written as the distance from the previous field number, which starts at -1,
  // so 3 lands on field 2.
  AppendUint(body, 3);  // field 2 of wireType: StructT
  AppendUint(body, 1);  // field 0 of structType: CommonType
  AppendUint(body, 1);  // CommonType.Name
  appendText(body, std::string_view("udpPacket"));
  AppendUint(body, 1);  // CommonType.Id
  AppendInt(body, kRecordTypeID);
  body.push_back(0);    // end of CommonType
  AppendUint(body, 1);  // field 1 of structType: Field
  AppendUint(body, 2);
  for (auto [name, type] : {std::pair<std::string_view, int64_t>("Src", kString), {"Payload", kBytes}}) {
    AppendUint(body, 1);
    appendText(body, name);
    AppendUint(body, 1);
    AppendInt(body, type);
    // Ends this fieldType; the next one counts from -1 again.
    body.push_back(0);
  }
  body.push_back(0);  // end of structType
  body.push_back(0);  // end of wireType
  std::vector<uint8_t> msg;
  // The prefix counts the body alone, so the body has to be finished first.
  AppendUint(msg, body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

}  // namespace

const Error& ErrRecordDecode() {
  static const Error e = Error::New("udp record: decode error");
  return e;
}

void AppendUint(std::vector<uint8_t>& out, uint64_t u) {
  if (u < 128) {
    out.push_back(static_cast<uint8_t>(u));
    return;
  }
  const size_t n = uintSize(u) - 1;
  // Values from 128 up get a prefix of 256 minus the byte count, then the bytes with the highest
  // first: 300 becomes 254, 1, 44.
  out.push_back(static_cast<uint8_t>(256 - n));
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

void AppendInt(std::vector<uint8_t>& out, int64_t i) {
  // The lowest bit holds the sign and the rest the magnitude, complemented for negatives: 65
  // becomes 130 and -65 becomes 129.
  const uint64_t u = i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
  AppendUint(out, u);
}

std::span<const uint8_t> RecordDefinition() {
  static const std::vector<uint8_t> def = buildDefinition();
  return def;
}

void EncodeRecordValue(std::vector<uint8_t>& out, std::string_view src, std::span<const uint8_t> payload) {
  // The length goes out before the content, so this sum must match exactly what is appended below.
  // A 3-byte src with a 2-byte payload gives 3 + 5 + 4 = 12, and 13 bytes in all with the prefix.
  size_t body = 2 + 1;  // type number 65, end of struct
  if (!src.empty()) body += 1 + uintSize(src.size()) + src.size();
  if (!payload.empty()) body += 1 + uintSize(payload.size()) + payload.size();
  out.clear();
  out.reserve(9 + body);
  AppendUint(out, body);
  AppendInt(out, kRecordTypeID);
  uint64_t delta = 1;
  if (!src.empty()) {
    out.push_back(1);
    appendText(out, src);
  } else {
    // An empty src is left out altogether, so the payload's distance from -1 grows to 2. The
    // decoder reports a field left out as empty.
    delta = 2;
  }
  if (!payload.empty()) {
    out.push_back(static_cast<uint8_t>(delta));
    appendText(out, payload);
  }
  out.push_back(0);
}

// Reads gob's primitive encodings from one message body, never past its end.
class GobCursor {
 public:
  explicit GobCursor(std::span<const uint8_t> b) : b_(b) {}
  bool empty() const { return pos_ == b_.size(); }
  size_t left() const { return b_.size() - pos_; }

  Error Uint(uint64_t& u) {
    if (pos_ >= b_.size()) return decodeError("message ends inside a number");
    const uint8_t first = b_[pos_++];
    if (first < 128) {
      u = first;
      return {};
    }
    const size_t n = 256 - first;
    // A first byte of 254 announces two bytes and 248 announces eight, the most a uint64_t holds;
    // 128 to 247 are refused.
    if (n > 8) return decodeError("invalid number prefix %x", static_cast<unsigned>(first));
    if (b_.size() - pos_ < n) return decodeError("message ends inside a number");
    u = 0;
    for (size_t i = 0; i < n; i++) u = (u << 8) | b_[pos_++];
    return {};
  }
  Error Int(int64_t& i) {
    uint64_t u = 0;
    if (auto err = Uint(u)) return err;
    // Reverses AppendInt: 129 has its low bit set, and the complement of 64 is -65.
    i = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
    return {};
  }
  Error Bytes(std::span<const uint8_t>& out) {
    uint64_t n = 0;
    if (auto err = Uint(n)) return err;
    // Compared with what is left instead of adding n to pos_, a sum that a huge n could wrap
    // around.
    if (n > b_.size() - pos_) return decodeError("length %d reaches past the message", n);
    out = b_.subspan(pos_, n);
    pos_ += n;
    return {};
  }
  Error Text(std::string& out) {
    std::span<const uint8_t> b;
    if (auto err = Bytes(b)) return err;
    out.assign(b.begin(), b.end());
    return {};
  }
  // Skips one value of a built-in scalar type.
  Error Skip(int64_t type) {
    uint64_t u = 0;
    std::span<const uint8_t> b;
    switch (type) {
      case kBool:
      case kInt:
      case kUint:
      case kFloat:
        // Each of these types is a single unsigned number on the wire, so one read steps over it.
        return Uint(u);
      case kComplex:
        if (auto err = Uint(u)) return err;
        return Uint(u);
      case kBytes:
      case kString:
        return Bytes(b);
      default:
        return decodeError("field of type %d is not supported", type);
    }
  }
  // The next field number of a struct from its delta; false at the end of the struct.
  Error NextField(int64_t& field, size_t nfields, bool& more) {
    uint64_t delta = 0;
    if (auto err = Uint(delta)) return err;
    more = delta != 0;
    if (!more) return {};
    // Testing delta alone first keeps the sum from wrapping. With two fields and field 0 just
    // read, delta 1 gives field 1, while delta 2 is refused.
    if (delta > nfields || static_cast<uint64_t>(field + 1) + delta - 1 >= nfields) {
      return decodeError("field number out of range");
    }
    field += static_cast<int64_t>(delta);
    return {};
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

RecordDecoder::Step RecordDecoder::Next(std::span<const uint8_t> in, RecordView& out) {
  Step st;
  size_t pos = 0;
  for (;;) {
    std::span<const uint8_t> rest = in.subspan(pos);
    // Definitions already decoded count as consumed even when the next message is incomplete.
    // Offering them again would fail as duplicate types.
    st.consumed = pos;
    if (rest.empty()) {
      st.need = 1;
      return st;
    }
    // Works out the size of the length itself before reading it: a first byte of 254 means 1 + 2 =
    // 3 bytes.
    const size_t hdr = rest[0] < 128 ? 1 : 1 + static_cast<size_t>(256 - rest[0]);
    if (hdr > 9) {
      st.err = decodeError("invalid message length prefix %x", static_cast<unsigned>(rest[0]));
      return st;
    }
    if (rest.size() < hdr) {
      st.need = hdr;
      return st;
    }
    uint64_t len = 0;
    GobCursor c(rest.first(hdr));
    if (auto err = c.Uint(len)) {
      st.err = err;
      return st;
    }
    if (len == 0) {
      st.err = decodeError("empty message");
      return st;
    }
    // Checked before more input is requested, which bounds how far the caller's buffer has to
    // grow.
    if (len > kMaxRecordMessage) {
      st.err = decodeError("message of %d bytes is longer than %d", len, kMaxRecordMessage);
      return st;
    }
    if (rest.size() - hdr < len) {
      // Counted from the end of the consumed bytes and covering the whole message, header
      // included.
      st.need = hdr + len;
      return st;
    }
    bool record = false;
    if (auto err = Message(rest.subspan(hdr, len), out, record)) {
      st.err = err;
      return st;
    }
    pos += hdr + len;
    if (record) {
      st.consumed = pos;
      st.record = true;
      return st;
    }
  }
}

// A message may hold several definitions, then at most one value, which must end it. With
// definitions alone, `record` stays false and Next goes on to the following message.
Error RecordDecoder::Message(std::span<const uint8_t> body, RecordView& out, bool& record) {
  record = false;
  GobCursor c(body);
  while (!c.empty()) {
    int64_t id = 0;
    if (auto err = c.Int(id)) return err;
    if (id < 0) {
      // The range check comes before the negation below, which would overflow for the smallest
      // int64_t.
      if (id < -INT32_MAX) return decodeError("type number %d out of range", id);
      if (auto err = definition(-id, c)) return err;
      continue;
    }
    if (auto err = value(id, c, out)) return err;
    if (!c.empty()) return decodeError("extra data after a record");
    record = true;
    return {};
  }
  return {};
}

Error RecordDecoder::definition(int64_t id, GobCursor& c) {
  if (id < kFirstUserType) return decodeError("type number %d is reserved", id);
  if (types_.contains(id)) return decodeError("duplicate type %d", id);
  if (types_.size() >= kMaxDefinitions) return decodeError("more than %d types", kMaxDefinitions);
  Type t;
  bool seen = false, more = false;
  int64_t wf = -1;
  for (;;) {
    if (auto err = c.NextField(wf, 7, more)) return err;
    if (!more) break;
    // Only a struct description is accepted, and only once per definition; other wireType fields
    // end in an error.
    if (wf != kWireStructT || seen) return decodeError("type %d is not a struct", id);
    seen = true;
    // structType{CommonType; Field []*fieldType}
    int64_t sf = -1;
    for (;;) {
      if (auto err = c.NextField(sf, 2, more)) return err;
      if (!more) break;
      if (sf == 0) {
        int64_t cf = -1;
        for (;;) {
          if (auto err = c.NextField(cf, 2, more)) return err;
          if (!more) break;
          int64_t ignored;
          // The inner id is read just to get past it; the type is stored under the number that
          // opened the definition.
          if (auto err = cf == 0 ? c.Text(t.name) : c.Int(ignored)) return err;
        }
        continue;
      }
      uint64_t n = 0;
      if (auto err = c.Uint(n)) return err;
      // Each field takes at least its closing zero byte, so a count above the bytes left cannot be
      // true. This also keeps the addition below from overflowing.
      if (n > c.left()) return decodeError("%d fields in a message that cannot hold them", n);
      if (t.fields.size() + n > kMaxFieldsPerDefinition)
        return decodeError("type %d has more than %d fields", id, kMaxFieldsPerDefinition);
      for (uint64_t i = 0; i < n; i++) {
        Field f;
        int64_t ff = -1;
        for (;;) {
          if (auto err = c.NextField(ff, 2, more)) return err;
          if (!more) break;
          if (auto err = ff == 0 ? c.Text(f.name) : c.Int(f.type)) return err;
        }
        t.fields.push_back(std::move(f));
      }
    }
  }
  if (!seen) return decodeError("type %d is not a struct", id);
  // Stored only after the whole definition was read, so one that fails partway leaves no entry.
  types_.emplace(id, std::move(t));
  return {};
}

// Fields are matched by the names in the sender's definition, so their order may differ and extra
// fields of built-in scalar types are skipped.
Error RecordDecoder::value(int64_t id, GobCursor& c, RecordView& out) {
  auto it = types_.find(id);
  if (it == types_.end()) return decodeError("value of undefined type %d", id);
  const Type& t = it->second;
  bool known = false;
  for (const Field& f : t.fields) known = known || f.name == "Src" || f.name == "Payload";
  if (!known) return decodeError("type %s has no Src or Payload field", t.name);
  // Clears what an earlier record left in `out`, since omitted fields are not touched below.
  out = RecordView{};
  int64_t field = -1;
  bool more = false;
  for (;;) {
    if (auto err = c.NextField(field, t.fields.size(), more)) return err;
    if (!more) return {};
    // NextField has already kept the index within the field list.
    const Field& f = t.fields[static_cast<size_t>(field)];
    if (f.name == "Src" || f.name == "Payload") {
      const bool src = f.name == "Src";
      // The declared type has to fit as well as the name: string for Src, bytes for Payload.
      if (f.type != (src ? kString : kBytes)) return decodeError("field %s has type %d", f.name, f.type);
      std::span<const uint8_t> b;
      if (auto err = c.Bytes(b)) return err;
      if (src) {
        out.Src = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
      } else {
        out.Payload = b;
      }
    } else if (auto err = c.Skip(f.type)) {
      return err;
    }
  }
}

}  // namespace quillmoth::tunnel

// The datagram record stream: exact bytes of numbers, the definition and values as
// Go's gob writes them, decoding of other type numbers and field orders, and failures
// that must be decode errors (never EOF, never a large allocation).
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "common/tasks.hpp"
#include "tunnel/udp_record_stream.hpp"

namespace quillmoth::tunnel {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::string T(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
// One message: its body's length, then the body.
Bytes Msg(std::string_view body_hex) {
  Bytes body = Hex(body_hex), out;
  AppendUint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The definition Go writes for the record (type 65, Src then Payload).
const Bytes kDefinition = Hex(
    "2B FF 81 03 01 01 09 75 64 70 50 61 63 6B 65 74 01 FF 82 00 01 02 01 03 53 72 63 01 0C 00 01 07 50 61 79 "
    "6C 6F 61 64 01 0A 00 00 00");
// The record {127.0.0.1:5353, "abc"}.
const Bytes kValue = Hex("18 FF 82 01 0E 31 32 37 2E 30 2E 30 2E 31 3A 35 33 35 33 01 03 61 62 63 00");
// The same record as gob writes it for a struct declared Payload first: type 66,
// fields in the other order.
const Bytes kAltDefinition = Hex(
    "2B FF 83 03 01 01 09 75 64 70 50 61 63 6B 65 74 01 FF 84 00 01 02 01 07 50 61 79 6C 6F 61 64 01 0A 00 "
    "01 03 53 72 63 01 0C 00 00 00");
const Bytes kAltValue = Hex("18 FF 84 01 03 61 62 63 01 0E 31 32 37 2E 30 2E 30 2E 31 3A 35 33 35 33 00");

TEST(UDPRecordNumbers, UnsignedAndSignedEncodings) {
  struct Case {
    bool is_signed;
    int64_t v;
    const char* hex;
  };
  const Case cases[] = {
      {false, 0, "00"},          {false, 127, "7F"},          {false, 128, "FF 80"},
      {false, 255, "FF FF"},     {false, 256, "FE 01 00"},    {false, 9012, "FE 23 34"},
      {false, 65535, "FE FF FF"}, {false, 65536, "FD 01 00 00"}, {true, 65, "FF 82"},
      {true, -65, "FF 81"},      {true, 6, "0C"},             {true, 5, "0A"},
      {true, -1, "01"},          {true, 63, "7E"},            {true, -64, "7F"},
      {true, INT64_MIN, "F8 FF FF FF FF FF FF FF FF"},       {true, INT64_MAX, "F8 FF FF FF FF FF FF FF FE"},
  };
  for (const auto& c : cases) {
    Bytes out;
    if (c.is_signed) {
      AppendInt(out, c.v);
    } else {
      AppendUint(out, static_cast<uint64_t>(c.v));
    }
    EXPECT_EQ(out, Hex(c.hex)) << (c.is_signed ? "int " : "uint ") << c.v;
  }
  Bytes max;
  AppendUint(max, UINT64_MAX);
  EXPECT_EQ(max, Hex("F8 FF FF FF FF FF FF FF FF"));
}

TEST(UDPRecordEncoding, DefinitionAndValuesAsGoWritesThem) {
  const auto def = RecordDefinition();
  EXPECT_EQ(Bytes(def.begin(), def.end()), kDefinition);
  EXPECT_EQ(def.size(), 44u);

  Bytes v;
  EncodeRecordValue(v, "127.0.0.1:5353", B("abc"));
  EXPECT_EQ(v, kValue);

  // 9012 bytes of payload: a two-byte body length, 9035 bytes of body.
  Bytes big(9012, 0x5a);
  EncodeRecordValue(v, "127.0.0.1:5353", big);
  ASSERT_GE(v.size(), 5u);
  EXPECT_EQ(Bytes(v.begin(), v.begin() + 5), Hex("FE 23 4B FF 82"));
  EXPECT_EQ(v.size(), 3u + 9035u);
  // After the sender: delta 1, then the payload's length 9012.
  EXPECT_EQ(Bytes(v.begin() + 21, v.begin() + 25), Hex("01 FE 23 34"));

  // Empty fields are left out; the payload's delta then counts from the start.
  EncodeRecordValue(v, "127.0.0.1:5353", {});
  EXPECT_EQ(v, Hex("13 FF 82 01 0E 31 32 37 2E 30 2E 30 2E 31 3A 35 33 35 33 00"));
  EncodeRecordValue(v, "", B("abc"));
  EXPECT_EQ(v, Hex("08 FF 82 02 03 61 62 63 00"));
  EncodeRecordValue(v, "", {});
  EXPECT_EQ(v, Hex("03 FF 82 00"));
}

struct Decoded {
  std::vector<std::pair<std::string, std::string>> records;
  common::Error err;
};
// Decodes a whole stream handed over in one piece.
Decoded DecodeAll(std::span<const uint8_t> in) {
  Decoded d;
  RecordDecoder dec;
  size_t pos = 0;
  while (pos < in.size()) {
    RecordView r;
    auto st = dec.Next(in.subspan(pos), r);
    if (st.err) {
      d.err = st.err;
      break;
    }
    pos += st.consumed;
    if (!st.record) {
      d.err = common::Error::New("incomplete");
      break;
    }
    d.records.emplace_back(std::string(r.Src), T(r.Payload));
  }
  return d;
}

TEST(UDPRecordDecoding, RoundTripsAndOtherShapesOfTheSameRecord) {
  std::vector<std::pair<std::string, std::string>> want = {
      {"127.0.0.1:5353", "abc"}, {"[::1]:40000", std::string(9012, 'x')}, {"", "no sender"},
      {"10.0.0.1:1", ""},        {"", ""},                               {"127.0.0.1:9", std::string(65535, '\xff')},
  };
  Bytes stream(kDefinition);
  for (const auto& [src, payload] : want) {
    Bytes v;
    EncodeRecordValue(v, src, B(payload));
    stream.insert(stream.end(), v.begin(), v.end());
  }
  auto d = DecodeAll(stream);
  ASSERT_FALSE(d.err) << d.err.text();
  EXPECT_EQ(d.records, want);

  const std::pair<std::string, std::string> abc("127.0.0.1:5353", "abc");
  // Another type number and the fields declared in the other order.
  d = DecodeAll(Cat({kAltDefinition, kAltValue, kAltValue}));
  ASSERT_FALSE(d.err) << d.err.text();
  EXPECT_EQ(d.records, (std::vector{abc, abc}));

  // Definitions and the value in one message body, as Go's decoder allows.
  Bytes body(kDefinition.begin() + 1, kDefinition.end());
  body.insert(body.end(), kValue.begin() + 1, kValue.end());
  Bytes one;
  AppendUint(one, body.size());
  one.insert(one.end(), body.begin(), body.end());
  d = DecodeAll(one);
  ASSERT_FALSE(d.err) << d.err.text();
  EXPECT_EQ(d.records, std::vector{abc});

  // Unknown scalar fields are skipped: {Src, N int, Payload, F float}; and a record
  // type without Payload reads as an empty payload.
  const Bytes extra_def = Msg(
      "FF 83 03 01 01 09 75 64 70 50 61 63 6B 65 74 01 FF 84 00 01 04 01 03 53 72 63 01 0C 00 01 01 4E 01 04 "
      "00 01 07 50 61 79 6C 6F 61 64 01 0A 00 01 01 46 01 08 00 00 00");
  const Bytes only_def = Msg("FF 85 03 01 01 04 4F 6E 6C 79 01 FF 86 00 01 01 01 03 53 72 63 01 0C 00 00 00");
  const Bytes extra_val = Msg("FF 84 01 01 41 01 FE 01 00 01 03 61 62 63 01 7F 00");
  const Bytes only_val = Msg("FF 86 01 03 61 3A 31 00");
  d = DecodeAll(Cat({extra_def, only_def, extra_val, only_val}));
  ASSERT_FALSE(d.err) << d.err.text();
  EXPECT_EQ(d.records, (std::vector<std::pair<std::string, std::string>>{{"A", "abc"}, {"a:1", ""}}));
}

// A definition of type 65 named "X" with `n` fields without name or type (n < 2^16).
Bytes ManyFieldsDefinition(size_t n) {
  std::string hex = "FF 81 03 01 01 01 58 01 FF 82 00 01";
  hex += n < 128 ? common::Sprintf(" %02x", n) : common::Sprintf(" FE %02x %02x", n >> 8, n & 0xff);
  for (size_t i = 0; i < n; i++) hex += " 00";
  return Msg(hex + " 00 00");
}

TEST(UDPRecordDecoding, BadBytesAreDecodeErrors) {
  const Bytes def_body(kDefinition.begin() + 1, kDefinition.end());
  struct Case {
    const char* what;
    Bytes in;
  };
  const Case cases[] = {
      {"length prefix of nine bytes", Hex("F7 01 02 03 04 05 06 07 08 09")},
      {"empty message", Hex("00")},
      {"message longer than the limit", Hex("FD 01 10 00")},
      {"message of 2^62 bytes", Hex("F8 40 00 00 00 00 00 00 00")},
      {"value before its definition", kValue},
      {"duplicate definition", Cat({kDefinition, kDefinition})},
      {"reserved type number", Msg("FF 7F 03 00 00")},
      {"a slice type, not a struct", Msg("FF 81 02 01 00 00")},
      {"definition field out of range", Msg("FF 81 09 00")},
      {"field count past the message", Msg("FF 81 03 02 7F 00 00 00")},
      {"string past the message", Msg("FF 81 03 01 01 7F 00 00")},
      {"value field out of range", Cat({kDefinition, Msg("FF 82 03 00")})},
      {"value string past the message", Cat({kDefinition, Msg("FF 82 01 09 41 00")})},
      {"extra bytes after a value", Cat({kDefinition, Msg("FF 82 00 00")})},
      {"value with no end", Cat({kDefinition, Msg("FF 82 01 03 61 62 63")})},
      {"number cut by the message end", Cat({kDefinition, Msg("FF 82 01 FE")})},
      {"Src declared as bytes",
       Cat({Msg("FF 81 03 01 01 09 75 64 70 50 61 63 6B 65 74 01 FF 82 00 01 02 01 03 53 72 63 01 0A 00 01 07 50 61 79 "
                "6C 6F 61 64 01 0A 00 00 00"),
            Msg("FF 82 01 03 61 62 63 00")})},
      {"struct field of a user type",
       Cat({Msg("FF 81 03 01 01 09 75 64 70 50 61 63 6B 65 74 01 FF 82 00 01 02 01 03 53 72 63 01 0C 00 01 06 4E 65 73 "
                "74 65 64 01 FF 84 00 00 00"),
            Msg("FF 82 02 01 00 00")})},
      // Tens of bytes of memory for each byte of input, across every definition.
      {"a definition with more fields than any record type needs", ManyFieldsDefinition(1025)},
      {"a type with neither field",
       Cat({Msg("FF 81 03 01 01 01 58 01 FF 82 00 01 01 01 03 46 6F 6F 01 0C 00 00 00"), Msg("FF 82 00")})},
  };
  for (const auto& c : cases) {
    auto d = DecodeAll(c.in);
    EXPECT_TRUE(d.err.is(ErrRecordDecode())) << c.what << ": " << d.err.text();
    EXPECT_FALSE(d.err.ends_with_eof()) << c.what;
  }
}

// A stream that hands out fixed bytes in pieces of `chunk` and records every write.
class ScriptStream final : public common::ByteStream {
 public:
  ScriptStream(Bytes in, size_t chunk) : in_(std::move(in)), chunk_(chunk) {}
  awaitable<common::IoResult> Read(std::span<uint8_t> b) override {
    reads++;
    if (pos_ == in_.size()) co_return common::IoResult{0, end};
    size_t n = std::min(std::min(b.size(), chunk_), in_.size() - pos_);
    std::copy_n(in_.begin() + static_cast<ptrdiff_t>(pos_), n, b.begin());
    pos_ += n;
    co_return common::IoResult{n, common::Error{}};
  }
  awaitable<common::IoResult> Write(std::span<const uint8_t> d) override {
    writes.emplace_back(d.begin(), d.end());
    co_return common::IoResult{d.size(), common::Error{}};
  }
  common::Error Close() override { return {}; }

  std::vector<Bytes> writes;
  int reads = 0;
  common::Error end = common::ErrEOF();

 private:
  Bytes in_;
  size_t pos_ = 0;
  size_t chunk_;
};

template <typename F>
void RunCo(F body) {
  asio::io_context io;
  bool done = false;
  common::Spawn(io.get_executor(), [](F body, bool& done) -> awaitable<void> {
    co_await body();
    done = true;
  }(std::move(body), done));
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(done);
}

struct ReadOutcome {
  std::vector<std::string> payloads;
  common::Error err;
  int reads = 0;
};
ReadOutcome ReadStream(Bytes in, size_t chunk, common::Error end = common::ErrEOF()) {
  ReadOutcome out;
  RunCo([&]() -> awaitable<void> {
    auto s = std::make_shared<ScriptStream>(std::move(in), chunk);
    s->end = end;
    RecordReader r(s);
    for (int i = 0; i < 100; i++) {
      RecordView v;
      out.err = co_await r.Read(v);
      if (out.err) break;
      out.payloads.push_back(std::string(v.Src) + "|" + T(v.Payload));
    }
    out.reads = s->reads;
  });
  return out;
}

TEST(UDPRecordStream, WriterSendsDefinitionOnceAndEveryMessageInOneWrite) {
  auto s = std::make_shared<ScriptStream>(Bytes(), 1);
  auto s2 = std::make_shared<ScriptStream>(Bytes(), 1);
  size_t n = 0;
  RunCo([&]() -> awaitable<void> {
    RecordWriter w(s);
    auto r = co_await w.Write("127.0.0.1:5353", B("abc"));
    EXPECT_FALSE(r.err);
    n = r.value;
    co_await w.Write("127.0.0.1:5353", B("abc"));
    // A writer on a new stream starts with the definition again.
    RecordWriter w2(s2);
    co_await w2.Write("127.0.0.1:5353", B("abc"));
  });
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(s->writes, (std::vector<Bytes>{kDefinition, kValue, kValue}));
  EXPECT_EQ(s2->writes, (std::vector<Bytes>{kDefinition, kValue}));
}

TEST(UDPRecordStream, ReaderAcrossPiecesEndsAndFailures) {
  Bytes big_v;
  EncodeRecordValue(big_v, "[::1]:7", Bytes(40000, 'q'));
  const Bytes stream = Cat({kDefinition, kValue, big_v, kValue});
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{1000}, size_t{1} << 20}) {
    auto out = ReadStream(stream, chunk);
    ASSERT_EQ(out.payloads.size(), 3u) << "chunk " << chunk << ": " << out.err.text();
    EXPECT_EQ(out.payloads[1], "[::1]:7|" + std::string(40000, 'q'));
    EXPECT_TRUE(out.err.is(common::ErrEOF())) << out.err.text();
  }
  // Nothing at all: a plain end of stream.
  EXPECT_TRUE(ReadStream({}, 1).err.is(common::ErrEOF()));
  // Every cut inside a message is a decode error, not EOF.
  for (size_t cut : {size_t{1}, size_t{20}, size_t{43}, size_t{45}, size_t{68}}) {
    auto out = ReadStream(Bytes(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut)), 5);
    EXPECT_TRUE(out.err.is(ErrRecordDecode())) << "cut " << cut << ": " << out.err.text();
    EXPECT_FALSE(out.err.ends_with_eof()) << "cut " << cut;
  }
  // A message announced as 1 GiB fails at its header, without waiting for its bytes.
  auto huge = ReadStream(Hex("FC 40 00 00 00 01 02 03"), 1 << 20);
  EXPECT_TRUE(huge.err.is(ErrRecordDecode()));
  EXPECT_EQ(huge.reads, 1);
  // The stream's own failure comes through as is.
  const auto reset = common::Error::New("connection reset by peer");
  auto failed = ReadStream(Cat({kDefinition, kValue}), 3, reset);
  EXPECT_EQ(failed.payloads.size(), 1u);
  EXPECT_TRUE(failed.err.is(reset));
}

TEST(UDPRecordStream, ConcurrentWritersNeverInterleaveMessages) {
  // A stream whose writes yield in the middle, so that unserialised users would mix.
  class SlowStream final : public common::ByteStream {
   public:
    awaitable<common::IoResult> Read(std::span<uint8_t>) override { co_return common::IoResult{0, common::ErrEOF()}; }
    awaitable<common::IoResult> Write(std::span<const uint8_t> d) override {
      size_t half = d.size() / 2;
      out.insert(out.end(), d.begin(), d.begin() + static_cast<ptrdiff_t>(half));
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      out.insert(out.end(), d.begin() + static_cast<ptrdiff_t>(half), d.end());
      co_return common::IoResult{d.size(), common::Error{}};
    }
    common::Error Close() override { return {}; }
    Bytes out;
  };
  auto s = std::make_shared<SlowStream>();
  asio::io_context io;
  auto w = std::make_shared<RecordWriter>(s);
  for (int i = 0; i < 20; i++) {
    common::Spawn(io.get_executor(), [](std::shared_ptr<RecordWriter> w, int i) -> awaitable<void> {
      std::string src = "127.0.0.1:" + std::to_string(1000 + i);
      for (int k = 0; k < 5; k++) co_await w->Write(src, B(std::string(100 + i, static_cast<char>('a' + i))));
    }(w, i));
  }
  io.run_for(std::chrono::seconds(20));
  auto d = DecodeAll(s->out);
  ASSERT_FALSE(d.err) << d.err.text();
  ASSERT_EQ(d.records.size(), 100u);
  for (const auto& [src, payload] : d.records) {
    int i = std::stoi(src.substr(src.find(':') + 1)) - 1000;
    EXPECT_EQ(payload, std::string(100 + i, static_cast<char>('a' + i)));
  }
}

}  // namespace
}  // namespace quillmoth::tunnel

#pragma once
// Message numbers and codecs of the SSH transport, authentication and connection
// protocols (RFC 4253, 4252, 4254). Decoders return views into the payload (valid
// while it lives) and fail on any malformed or trailing data.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/wire/reader.hpp"
#include "ssh/wire/writer.hpp"

namespace quillmoth::ssh {

namespace msg {
enum : uint8_t {
  kDisconnect = 1,
  kIgnore = 2,
  kUnimplemented = 3,
  kDebug = 4,
  kServiceRequest = 5,
  kServiceAccept = 6,
  kExtInfo = 7,
  kKexInit = 20,
  kNewKeys = 21,
  kKexDHInit = 30,
  kKexDHReply = 31,
  kUserauthRequest = 50,
  kUserauthFailure = 51,
  kUserauthSuccess = 52,
  kUserauthBanner = 53,
  kUserauthPasswdChangeReq = 60,
  kGlobalRequest = 80,
  kRequestSuccess = 81,
  kRequestFailure = 82,
  kChannelOpen = 90,
  kChannelOpenConfirmation = 91,
  kChannelOpenFailure = 92,
  kChannelWindowAdjust = 93,
  kChannelData = 94,
  kChannelExtendedData = 95,
  kChannelEOF = 96,
  kChannelClose = 97,
  kChannelRequest = 98,
  kChannelSuccess = 99,
  kChannelFailure = 100,
};
// Messages of the key exchange itself: KEXINIT, NEWKEYS and the method's own.
inline bool IsKexMessage(uint8_t t) { return t == kKexInit || t == kNewKeys || (t >= 30 && t <= 49); }
// Messages any side may send at any time.
inline bool IsTransportGeneric(uint8_t t) { return t >= kDisconnect && t <= kDebug; }
}  // namespace msg

// Reason codes of SSH_MSG_DISCONNECT and SSH_MSG_CHANNEL_OPEN_FAILURE.
namespace reason {
enum : uint32_t {
  kProtocolError = 2,
  kKeyExchangeFailed = 3,
  kMacError = 5,
  kServiceNotAvailable = 7,
  kHostKeyNotVerifiable = 9,
  kByApplication = 11,
  kNoMoreAuthMethods = 14,
};
enum : uint32_t {
  kAdministrativelyProhibited = 1,
  kConnectFailed = 2,
  kUnknownChannelType = 3,
  kResourceShortage = 4,
};
}  // namespace reason
// The text of a channel-open failure reason ("connect failed").
std::string OpenFailureReasonText(uint32_t code);

using Bytes = std::span<const uint8_t>;

struct KexInit {
  std::array<uint8_t, 16> cookie{};
  std::vector<std::string> kex, host_key, ciphers_c2s, ciphers_s2c, macs_c2s, macs_s2c, comp_c2s, comp_s2c,
      lang_c2s, lang_s2c;
  bool first_kex_follows = false;
  uint32_t reserved = 0;
  void Encode(wire::Writer& w) const;
  static std::optional<KexInit> Decode(Bytes payload);
};

// SSH_MSG_KEXDH_INIT / SSH_MSG_KEX_ECDH_INIT: the client's public value.
struct KexDHInit {
  Bytes client_public;
  void Encode(wire::Writer& w) const;
  static std::optional<KexDHInit> Decode(Bytes payload);
};

// SSH_MSG_KEXDH_REPLY / SSH_MSG_KEX_ECDH_REPLY.
struct KexDHReply {
  Bytes host_key, server_public, signature;
  void Encode(wire::Writer& w) const;
  static std::optional<KexDHReply> Decode(Bytes payload);
};

struct Disconnect {
  uint32_t reason = 0;
  std::string_view description, language;
  void Encode(wire::Writer& w) const;
  static std::optional<Disconnect> Decode(Bytes payload);
};

struct Unimplemented {
  uint32_t sequence = 0;
  void Encode(wire::Writer& w) const;
  static std::optional<Unimplemented> Decode(Bytes payload);
};

// SSH_MSG_SERVICE_REQUEST and SSH_MSG_SERVICE_ACCEPT share a shape.
struct ServiceMessage {
  uint8_t type = msg::kServiceRequest;
  std::string_view name;
  void Encode(wire::Writer& w) const;
  static std::optional<ServiceMessage> Decode(Bytes payload);
};

// SSH_MSG_USERAUTH_REQUEST for the "none" and "password" methods; other methods
// decode with their fields in `rest`.
struct UserauthRequest {
  std::string_view user, service, method;
  std::string_view password;  // "password" only
  Bytes rest;                 // other methods
  void Encode(wire::Writer& w) const;
  static std::optional<UserauthRequest> Decode(Bytes payload);
};

struct UserauthFailure {
  std::vector<std::string> methods;
  bool partial_success = false;
  void Encode(wire::Writer& w) const;
  static std::optional<UserauthFailure> Decode(Bytes payload);
};

struct UserauthBanner {
  std::string_view message, language;
  void Encode(wire::Writer& w) const;
  static std::optional<UserauthBanner> Decode(Bytes payload);
};

struct GlobalRequestMsg {
  std::string_view name;
  bool want_reply = false;
  Bytes payload;
  void Encode(wire::Writer& w) const;
  static std::optional<GlobalRequestMsg> Decode(Bytes payload);
};

// SSH_MSG_REQUEST_SUCCESS / FAILURE: the payload after the message number, raw.
struct GlobalReplyMsg {
  bool ok = false;
  Bytes payload;
  void Encode(wire::Writer& w) const;
  static std::optional<GlobalReplyMsg> Decode(Bytes payload);
};

struct ChannelOpenMsg {
  std::string_view type;
  uint32_t sender = 0, window = 0, max_packet = 0;
  Bytes extra;
  void Encode(wire::Writer& w) const;
  static std::optional<ChannelOpenMsg> Decode(Bytes payload);
};

struct ChannelOpenConfirmMsg {
  uint32_t recipient = 0, sender = 0, window = 0, max_packet = 0;
  Bytes extra;
  void Encode(wire::Writer& w) const;
  static std::optional<ChannelOpenConfirmMsg> Decode(Bytes payload);
};

struct ChannelOpenFailureMsg {
  uint32_t recipient = 0, reason = 0;
  std::string_view description, language;
  void Encode(wire::Writer& w) const;
  static std::optional<ChannelOpenFailureMsg> Decode(Bytes payload);
};

struct ChannelWindowAdjustMsg {
  uint32_t recipient = 0, bytes = 0;
  void Encode(wire::Writer& w) const;
  static std::optional<ChannelWindowAdjustMsg> Decode(Bytes payload);
};

struct ChannelDataMsg {
  uint32_t recipient = 0;
  Bytes data;
  void Encode(wire::Writer& w) const;
  static std::optional<ChannelDataMsg> Decode(Bytes payload);
};

struct ChannelExtendedDataMsg {
  uint32_t recipient = 0, code = 0;
  Bytes data;
  void Encode(wire::Writer& w) const;
  static std::optional<ChannelExtendedDataMsg> Decode(Bytes payload);
};

// SSH_MSG_CHANNEL_EOF, CLOSE, SUCCESS and FAILURE: a number and a recipient.
struct ChannelSimpleMsg {
  uint8_t type = msg::kChannelEOF;
  uint32_t recipient = 0;
  void Encode(wire::Writer& w) const;
  static std::optional<ChannelSimpleMsg> Decode(Bytes payload);
};

struct ChannelRequestMsg {
  uint32_t recipient = 0;
  std::string_view type;
  bool want_reply = false;
  Bytes extra;
  void Encode(wire::Writer& w) const;
  static std::optional<ChannelRequestMsg> Decode(Bytes payload);
};

// Encodes one message into a fresh buffer.
template <typename M>
std::vector<uint8_t> Marshal(const M& m) {
  wire::Writer w;
  m.Encode(w);
  return w.take();
}

// The recipient channel of a connection-protocol channel message (91..100), read
// without decoding the rest; nullopt when too short.
std::optional<uint32_t> PeekRecipient(Bytes payload);

}  // namespace quillmoth::ssh

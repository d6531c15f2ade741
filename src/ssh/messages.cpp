/*
 * Translates SSH messages between structs and payload bytes. An Encode chains writer calls in wire
 * order and its Decode reads the same fields in the same order, so the two must change together.
 * Decoding a whole message starts from its number, reads most fields untested and leaves the
 * verdict to a closing end-of-payload check, which yields nullopt on failure. Name lists and the
 * cookie are copied, while other text and byte fields are views into the payload; no state is kept
 * between calls.
 */
#include "ssh/messages.hpp"

namespace quillmoth::ssh {
namespace {

// Reads the message number and checks it.
bool Expect(wire::Reader& r, uint8_t type) { return r.byte() == type && r.ok(); }

// Closes a decode. Earlier field reads are mostly not tested one by one, so the message counts
// only if expect_end() holds here. `m` is taken by value; decoders whose structs own vectors move
// it in to avoid copying the strings.
template <typename M>
std::optional<M> Done(const wire::Reader& r, M m) {
  if (!r.expect_end()) return std::nullopt;
  return m;
}

}  // namespace

// Takes channel-open codes only. The disconnect codes overlap in number: 2 is kProtocolError there
// but gives "connect failed" here. Other numbers stay visible in the text, so 9 gives "unknown
// reason 9".
std::string OpenFailureReasonText(uint32_t code) {
  switch (code) {
    case reason::kAdministrativelyProhibited:
      return "administratively prohibited";
    case reason::kConnectFailed:
      return "connect failed";
    case reason::kUnknownChannelType:
      return "unknown channel type";
    case reason::kResourceShortage:
      return "resource shortage";
  }
  return "unknown reason " + std::to_string(code);
}

void KexInit::Encode(wire::Writer& w) const {
  w.byte(msg::kKexInit).raw(cookie);
  // This order is the wire order and must equal the one in Decode: all ten lists have the same
  // shape, so a swap would still parse and silently exchange two of them. With every list empty
  // the message is 1 + 16 + 10 * 4 + 1 + 4 = 62 bytes.
  for (auto* l : {&kex, &host_key, &ciphers_c2s, &ciphers_s2c, &macs_c2s, &macs_s2c, &comp_c2s, &comp_s2c,
                  &lang_c2s, &lang_s2c})
    w.name_list(*l);
  w.boolean(first_kex_follows).uint32(reserved);
}

std::optional<KexInit> KexInit::Decode(Bytes payload) {
  wire::Reader r(payload);
  KexInit m;
  if (!Expect(r, msg::kKexInit)) return std::nullopt;
  auto c = r.raw(16);
  // Tested here and not left to Done, because the copy uses the 16 bytes at once.
  if (!r.ok()) return std::nullopt;
  std::copy(c.begin(), c.end(), m.cookie.begin());
  for (auto* l : {&m.kex, &m.host_key, &m.ciphers_c2s, &m.ciphers_s2c, &m.macs_c2s, &m.macs_s2c, &m.comp_c2s,
                  &m.comp_s2c, &m.lang_c2s, &m.lang_s2c})
    *l = r.name_list();
  m.first_kex_follows = r.boolean();
  m.reserved = r.uint32();
  return Done(r, std::move(m));
}

void KexDHInit::Encode(wire::Writer& w) const { w.byte(msg::kKexDHInit).string(client_public); }

std::optional<KexDHInit> KexDHInit::Decode(Bytes payload) {
  wire::Reader r(payload);
  KexDHInit m;
  if (!Expect(r, msg::kKexDHInit)) return std::nullopt;
  m.client_public = r.string();
  return Done(r, m);
}

void KexDHReply::Encode(wire::Writer& w) const {
  w.byte(msg::kKexDHReply).string(host_key).string(server_public).string(signature);
}

std::optional<KexDHReply> KexDHReply::Decode(Bytes payload) {
  wire::Reader r(payload);
  KexDHReply m;
  if (!Expect(r, msg::kKexDHReply)) return std::nullopt;
  m.host_key = r.string();
  m.server_public = r.string();
  m.signature = r.string();
  return Done(r, m);
}

void Disconnect::Encode(wire::Writer& w) const {
  w.byte(msg::kDisconnect).uint32(reason).string(description).string(language);
}

std::optional<Disconnect> Disconnect::Decode(Bytes payload) {
  wire::Reader r(payload);
  Disconnect m;
  if (!Expect(r, msg::kDisconnect)) return std::nullopt;
  m.reason = r.uint32();
  m.description = r.string_view();
  m.language = r.string_view();
  return Done(r, m);
}

void Unimplemented::Encode(wire::Writer& w) const { w.byte(msg::kUnimplemented).uint32(sequence); }

std::optional<Unimplemented> Unimplemented::Decode(Bytes payload) {
  wire::Reader r(payload);
  Unimplemented m;
  if (!Expect(r, msg::kUnimplemented)) return std::nullopt;
  m.sequence = r.uint32();
  return Done(r, m);
}

void ServiceMessage::Encode(wire::Writer& w) const { w.byte(type).string(name); }

std::optional<ServiceMessage> ServiceMessage::Decode(Bytes payload) {
  wire::Reader r(payload);
  ServiceMessage m;
  m.type = r.byte();
  if (m.type != msg::kServiceRequest && m.type != msg::kServiceAccept) return std::nullopt;
  m.name = r.string_view();
  return Done(r, m);
}

void UserauthRequest::Encode(wire::Writer& w) const {
  w.byte(msg::kUserauthRequest).string(user).string(service).string(method);
  // The method name picks either `password` or `rest`; the other field is ignored. The false says
  // this is no password change. `rest` goes out raw, without a length, so an empty one adds
  // nothing for "none".
  if (method == "password") {
    w.boolean(false).string(password);
  } else {
    w.raw(rest);
  }
}

std::optional<UserauthRequest> UserauthRequest::Decode(Bytes payload) {
  wire::Reader r(payload);
  UserauthRequest m;
  if (!Expect(r, msg::kUserauthRequest)) return std::nullopt;
  m.user = r.string_view();
  m.service = r.string_view();
  m.method = r.string_view();
  if (m.method == "password") {
    // True announces a password change, which carries a second password after the first; the whole
    // message is refused.
    if (r.boolean()) return std::nullopt;  // password change requests are not ours
    m.password = r.string_view();
  } else {
    m.rest = r.rest();
  }
  return Done(r, m);
}

void UserauthFailure::Encode(wire::Writer& w) const {
  w.byte(msg::kUserauthFailure).name_list(methods).boolean(partial_success);
}

std::optional<UserauthFailure> UserauthFailure::Decode(Bytes payload) {
  wire::Reader r(payload);
  UserauthFailure m;
  if (!Expect(r, msg::kUserauthFailure)) return std::nullopt;
  m.methods = r.name_list();
  m.partial_success = r.boolean();
  return Done(r, std::move(m));
}

void UserauthBanner::Encode(wire::Writer& w) const {
  w.byte(msg::kUserauthBanner).string(message).string(language);
}

std::optional<UserauthBanner> UserauthBanner::Decode(Bytes payload) {
  wire::Reader r(payload);
  UserauthBanner m;
  if (!Expect(r, msg::kUserauthBanner)) return std::nullopt;
  m.message = r.string_view();
  m.language = r.string_view();
  return Done(r, m);
}

void GlobalRequestMsg::Encode(wire::Writer& w) const {
  w.byte(msg::kGlobalRequest).string(name).boolean(want_reply).raw(payload);
}

// The parameter is the whole message; the member of the same name gets only what follows
// want_reply.
std::optional<GlobalRequestMsg> GlobalRequestMsg::Decode(Bytes payload) {
  wire::Reader r(payload);
  GlobalRequestMsg m;
  if (!Expect(r, msg::kGlobalRequest)) return std::nullopt;
  m.name = r.string_view();
  m.want_reply = r.boolean();
  m.payload = r.rest();
  return Done(r, m);
}

void GlobalReplyMsg::Encode(wire::Writer& w) const {
  w.byte(ok ? msg::kRequestSuccess : msg::kRequestFailure).raw(payload);
}

// The number alone carries the outcome: 81 gives ok = true, 82 gives false. The message names no
// request, so a reply is matched to its request by order.
std::optional<GlobalReplyMsg> GlobalReplyMsg::Decode(Bytes payload) {
  wire::Reader r(payload);
  GlobalReplyMsg m;
  uint8_t t = r.byte();
  if (!r.ok() || (t != msg::kRequestSuccess && t != msg::kRequestFailure)) return std::nullopt;
  m.ok = t == msg::kRequestSuccess;
  m.payload = r.rest();
  return Done(r, m);
}

void ChannelOpenMsg::Encode(wire::Writer& w) const {
  w.byte(msg::kChannelOpen).string(type).uint32(sender).uint32(window).uint32(max_packet).raw(extra);
}

std::optional<ChannelOpenMsg> ChannelOpenMsg::Decode(Bytes payload) {
  wire::Reader r(payload);
  ChannelOpenMsg m;
  if (!Expect(r, msg::kChannelOpen)) return std::nullopt;
  m.type = r.string_view();
  m.sender = r.uint32();
  m.window = r.uint32();
  m.max_packet = r.uint32();
  m.extra = r.rest();
  return Done(r, m);
}

void ChannelOpenConfirmMsg::Encode(wire::Writer& w) const {
  w.byte(msg::kChannelOpenConfirmation).uint32(recipient).uint32(sender).uint32(window).uint32(max_packet).raw(extra);
}

std::optional<ChannelOpenConfirmMsg> ChannelOpenConfirmMsg::Decode(Bytes payload) {
  wire::Reader r(payload);
  ChannelOpenConfirmMsg m;
  if (!Expect(r, msg::kChannelOpenConfirmation)) return std::nullopt;
  // `recipient` is the number this side gave the channel, `sender` the one the peer chose. Both
  // are uint32, so reading them in the wrong order would go unnoticed.
  m.recipient = r.uint32();
  m.sender = r.uint32();
  m.window = r.uint32();
  m.max_packet = r.uint32();
  m.extra = r.rest();
  return Done(r, m);
}

void ChannelOpenFailureMsg::Encode(wire::Writer& w) const {
  w.byte(msg::kChannelOpenFailure).uint32(recipient).uint32(reason).string(description).string(language);
}

std::optional<ChannelOpenFailureMsg> ChannelOpenFailureMsg::Decode(Bytes payload) {
  wire::Reader r(payload);
  ChannelOpenFailureMsg m;
  if (!Expect(r, msg::kChannelOpenFailure)) return std::nullopt;
  m.recipient = r.uint32();
  m.reason = r.uint32();
  m.description = r.string_view();
  m.language = r.string_view();
  return Done(r, m);
}

void ChannelWindowAdjustMsg::Encode(wire::Writer& w) const {
  w.byte(msg::kChannelWindowAdjust).uint32(recipient).uint32(bytes);
}

std::optional<ChannelWindowAdjustMsg> ChannelWindowAdjustMsg::Decode(Bytes payload) {
  wire::Reader r(payload);
  ChannelWindowAdjustMsg m;
  if (!Expect(r, msg::kChannelWindowAdjust)) return std::nullopt;
  m.recipient = r.uint32();
  // Any 32-bit increment passes, so keeping the window sum within 2^32 - 1 is up to the caller.
  m.bytes = r.uint32();
  return Done(r, m);
}

// Nine bytes precede the data: 1 for the number, 4 for the recipient, 4 for the length. Five data
// bytes thus make a 14-byte payload.
void ChannelDataMsg::Encode(wire::Writer& w) const { w.byte(msg::kChannelData).uint32(recipient).string(data); }

std::optional<ChannelDataMsg> ChannelDataMsg::Decode(Bytes payload) {
  wire::Reader r(payload);
  ChannelDataMsg m;
  if (!Expect(r, msg::kChannelData)) return std::nullopt;
  m.recipient = r.uint32();
  // A view, not a copy: for a payload from PacketOpener::Next it is valid only until the next call
  // on the opener.
  m.data = r.string();
  return Done(r, m);
}

void ChannelExtendedDataMsg::Encode(wire::Writer& w) const {
  w.byte(msg::kChannelExtendedData).uint32(recipient).uint32(code).string(data);
}

std::optional<ChannelExtendedDataMsg> ChannelExtendedDataMsg::Decode(Bytes payload) {
  wire::Reader r(payload);
  ChannelExtendedDataMsg m;
  if (!Expect(r, msg::kChannelExtendedData)) return std::nullopt;
  m.recipient = r.uint32();
  m.code = r.uint32();
  m.data = r.string();
  return Done(r, m);
}

void ChannelSimpleMsg::Encode(wire::Writer& w) const { w.byte(type).uint32(recipient); }

std::optional<ChannelSimpleMsg> ChannelSimpleMsg::Decode(Bytes payload) {
  wire::Reader r(payload);
  ChannelSimpleMsg m;
  m.type = r.byte();
  // Listed one by one, since 98 (kChannelRequest) lies between 97 and 99 and has more fields than
  // this shape.
  if (m.type != msg::kChannelEOF && m.type != msg::kChannelClose && m.type != msg::kChannelSuccess &&
      m.type != msg::kChannelFailure)
    return std::nullopt;
  m.recipient = r.uint32();
  return Done(r, m);
}

void ChannelRequestMsg::Encode(wire::Writer& w) const {
  w.byte(msg::kChannelRequest).uint32(recipient).string(type).boolean(want_reply).raw(extra);
}

std::optional<ChannelRequestMsg> ChannelRequestMsg::Decode(Bytes payload) {
  wire::Reader r(payload);
  ChannelRequestMsg m;
  if (!Expect(r, msg::kChannelRequest)) return std::nullopt;
  m.recipient = r.uint32();
  m.type = r.string_view();
  m.want_reply = r.boolean();
  m.extra = r.rest();
  return Done(r, m);
}

// Skips the number without checking it, so callers must know that a recipient follows. In a
// kChannelOpen of type "session" the same four bytes are a string length and the result would be
// 7. Fewer than five bytes give nullopt; later ones are not looked at.
std::optional<uint32_t> PeekRecipient(Bytes payload) {
  wire::Reader r(payload);
  r.byte();
  uint32_t id = r.uint32();
  if (!r.ok()) return std::nullopt;
  return id;
}

}  // namespace quillmoth::ssh

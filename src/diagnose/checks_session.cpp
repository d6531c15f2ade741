// The checks of the service path: TCP and TLS, the gateway, the WebSocket, SSH, and
// the targets on this side.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "diagnose/checks.hpp"

namespace quillmoth::diagnose {
namespace {

// Compares byte by byte after lowering both sides. An empty needle counts as not found, so a blank
// entry in the issuer list cannot match every certificate. The casts to unsigned char are needed
// because tolower is undefined for negative char values.
bool contains_fold(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return false;
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
  return it != hay.end();
}

// Both arguments of the search have the same length, so a match can only sit at the start. The
// size test comes first and turns away a text shorter than the prefix.
bool starts_with_fold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && contains_fold(s.substr(0, prefix.size()), prefix);
}

// The first line of what came back, printable.
std::string first_line(std::string_view bytes) {
  std::string out;
  // At most 120 bytes are looked at, and a shorter input is simply read to its end.
  for (char c : bytes.substr(0, 120)) {
    if (c == '\r' || c == '\n') break;
    // These bytes come from the network, so control characters, tabs, DEL and non-ASCII bytes each
    // become a question mark; a two-byte UTF-8 letter shows as two of them. Escape sequences thus
    // cannot reach the terminal.
    out += (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) ? '?' : c;
  }
  return out;
}

bool looks_like_http(std::string_view bytes) {
  return starts_with_fold(bytes, "HTTP/") || starts_with_fold(bytes, "<!doctype") || starts_with_fold(bytes, "<html");
}

std::string ms_text(common::Duration d) {
  // Goes through microseconds to keep the fraction: 1234 us prints as "1.2ms", where whole
  // milliseconds would give 1.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fms", static_cast<double>(us) / 1000.0);
  return buf;
}

// Whether a one-line issuer name is one of the service's.
bool issued_by_service(const std::vector<CertificateSeen>& chain, const std::vector<std::string>& issuers) {
  // One match anywhere in the chain is enough, so an unlisted intermediate still passes when a
  // certificate above it names a listed issuer. An empty chain or an empty list gives false.
  for (const auto& c : chain) {
    for (const auto& i : issuers) {
      if (contains_fold(c.issuer, i)) return true;
    }
  }
  return false;
}

std::string chain_text(const std::vector<CertificateSeen>& chain) {
  std::string out;
  for (size_t i = 0; i < chain.size(); ++i) {
    // Joins the subjects in chain order. With a issued by B and B issued by C, the two
    // certificates read "a <- B <- C", the last name coming from the final issuer.
    out += (i == 0 ? "" : " <- ") + ShortName(chain[i].subject);
  }
  if (!chain.empty()) out += " <- " + ShortName(chain.back().issuer);
  return out;
}

}  // namespace

// Prefers the common name, then the organisation, and falls back to the whole text when neither is
// there. "C=US, O=Example, CN=Example CA" and "/C=US/CN=Example CA" both give "Example CA".
std::string ShortName(std::string_view one_line) {
  for (std::string_view key : {"CN=", "O="}) {
    size_t at = 0;
    while ((at = one_line.find(key, at)) != std::string_view::npos) {
      // The key must begin an attribute, at the start or after a comma, blank or slash. Otherwise
      // "O=" would also match inside "FOO=x"; such a hit is stepped over and the search goes on.
      if (at == 0 || one_line[at - 1] == ',' || one_line[at - 1] == ' ' || one_line[at - 1] == '/') break;
      at += key.size();
    }
    if (at == std::string_view::npos) continue;
    std::string_view rest = one_line.substr(at + key.size());
    // The comma form is tried before the slash form, so a slash inside a value survives when ", "
    // ends it. With neither separator the value runs to the end of the text.
    size_t end = rest.find(", ");
    if (end == std::string_view::npos) end = rest.find('/');
    return std::string(rest.substr(0, end));
  }
  return std::string(one_line);
}

// The tests run from the earliest cause to the latest and each failure returns at once, so the
// advice names the first thing that went wrong. Facts pushed before that point stay in the finding
// and show how far the connection got.
Finding CheckTLS(const TLSSeen& t, const std::vector<std::string>& service_issuers) {
  Finding f;
  const std::string via = t.via.empty() ? "" : " via " + t.via;
  if (!t.connect_error.empty()) {
    return {Verdict::Failed, {"TCP " + t.hostport + via + ": " + t.connect_error},
            "This machine cannot open a connection to " + t.hostport +
                (t.via.empty() ? ": a firewall may block it; check it, or whether a proxy is needed (--proxy, HTTPS_PROXY)."
                               : ": see the proxy step.")};
  }
  f.facts.push_back("TCP " + (t.address.empty() ? t.hostport : t.address) + via + " in " + ms_text(t.tcp_took));
  if (!t.sni.empty()) f.facts.push_back("SNI " + t.sni);
  // Only bytes that look like HTTP or HTML end the check here. Other unexpected bytes fall through
  // and later influence which handshake advice is chosen.
  if (!t.instead.empty() && looks_like_http(t.instead)) {
    f.verdict = Verdict::Failed;
    f.facts.push_back("instead of TLS came: " + first_line(t.instead));
    f.advice = t.via.empty() ? "Something on the network answers in the server's place with a web page (a captive portal or filter): sign in to the network, or use another one."
                             : "The proxy accepted CONNECT and then sent a web page instead of the server's TLS: it filters this traffic; ask its administrators, or use another network.";
    return f;
  }
  if (!t.version.empty()) f.facts.push_back(t.version + " " + t.cipher);
  if (!t.chain.empty()) f.facts.push_back("chain " + chain_text(t.chain));
  // The first certificate is the one named in the messages, while the match against the service's
  // issuers looks at the whole chain.
  const std::string issuer = t.chain.empty() ? std::string() : ShortName(t.chain.front().issuer);
  const bool known = !service_issuers.empty();
  const bool ours = known && issued_by_service(t.chain, service_issuers);
  // Tested before the handshake error, so that when both are set the certificate is reported as
  // the cause and not the broken handshake.
  if (!t.verify_error.empty()) {
    f.verdict = Verdict::Failed;
    f.facts.push_back("not trusted: " + t.verify_error);
    if (!t.chain.empty() && !ours) {
      f.facts.push_back("the certificate was issued by " + issuer + ", not by the service: your network inspects TLS");
      f.advice = "Trust the network's CA with SSL_CERT_FILE=<its PEM file> if it is your organisation's, or use another network.";
    } else {
      f.advice = "The service's certificate did not verify: check this machine's clock and CA certificates (SSL_CERT_FILE).";
    }
    return f;
  }
  if (!t.handshake_error.empty()) {
    f.verdict = Verdict::Failed;
    f.facts.push_back("handshake failed: " + t.handshake_error);
    // With no stray bytes and no negotiated version there is no sign of TLS from the other end,
    // hence the advice that the connection is cut or the host is the wrong one. Either of them
    // present means TLS got partway.
    f.advice = t.instead.empty() && t.version.empty()
                   ? "The server at " + t.hostport + " did not complete TLS: something on the way cuts it, or it is not the service."
                   : "TLS with " + t.hostport + " failed: something on the way alters it; try another network.";
    return f;
  }
  // Reached only when no verification or handshake error is set, so an unlisted issuer is a
  // warning and not a failure. Without a list of issuers there is nothing to compare with, and the
  // verdict stays Ok.
  if (known && !ours && !t.chain.empty()) {
    f.verdict = Verdict::Warning;
    f.facts.push_back("the certificate was issued by " + issuer + ", not by the service: your network inspects TLS");
    f.advice = "This machine trusts that issuer (SSL_CERT_FILE or its CA store); fine for your organisation's proxy, otherwise use another network.";
  }
  return f;
}

Finding CheckGateway(const GatewaySeen& g) {
  Finding f;
  if (!g.error.empty()) {
    return {Verdict::Failed, {g.error}, "The gateway could not be reached: see the steps above (proxy, DNS, TLS)."};
  }
  // Success needs both the status and a readable body. A 200 whose body did not decode goes on
  // below as a failure with its own advice.
  if (g.status == 200 && g.decode_error.empty()) {
    f.facts.push_back("configured: server " + g.server + ", public port " + std::to_string(g.port));
    if (!g.subdomain.empty()) f.facts.push_back("host " + g.subdomain);
    return f;
  }
  f.verdict = Verdict::Failed;
  // Falls back to the bare number when there is no status text, so the fact is not left blank.
  f.facts.push_back(g.status_text.empty() ? std::to_string(g.status) : g.status_text);
  if (!g.message.empty()) f.facts.push_back(g.message);
  if (g.status == 200) {
    f.facts.push_back(g.decode_error);
    f.advice = "The gateway's answer was not what this version understands: update quillmoth.";
  } else if (g.status == 401 || g.status == 403) {
    f.advice = "The gateway refused the access token: run `quillmoth login`.";
  } else if (g.status == 429) {
    f.advice = "Too many requests: wait a minute and try again.";
  } else if (g.status >= 500) {
    // The specific codes are handled above; this covers 500 and up, and other codes such as 404
    // reach the last branch.
    f.advice = "The service is unavailable right now: try again in a few minutes.";
  } else {
    f.advice = "The gateway refused the request: update quillmoth, or report this output.";
  }
  return f;
}

// An empty error means the upgrade succeeded. Otherwise the failure is sorted by how much came
// back: nothing in time, a closed connection, or an HTTP answer other than 101.
Finding CheckWebSocket(const WebSocketSeen& w) {
  Finding f;
  const std::string via = w.via.empty() ? "" : " via " + w.via;
  if (w.error.empty()) {
    f.facts.push_back("upgraded " + w.url + via);
    if (w.subprotocol == w.expected_subprotocol) {
      f.facts.push_back("subprotocol " + w.subprotocol);
    } else {
      // The upgrade itself worked, so a missing or different subprotocol only warns.
      f.verdict = Verdict::Warning;
      f.facts.push_back("subprotocol " + (w.subprotocol.empty() ? std::string("not confirmed") : w.subprotocol) +
                        ", expected " + w.expected_subprotocol);
      f.advice = "Something between answered the upgrade in the server's place, or the server is older: update quillmoth.";
    }
    return f;
  }
  f.verdict = Verdict::Failed;
  // Must come before the test for status 0: a timeout without an answer also has no status and
  // would be described as a closed connection.
  if (w.timed_out) {
    f.facts.push_back(w.url + via + ": no answer to the upgrade: " + w.error);
    f.advice = "The upgrade went unanswered: a proxy or firewall holds WebSocket traffic; try another network.";
    return f;
  }
  if (w.status == 0) {
    f.facts.push_back(w.url + via + ": " + w.error);
    f.advice = "The connection was closed before the server answered the upgrade: a proxy or firewall cuts WebSocket traffic; try another network.";
    return f;
  }
  f.facts.push_back(w.url + via + ": answered " + std::to_string(w.status) + " " + w.reason + " instead of 101");
  if (!w.body_start.empty()) f.facts.push_back(first_line(w.body_start));
  // Either sign is enough, so a page sent with a missing or wrong content type is still recognised
  // by its first bytes.
  const bool html = contains_fold(w.content_type, "html") || looks_like_http(w.body_start);
  // Takes precedence over the web page test: a 400 with an HTML body gets the advice about the
  // header. Status 426 means Upgrade Required, and a body that mentions "upgrade" in any case
  // counts the same.
  if (w.status == 400 || w.status == 426 || contains_fold(w.body_start, "upgrade")) {
    f.advice = "The Upgrade header did not reach the server: a proxy on the path removes it; ask for WebSocket to be allowed, or use another network.";
  } else if (html) {
    f.advice = "A web page came back instead of the upgrade: a proxy or captive portal answers in the server's place; sign in to the network, or use another one.";
  } else if (w.status == 401 || w.status == 403) {
    f.advice = "The tunnel server refused the connection: run `quillmoth diagnose` again; if it persists, report this output.";
  } else {
    f.advice = "The upgrade was refused: report this output.";
  }
  return f;
}

// Whatever was negotiated is recorded before the error is looked at, so a failed session still
// shows the version, algorithms and host key it reached.
Finding CheckSSH(const SSHSeen& s) {
  Finding f;
  if (!s.server_version.empty()) f.facts.push_back(s.server_version);
  if (!s.kex.empty()) f.facts.push_back("kex " + s.kex + ", " + s.host_key + ", " + s.cipher);
  if (!s.fingerprint.empty()) f.facts.push_back("host key " + s.fingerprint);
  if (!s.error.empty()) {
    f.verdict = Verdict::Failed;
    f.facts.push_back(s.error);
    f.advice = s.auth_refused ? "The tunnel server refused the tunnel's identifiers: run `quillmoth diagnose` again for a fresh tunnel; if it persists, run `quillmoth login`."
                              : "The SSH session inside the WebSocket failed: something on the way alters the traffic, or the server is unwell; try again later.";
    return f;
  }
  f.facts.push_back("authenticated");
  // When no config was sent, authentication is all there is to judge, and the finding ends here as
  // Ok.
  if (!s.config_sent) return f;
  if (!s.config_error.empty() || !s.config_refusal.empty()) {
    f.verdict = Verdict::Failed;
    // A refusal wins over a missing answer when both are set, because it carries the server's own
    // reason.
    f.facts.push_back("config " + (s.config_refusal.empty() ? "not answered: " + s.config_error : "refused: " + s.config_refusal));
    f.advice = "The tunnel server did not accept the tunnel's settings: check the target and port, or update quillmoth.";
    return f;
  }
  f.facts.push_back("config accepted");
  if (s.ping_sent) {
    if (!s.ping_error.empty()) {
      f.verdict = Verdict::Failed;
      f.facts.push_back("keep-alive unanswered: " + s.ping_error);
      f.advice = "The session stalls after it opens: a proxy or firewall holds long-lived connections; try another network.";
      return f;
    }
    f.facts.push_back("keep-alive round trip " + ms_text(s.round_trip));
    // Some reply did arrive in time, so unexpected content only warns and the remaining facts are
    // still added.
    if (s.ping_reply != "pong") {
      f.verdict = Verdict::Warning;
      f.facts.push_back("unexpected keep-alive reply");
    }
  }
  // Informative only: refused connections leave the verdict as it is.
  if (s.channels_refused > 0) f.facts.push_back(std::to_string(s.channels_refused) + " public connections refused during the check");
  f.facts.push_back("closed");
  return f;
}

// Checks TCP first and TLS only on top of it, so a target that does not answer is never blamed on
// its certificate.
Finding CheckTarget(const TargetSeen& t) {
  Finding f;
  const std::string kind = t.tls ? (t.pinned ? "TLS (pinned)" : "TLS") : "TCP";
  if (!t.tcp_error.empty()) {
    f.verdict = Verdict::Failed;
    f.facts.push_back("TCP " + t.address + ": " + t.tcp_error);
    if (t.refused) {
      f.advice = "Nothing listens on " + t.address + ": start the service, or fix --target/--targetport.";
    } else if (t.timed_out) {
      f.advice = t.address + " does not answer: check that the host is up and no firewall drops the connection.";
    } else {
      f.advice = "The target cannot be reached: check --target and --targetport.";
    }
    return f;
  }
  f.facts.push_back("TCP " + (t.peer.empty() ? t.address : t.peer) + " answers");
  // For a plain TCP target an accepted connection is the whole check; the TLS fields are not read.
  if (!t.tls) return f;
  // Tested ahead of the general TLS error, so that a mismatch gets the advice about the pin even
  // when both are set.
  if (t.pin_mismatch) {
    f.verdict = Verdict::Failed;
    f.facts.push_back("certificate does not match the pin");
    f.advice = "The target presents another certificate than --tls-pin-cert names: pin the one it serves now, or fix the target.";
    return f;
  }
  if (!t.tls_error.empty()) {
    f.verdict = Verdict::Failed;
    f.facts.push_back(kind + " failed: " + t.tls_error);
    f.advice = "TLS with the target failed: trust its CA with --tls-ca, pin it with --tls-pin-cert, or check that it speaks TLS (else drop --tls).";
    return f;
  }
  f.facts.push_back(kind + " " + t.version);
  return f;
}

}  // namespace quillmoth::diagnose

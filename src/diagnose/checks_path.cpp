// The checks of the way out: credentials, clock, proxy, names.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "diagnose/checks.hpp"

namespace quillmoth::diagnose {
namespace {

std::string utc_text(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// "3h12m", "5m", "40s": how long until or since, for people.
std::string span_text(long long seconds) {
  seconds = std::llabs(seconds);
  if (seconds < 60) return std::to_string(seconds) + "s";
  const long long m = seconds / 60, h = m / 60, d = h / 24;
  if (d > 0) return std::to_string(d) + "d" + std::to_string(h % 24) + "h";
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m % 60) + "m";
  return std::to_string(m) + "m";
}

std::string octal(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

}  // namespace

Finding CheckCredentials(const CredentialsSeen& c) {
  Finding f;
  if (!c.exists) {
    return {Verdict::Failed, {"no credentials at " + c.path}, "You are not signed in: run `quillmoth login`."};
  }
  if (!c.read_error.empty()) {
    return {Verdict::Failed, {c.path + ": " + c.read_error}, "Make the file readable by you, or run `quillmoth login` again."};
  }
  if (!c.decode_error.empty() || !c.has_access_token) {
    return {Verdict::Failed, {c.path + " is damaged: " + (c.decode_error.empty() ? "no access token" : c.decode_error)},
            "Run `quillmoth logout`, then `quillmoth login`."};
  }
  if (!c.who.empty()) f.facts.push_back("signed in as " + c.who);
  if (c.refresh_tried) {
    if (!c.refresh_error.empty()) {
      f.verdict = Verdict::Failed;
      f.facts.push_back("access token expired" + (c.expires ? " at " + utc_text(*c.expires) : std::string()));
      f.facts.push_back("refresh failed: " + c.refresh_error);
      f.advice = c.refresh_refused
                     ? "The sign-in has run out: run `quillmoth login`."
                     : "The identity provider could not be reached: check the network and proxy settings, then try again.";
      return f;
    }
    f.facts.push_back("access token had expired and was renewed by the refresh token");
    if (c.refreshed_expires) f.facts.push_back("valid until " + utc_text(*c.refreshed_expires));
  } else if (c.expires) {
    const long long left = static_cast<long long>(*c.expires) - static_cast<long long>(c.now);
    f.facts.push_back("access token valid until " + utc_text(*c.expires) + " (" + span_text(left) + " left)");
  }
  if (!c.has_refresh_token) {
    f.verdict = Verdict::Warning;
    f.facts.push_back("no refresh token");
    f.advice = "Once the access token runs out you must sign in again: run `quillmoth login` to store a refresh token.";
  }
  if ((c.mode & 077) != 0) {
    f.verdict = Verdict::Warning;
    f.facts.push_back("file mode " + octal(c.mode) + ", readable by others");
    f.advice = "Run `chmod 600 " + c.path + "`: the file holds your tokens.";
  } else {
    f.facts.push_back("file mode " + octal(c.mode));
  }
  return f;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  std::string s(text);
  std::tm tm{};
  const char* end = nullptr;
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    tm = std::tm{};
    end = strptime(s.c_str(), format, &tm);
    if (end != nullptr && *end == '\0') break;
    end = nullptr;
  }
  if (end == nullptr) return std::nullopt;
  return timegm(&tm);
}

Finding CheckClock(const ClockSeen& c) {
  if (!c.error.empty()) return Skipped("the gateway did not answer: " + c.error);
  if (c.date.empty()) return Skipped("the gateway's answer had no Date header");
  auto server = ParseHTTPDate(c.date);
  if (!server) return {Verdict::Warning, {"the gateway's Date header is not a date: " + c.date}, "Nothing to do here; the clock could not be compared."};
  const long long offset = static_cast<long long>(c.local) - static_cast<long long>(*server);
  Finding f;
  f.facts.push_back("local " + utc_text(c.local) + ", gateway " + utc_text(*server));
  if (std::llabs(offset) <= 1) {
    f.facts.push_back("in step");
    return f;
  }
  f.facts.push_back(std::string("this machine is ") + span_text(offset) + (offset > 0 ? " ahead" : " behind"));
  if (std::llabs(offset) > 300) {
    f.verdict = Verdict::Failed;
    f.advice = "Set the clock (e.g. `timedatectl set-ntp true`): tokens and certificates are judged by it.";
  } else if (std::llabs(offset) > 60) {
    f.verdict = Verdict::Warning;
    f.advice = "Let the clock follow a time server (e.g. `timedatectl set-ntp true`) before it drifts further.";
  }
  return f;
}

Finding CheckProxy(const std::vector<ProxyRoute>& routes) {
  Finding f;
  for (const auto& r : routes) {
    if (r.proxy.empty()) {
      f.facts.push_back(r.route + " direct (" + r.source + ")");
      continue;
    }
    std::string fact = r.route + " via " + r.proxy + " (" + r.source + ")";
    if (!r.reach_error.empty()) {
      f.facts.push_back(fact + ": proxy unreachable: " + r.reach_error);
      f.verdict = Verdict::Failed;
      f.advice = "The proxy does not answer: check its address in " + r.source + ", or whether this network needs one at all.";
      continue;
    }
    if (r.connect_status == 407) {
      f.facts.push_back(fact + ": CONNECT " + r.target + " answered 407 " + r.connect_reason);
      f.verdict = Verdict::Failed;
      f.advice = r.has_credentials
                     ? "The proxy refused the user name and password in its URL: check them."
                     : "The proxy wants a user name and password: put them in its URL (http://user:password@host:port).";
      continue;
    }
    if (r.connect_status == 403) {
      f.facts.push_back(fact + ": CONNECT " + r.target + " answered 403 " + r.connect_reason);
      f.verdict = Verdict::Failed;
      f.advice = "The proxy does not let this machine reach " + r.target +
                 ": ask the network's administrators to allow CONNECT to it, or use another network.";
      continue;
    }
    if (r.connect_status != 0 && r.connect_status != 200) {
      f.facts.push_back(fact + ": CONNECT " + r.target + " answered " + std::to_string(r.connect_status) + " " + r.connect_reason);
      f.verdict = Verdict::Failed;
      f.advice = "The proxy refused the connection to " + r.target + ": ask the network's administrators why.";
      continue;
    }
    if (!r.connect_error.empty()) {
      f.facts.push_back(fact + ": " + r.connect_error);
      f.verdict = Verdict::Failed;
      f.advice = "The way through the proxy to " + r.target + " failed: check the proxy's address and that it allows this.";
      continue;
    }
    f.facts.push_back(fact + ": " + (r.connect_status == 200 ? "CONNECT " + r.target + " allowed" : "reachable"));
  }
  return f;
}

Finding CheckNames(const std::vector<NameSeen>& names) {
  Finding f;
  for (const auto& n : names) {
    if (n.literal) {
      f.facts.push_back(n.role + " " + n.host + " (an address)");
      continue;
    }
    if (!n.error.empty()) {
      const std::string why = n.not_found ? "does not exist (NXDOMAIN)" : n.error;
      f.facts.push_back(n.role + " " + n.host + ": " + why);
      if (n.proxy_resolves) {
        if (f.verdict == Verdict::Ok) f.verdict = Verdict::Warning;
        if (f.advice.empty()) f.advice = "The proxy resolves the name for us; nothing to do unless the proxy fails too.";
        continue;
      }
      f.verdict = Verdict::Failed;
      f.advice = n.not_found ? "The name " + n.host + " does not resolve: check its spelling (QUILLMOTH_GATEWAY_URL) and this machine's DNS server."
                             : "The DNS server did not answer for " + n.host + ": check this machine's DNS settings.";
      continue;
    }
    bool v4 = false, v6 = false;
    std::string list;
    for (const auto& a : n.addresses) {
      (a.find(':') != std::string::npos ? v6 : v4) = true;
      list += (list.empty() ? "" : ", ") + a;
    }
    f.facts.push_back(n.role + " " + n.host + " -> " + list + (v4 && v6 ? " (IPv4, IPv6)" : v6 ? " (IPv6)" : " (IPv4)"));
  }
  return f;
}

}  // namespace quillmoth::diagnose

/*
 * Holds the help text of each command as a string built on the first call and kept until the
 * program ends. The tcp and tls texts are put together from two shared option blocks, the main one
 * takes in the version and website of the build, and the others are fixed literals. Callers get
 * references to these strings and need not copy them.
 */
#include "app/usage.hpp"

#include "build_settings.hpp"

namespace quillmoth::app {

// Lists only tcp, tls, login, logout and signup; the other commands have texts of their own
// further down.
const std::string& MainUsage() {
  // The first piece is made a std::string because two plain literals cannot be added with +.
  // Literals that merely stand side by side are joined by the compiler, so everything from the
  // newline after the version to "Read more" is one operand. As a function-local static, the text
  // is built once, even when several threads make the first call together.
  static const std::string text = std::string(
      "\n"
      "  Usage: quillmoth [command] [--help]\n"
      "\n"
      "  Version: ") + build::kVersion + "\n"
      "\n"
      "  Commands:\n"
      "    tcp    - opens a remote tcp tunnel and forwards traffic to a given target\n"
      "    tls    - opens a remote tls tunnel and forwards traffic to a given target\n"
      "    login  - authenticate with the quillmoth server\n"
      "    logout - logout of the quillmoth server\n"
      "    signup - create a new account on the quillmoth server\n"
      "\n"
      "  Read more:\n"
      "    " + build::kWebsite + "\n"
      "\n";
  return text;
}

namespace {
// Options that tcp and tls share, cut in two because the tls text puts its certificate options
// between the halves. A line added here shows up in both texts, so it must hold for both commands.
// The defaults are plain words: a change of a flag's default has to be repeated here by hand.
const char* const kCommonHead =
    "    --allowlist <multiFlag> Allowlist of remote address CIDRs to allow through the tunnel.\n"
    "    --target <string> The target host and port we are forwarding to.\n"
    "    --targetport <int> The target port we are forwarding to.\n"
    "    --expire <duration> The duration of time before the tunnel expires. (default 1h)\n";
// Ends with a single newline and closes both texts, so neither ends with a blank line, unlike the
// main, status and reload texts.
const char* const kCommonTail =
    "    --max_concurrent <int> The maximum number of concurrent connections allowed. (default 100)\n"
    "    --max_connections <int> Terminate the tunnel after this many connections. (default 0)\n"
    "    --tls <boolean> Negotiate TLS with the target (default: false)\n"
    "    --tls-pin-cert <string> Pin the TLS certificate. (TLS enabled tunnels only)\n"
    "    --tls-skip-verify <boolean> Skip TLS certificate verification. (TLS enabled tunnels only)\n";
}  // namespace

// Adds no option of its own: what it lists is exactly the two shared halves, one after the other.
const std::string& TCPUsage() {
  // The line after "Usage" holds two spaces here and none in the tls text. The texts are printed
  // byte for byte, so an editor that trims blanks inside literals would change the output.
  static const std::string text = std::string(
      "\n"
      "  Usage: quillmoth tcp [options]\n"
      "  \n"
      "  TCP tunnels forward TCP traffic.\n"
      "\n"
      "  Options:\n") + kCommonHead + kCommonTail;
  return text;
}

// Differs from the tcp text in its description and in the --cert and --key lines set between the
// shared halves.
const std::string& TLSUsage() {
  // The additions run from left to right, so each + has a std::string on its left and the plain
  // pointers of the shared halves can be appended. The two certificate lines begin with a tab,
  // where the shared ones begin with four spaces.
  static const std::string text = std::string(
      "\n"
      "  Usage: quillmoth tls [options]\n"
      "\n"
      "  TLS tunnels forward TLS traffic to either TCP or TLS targets.\n"
      "\n"
      "  Options:\n") + kCommonHead +
      "\t--cert <cert path> The path to a certificate file. (Blank will use autocert)\n"
      "\t--key <key path> The path to a private key file for TLS termination. (Blank will use autocert)\n" +
      kCommonTail;
  return text;
}

// Describes the file format as well as the options, so a new key in the tunnels file needs a
// mention here. Keys are spelled with underscores where the flags may have hyphens: --tls-pin-cert
// becomes tls_pin_cert. The example's first table has just a name, a type and the required
// targetport; the second adds a target host, TLS towards it with a CA file, an allowlist, a header
// and a connection limit.
const std::string& UpUsage() {
  // A literal with nothing from the build in it, so no concatenation is needed. Quotes of the TOML
  // example are escaped, and every printed line carries its own newline.
  static const std::string text =
      "\n"
      "  Usage: quillmoth up [options]\n"
      "\n"
      "  Runs every tunnel of a file at once. Each tunnel is configured at the gateway,\n"
      "  connects, retries and ends on its own, and its log lines begin with its name.\n"
      "  The file is checked in full before any tunnel starts.\n"
      "\n"
      "  Options:\n"
      "    --config <path> The tunnels file. (default ~/.quillmoth/tunnels.toml)\n"
      "    -v <boolean> Debug output for every tunnel. (default: false)\n"
      "\n"
      "  The file (TOML) holds one [[tunnel]] table per tunnel, with a unique name, a type\n"
      "  (\"tcp\" or \"tls\") and the settings of those commands' flags, spelled with\n"
      "  underscores and with the same defaults: target, targetport (required), tls,\n"
      "  tls_pin_cert, tls_ca, tls_skip_verify, allowlist, header (a list of\n"
      "  \"Name: value\" texts), expire, max_concurrent, max_connections, proxy, and\n"
      "  cert and key for \"tls\" tunnels. Relative paths are taken from the file's folder.\n"
      "  max_connections defaults to 0 (no limit) here. A top-level admin = \"host:port\"\n"
      "  names the live view's address.\n"
      "\n"
      "  A saved change of the file, or SIGUSR1, applies it in place: tunnels added,\n"
      "  removed or changed start or stop alone, the others go on untouched. A file with\n"
      "  a mistake changes nothing.\n"
      "\n"
      "  Example:\n"
      "\n"
      "    [[tunnel]]\n"
      "    name = \"web\"\n"
      "    type = \"tcp\"\n"
      "    targetport = 8080\n"
      "\n"
      "    [[tunnel]]\n"
      "    name = \"api\"\n"
      "    type = \"tls\"\n"
      "    target = \"10.0.0.7\"\n"
      "    targetport = 8443\n"
      "    tls = true\n"
      "    tls_ca = \"internal-ca.pem\"\n"
      "    allowlist = \"203.0.113.0/24\"\n"
      "    header = [\"X-Team: blue\"]\n"
      "    max_connections = 1000\n";
  return text;
}

// The last option wraps onto a second line, indented by two more spaces so that it does not read
// as an option. The blank line at the end belongs to the text.
const std::string& StatusUsage() {
  static const std::string text =
      "\n"
      "  Usage: quillmoth status [options]\n"
      "\n"
      "  Shows the tunnels of every quillmoth tcp, tls or up process of this user that\n"
      "  runs now: state, public address and target, connections and bytes. It asks\n"
      "  each process on its control socket, which only this user can open.\n"
      "\n"
      "  Options:\n"
      "    --connections Also lists the open public connections.\n"
      "    --json Prints the processes' answers as JSON, one object per process.\n"
      "    --watch Redraws every second until interrupted.\n"
      "    --open Opens the dashboard of the (one) process that serves one in the browser.\n"
      "    --requests Lists the last HTTP exchanges of inspected tunnels (with --watch:\n"
      "      follows them as they end, like an access log).\n"
      "    -h Shows this text.\n"
      "\n";
  return text;
}

// Like up, status and diagnose, this command is absent from the main text. The 30 seconds and the
// meaning of status 1 are stated as fixed words, so they have to be kept in step by hand with the
// command's behaviour.
const std::string& ReloadUsage() {
  static const std::string text =
      "\n"
      "  Usage: quillmoth reload\n"
      "\n"
      "  Asks every quillmoth up process of this user that runs now to read its tunnels\n"
      "  file again, as a change of the file or SIGUSR1 does: tunnels added, removed or\n"
      "  changed are started, stopped or replaced; the others go on untouched. A file\n"
      "  with a mistake changes nothing; a changed tunnel whose new settings do not\n"
      "  come up leaves the old one running. Each process's outcome is printed.\n"
      "  Status 1 when a file was refused, a tunnel failed, a process did not answer\n"
      "  (within 30 seconds) or none runs.\n"
      "\n"
      "  Options:\n"
      "    -h Shows this text.\n"
      "\n";
  return text;
}

// Names the steps in brackets and the four verdicts, so a step or verdict that is added or renamed
// must be changed here too. Its TLS flags describe the target, not the tunnel server. Unlike the
// status and reload texts, it lists no -h and ends without a blank line.
const std::string& DiagnoseUsage() {
  static const std::string text =
      "\n"
      "  Usage: quillmoth diagnose [options]\n"
      "\n"
      "  Runs each step a tunnel needs (credentials, clock, proxy, DNS, TCP and TLS, gateway,\n"
      "  WebSocket, SSH, the target) and prints one line per step: its verdict (ok, warning,\n"
      "  failed, skipped), the time it took, what it saw, and for a failure what to do.\n"
      "  Exit status 0 when no step failed, 1 otherwise. No tunnel serves the public meanwhile.\n"
      "\n"
      "  Options:\n"
      "    --target <string> The target host to check. (default 127.0.0.1)\n"
      "    --targetport <int> The target port to check; without it the target is skipped.\n"
      "    --tls <boolean> The target speaks TLS.\n"
      "    --tls-pin-cert <string> The certificate the target must present.\n"
      "    --tls-ca <string> The CA file that the target's certificate verifies against.\n"
      "    --tls-skip-verify <boolean> Do not verify the target's certificate.\n"
      "    --proxy <url> The proxy to the tunnel server, as for tcp and tls.\n"
      "    --header <\"Name: value\"> An extra header of the WebSocket request.\n"
      "    --config <file> Check the tunnels of an `up` file instead of the flags.\n"
      "    --json Print one JSON object per step.\n"
      "    --bundle <file> Also write a support bundle (tar.gz, secrets redacted) to this file.\n";
  return text;
}

}  // namespace quillmoth::app

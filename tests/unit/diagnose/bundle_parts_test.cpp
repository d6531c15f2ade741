// The support bundle's parts: redaction, the tar.gz writer, the step lines.
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "diagnose/redact.hpp"
#include "diagnose/report.hpp"
#include "diagnose/tar_gz.hpp"

namespace quillmoth::diagnose {
namespace {

TEST(Redact, NoPlantedSecretSurvives) {
  const std::string jwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.c2lnbmF0dXJlLXNlY3JldA";
  const std::string text =
      "2026/12/18 10:00:00 token " + jwt + " used\n"
      "Authorization: Bearer planted-bearer-1\n"
      "proxy-authorization: Basic cGxhbnRlZDpwYXNz\n"
      "Cookie: session=planted-cookie-2; other=planted-cookie-3\n"
      "{\"Set-Cookie\":\"id=planted-cookie-4\"}\n"
      "HTTPS_PROXY=http://bob:planted-proxy-5@proxy.example:3128\n"
      "header = [\"Authorization: Bearer planted-header-6\", \"X-Team: blue\"]\n"
      "{\"auth_token\":\"planted-json-7\",\"refresh_token\":\"planted-json-8\"}\n"
      "password = \"planted-toml-9\"\n"
      "client_secret=planted-env-10 next\n"
      "-----BEGIN EC PRIVATE KEY-----\nplanted-key-11\n-----END EC PRIVATE KEY-----\n"
      "-----BEGIN CERTIFICATE-----\nMIIpublic\n-----END CERTIFICATE-----\n"
      "tunnel id planted-known-12 in a fact\n";
  const std::string out = Redact(text, {"planted-known-12", "abc"});
  for (const char* secret : {"c2lnbmF0dXJlLXNlY3JldA", "planted-bearer-1", "cGxhbnRlZDpwYXNz", "planted-cookie-2",
                             "planted-cookie-3", "planted-cookie-4", "planted-proxy-5", "planted-header-6",
                             "planted-json-7", "planted-json-8", "planted-toml-9", "planted-env-10", "planted-key-11",
                             "planted-known-12"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " survived in:\n" << out;
  }
  // What is not secret stays readable.
  for (const char* kept : {"X-Team: blue", "proxy.example:3128", "http://bob:", "MIIpublic", "BEGIN EC PRIVATE KEY",
                           "2026/12/18 10:00:00", " next"}) {
    EXPECT_NE(out.find(kept), std::string::npos) << kept << " lost in:\n" << out;
  }
}

TEST(Redact, ACutOffKeyLosesTheRest) {
  const std::string out = Redact("a\n-----BEGIN PRIVATE KEY-----\nMIIsecretpart", {});
  EXPECT_EQ(out.find("MIIsecretpart"), std::string::npos) << out;
}

// The archive taken apart again: gunzip, then the ustar headers.
std::vector<std::pair<std::string, std::string>> untar(const std::string& gz) {
  std::string tar(1 << 20, '\0');
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(tar.data());
  z.avail_out = static_cast<uInt>(tar.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  tar.resize(z.total_out);
  inflateEnd(&z);
  std::vector<std::pair<std::string, std::string>> files;
  EXPECT_EQ(tar.size() % 512, 0u);
  for (size_t at = 0; at + 512 <= tar.size();) {
    const char* h = tar.data() + at;
    if (h[0] == '\0') break;
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    EXPECT_EQ(std::stoul(std::string(h + 148, 7), nullptr, 8), sum);
    EXPECT_EQ(std::string(h + 257, 5), "ustar");
    EXPECT_EQ(std::string(h + 100, 7), "0000600");
    const size_t size = std::stoul(std::string(h + 124, 11), nullptr, 8);
    files.emplace_back(std::string(h), tar.substr(at + 512, size));
    at += 512 + (size + 511) / 512 * 512;
  }
  return files;
}

TEST(TarWriter, RoundTrip) {
  TarWriter w(1800000000);
  ASSERT_FALSE(w.Add("b/diagnosis.txt", "ok credentials\n"));
  ASSERT_FALSE(w.Add("b/empty.txt", ""));
  const std::string block(512, 'x');
  ASSERT_FALSE(w.Add("b/one-block.txt", block));
  for (const char* bad : {"", "/etc/passwd", "../up", "a/../../b"}) EXPECT_TRUE(w.Add(bad, "x")) << bad;
  EXPECT_TRUE(w.Add(std::string(101, 'n'), "x"));
  auto [gz, err] = w.Finish();
  ASSERT_FALSE(err) << err.text();
  auto files = untar(gz);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], (std::pair<std::string, std::string>{"b/diagnosis.txt", "ok credentials\n"}));
  EXPECT_EQ(files[1], (std::pair<std::string, std::string>{"b/empty.txt", ""}));
  EXPECT_EQ(files[2], (std::pair<std::string, std::string>{"b/one-block.txt", block}));
}

TEST(Report, LineJSONAndExitStatus) {
  Step failed{"proxy", "", std::chrono::milliseconds(4),
              Finding{Verdict::Failed, {"via http://p:3128", "CONNECT answered 407"}, "Give the password."}};
  Step ok{"dns", "", std::chrono::microseconds(300), Finding{Verdict::Ok, {"gw -> 192.0.2.1"}, ""}};
  const std::string line = StepLine(failed);
  EXPECT_EQ(line.rfind("failed   proxy ", 0), 0u) << line;
  EXPECT_NE(line.find("4ms  via http://p:3128; CONNECT answered 407 -- Give the password."), std::string::npos) << line;
  auto j = nlohmann::json::parse(StepJSON(failed));
  EXPECT_EQ(j["step"], "proxy");
  EXPECT_EQ(j["verdict"], "failed");
  EXPECT_EQ(j["ms"], 4);
  EXPECT_EQ(j["facts"].size(), 2u);
  EXPECT_EQ(ExitStatus({ok}), 0);
  EXPECT_EQ(ExitStatus({ok, failed}), 1);
  EXPECT_EQ(ExitStatus({ok, Step{"clock", "", {}, Skipped("no Date")}}), 0);
}

}  // namespace
}  // namespace quillmoth::diagnose

#pragma once
// The support bundle of `diagnose --bundle FILE`: a tar.gz a user can hand over, with
// the diagnosis, what runs where, the running clients' status and recent log lines,
// and the tunnels file, every secret in it redacted. Written 0600.
#include <string>
#include <vector>

#include "common/error.hpp"
#include "diagnose/report.hpp"

namespace quillmoth::app {

struct BundleContents {
  std::vector<diagnose::Step> steps;
  std::string tunnels_file;  // the --config file, when one was given
  // Secrets this process knows (tokens, proxy passwords, header values): removed
  // wherever they appear, besides whatever looks like a secret.
  std::vector<std::string> secrets;
};

common::Error WriteSupportBundle(const std::string& path, const BundleContents& contents);

}  // namespace quillmoth::app

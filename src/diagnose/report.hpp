#pragma once
// The outcome of one step of a diagnosis and the two ways it is shown: one line of
// text per step for people, one JSON object per step for programs.
#include <string>
#include <vector>

#include "common/duration.hpp"

namespace quillmoth::diagnose {

enum class Verdict { Ok, Warning, Failed, Skipped };

// "ok", "warning", "failed", "skipped".
const char* VerdictName(Verdict v);

// What a check concluded from what was seen: the verdict, the facts worth showing
// (addresses, versions, issuers), and for a warning or a failure one sentence of
// what to do.
struct Finding {
  Verdict verdict = Verdict::Ok;
  std::vector<std::string> facts;
  std::string advice;
};

struct Step {
  std::string name;     // credentials, clock, proxy, dns, tls, gateway, websocket, ssh, target
  std::string subject;  // what the step looked at, when there are several (a host, a target)
  common::Duration took{0};
  Finding finding;
};

// "failed   proxy                   4ms  fact; fact -- advice": the verdict and the
// name padded into columns, so that a screen of steps reads down the left.
std::string StepLine(const Step& s);
// {"step":..,"subject":..,"verdict":..,"ms":..,"facts":[..],"advice":..}
std::string StepJSON(const Step& s);

// 0 when no step failed, 1 otherwise.
int ExitStatus(const std::vector<Step>& steps);

// A step that was not run because an earlier one failed or it does not apply.
Finding Skipped(std::string why);

}  // namespace quillmoth::diagnose

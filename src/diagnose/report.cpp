/*
 * Turns finished steps into output: a padded line for people, a JSON object for programs, and an
 * exit status for the whole run. Both renderings take the verdict's word from VerdictName and cut
 * durations to whole milliseconds, so they agree on a step. Nothing here keeps state between
 * calls.
 */
#include "diagnose/report.hpp"

#include <algorithm>
#include <chrono>

#include "common/json_writer.hpp"

namespace quillmoth::diagnose {

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::Ok: return "ok";
    case Verdict::Warning: return "warning";
    case Verdict::Failed: return "failed";
    case Verdict::Skipped: return "skipped";
  }
  // Reached only by a value outside the enum. Leaving out a default label lets compilers warn when
  // a new verdict has no case.
  return "?";
}

namespace {

std::string padded(std::string s, size_t width) {
  // Pads but never cuts, so a long title pushes the later columns right.
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// Milliseconds for people: "0ms" below one, whole numbers above.
std::string took_text(common::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return std::to_string(ms) + "ms";
}

std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::string StepLine(const Step& s) {
  std::string title = s.name;
  if (!s.subject.empty()) title += " " + s.subject;
  std::string t = took_text(s.took);
  std::string line = padded(VerdictName(s.finding.verdict), 8) + " " + padded(title, 28) + " ";
  // Right-aligns the time in seven columns: "4ms" gets four blanks. The size test keeps the
  // unsigned subtraction from wrapping.
  line += std::string(t.size() < 7 ? 7 - t.size() : 0, ' ') + t + "  ";
  line += joined(s.finding.facts, "; ");
  if (!s.finding.advice.empty()) line += (s.finding.facts.empty() ? "" : " -- ") + s.finding.advice;
  return line;
}

std::string StepJSON(const Step& s) {
  common::JSONWriter w;
  w.BeginObject().Key("step").String(s.name).Key("subject").String(s.subject);
  w.Key("verdict").String(VerdictName(s.finding.verdict));
  w.Key("ms").Int(std::chrono::duration_cast<std::chrono::milliseconds>(s.took).count());
  w.Key("facts").BeginArray();
  for (const auto& f : s.finding.facts) w.String(f);
  w.EndArray().Key("advice").String(s.finding.advice).EndObject();
  return w.str();
}

int ExitStatus(const std::vector<Step>& steps) {
  return std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.finding.verdict == Verdict::Failed; })
             ? 1
             : 0;
}

Finding Skipped(std::string why) { return Finding{Verdict::Skipped, {std::move(why)}, {}}; }

}  // namespace quillmoth::diagnose

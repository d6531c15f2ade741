/*
 * Reads the inspection switch and the memory budget from the environment, and passes a budget on
 * to a live view's request store. A limit whose variable is empty keeps the value the caller
 * supplied.
 */
#include "app/tunnels/inspect_settings.hpp"

#include "app/operate/inspect/request_inspector.hpp"
#include "common/format.hpp"
#include "settings/env.hpp"

namespace quillmoth::app {
namespace {

common::Error read_positive(const char* name, int64_t& out) {
  const std::string text = settings::Env(name);
  if (text.empty()) return {};
  int64_t value = 0;
  if (!settings::ParseInt64(text, value) || value < 1) {
    return common::Error::New(common::Sprintf("QUILLMOTH_%s must be a positive whole number, not %q", name, text));
  }
  // Assigned only after both checks, so a refused text leaves the earlier number in place.
  out = value;
  return {};
}

}  // namespace

bool InspectFromEnvironment() {
  const std::string v = settings::Env("INSPECT");
  return v == "1" || v == "true" || v == "TRUE" || v == "True";
}

common::Result<InspectBudget> InspectBudgetFromEnvironment(InspectBudget base) {
  if (common::Error e = read_positive("INSPECT_MAX_EXCHANGES", base.max_exchanges)) return {base, e};
  if (common::Error e = read_positive("INSPECT_MAX_BYTES", base.max_bytes)) return {base, e};
  return {base, {}};
}

void SetInspectBudget(LiveView& view, const InspectBudget& budget) {
  // The limits are unsigned here, so a negative budget would turn into a huge one; read_positive
  // refuses anything below 1.
  view.requests().store().SetLimits(
      {static_cast<size_t>(budget.max_exchanges), static_cast<uint64_t>(budget.max_bytes)});
}

}  // namespace quillmoth::app

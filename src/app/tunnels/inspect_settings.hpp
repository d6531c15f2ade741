#pragma once
// The switches of HTTP inspection that come from outside a tunnel's flags: the
// environment of `tcp` and `tls` (QUILLMOTH_INSPECT=1), and the memory budget of the
// kept exchanges, per process, from the `[inspect]` table of `up`'s file and the
// environment (QUILLMOTH_INSPECT_MAX_EXCHANGES, QUILLMOTH_INSPECT_MAX_BYTES), which
// wins over the file.
#include <cstdint>

#include "common/result.hpp"

namespace quillmoth::app {

struct InspectBudget {
  int64_t max_exchanges = 1000;
  int64_t max_bytes = 32 << 20;
};

class LiveView;
// Sets the budget of the exchanges the view's inspection keeps.
void SetInspectBudget(LiveView& view, const InspectBudget& budget);

// Whether QUILLMOTH_INSPECT asks `tcp` and `tls` to inspect ("1" or "true").
bool InspectFromEnvironment();

// `base` with the environment's values over it; an error names a variable that is not
// a positive whole number.
common::Result<InspectBudget> InspectBudgetFromEnvironment(InspectBudget base = {});

}  // namespace quillmoth::app

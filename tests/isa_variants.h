// The kernel variants this processor runs, for tests that check each one
// against its reference in the same run.
#pragma once

#include <vector>

#include "dsp/isa.h"

namespace tonebeacon::testing_support {

inline std::vector<Isa> availableIsas() {
  std::vector<Isa> isas;
  for (const Isa isa : kAllIsas)
    if (isaAvailable(isa)) isas.push_back(isa);
  return isas;
}

}  // namespace tonebeacon::testing_support

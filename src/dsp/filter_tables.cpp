// PLACEHOLDER until tools/design_filters.py writes the designed tables.
#include "dsp/dsp.h"

namespace tonebeacon {

const float kLowBandFilter96k[206] = {};
const float kLowBandFilter48k[136] = {};
const float kLowBandFilter44k[136] = {};
const float kHighBandFilter96k[206] = {};

}  // namespace tonebeacon

// Small helpers of the receive stages.
#pragma once

#include <Eigen/Core>
#include <cstdint>

#include "dsp/scalar.h"

namespace tonebeacon {
namespace rx {

// Start of the window of length samples cut at position (truncated toward
// zero) in a channel of channelLength samples, clamped so that the window
// lies inside the channel: identical to the truncation whenever that already
// fits. Requires length <= channelLength.
Eigen::Index windowStart(float position, Eigen::Index channelLength, int32_t length);

}  // namespace rx
}  // namespace tonebeacon

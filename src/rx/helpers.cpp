// Small helpers of the receive stages: window placement.
#include "rx/helpers.h"

#include <cmath>

namespace tonebeacon {
namespace rx {

Eigen::Index windowStart(float position, Eigen::Index channelLength, int32_t length) {
  const Eigen::Index last = channelLength - length;
  if (last <= 0) return 0;
  // Compared in double so that no float-to-integer conversion can overflow.
  const double p = static_cast<double>(position);
  if (!(p < static_cast<double>(last))) return std::isnan(p) ? 0 : last;
  if (p < 0.0) return 0;
  return static_cast<Eigen::Index>(p);
}

}  // namespace rx
}  // namespace tonebeacon

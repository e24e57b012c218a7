// Which backend serves the host.
#include "capture/platform/platform.h"

#if defined(_WIN32)
#include "capture/platform/wasapi.h"
#else
#include "capture/platform/pulse.h"
#endif

namespace tonebeacon::platform {

AudioBackend& systemBackend() {
#if defined(_WIN32)
  return wasapiBackend();
#else
  return pulseBackend();
#endif
}

}  // namespace tonebeacon::platform

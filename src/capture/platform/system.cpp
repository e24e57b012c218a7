// Which backend serves the host.
#include "capture/platform/platform.h"

#if defined(_WIN32)
#include "capture/platform/wasapi.h"
#else
#include <cstdlib>
#include <cstring>

#include "capture/platform/alsa.h"
#include "capture/platform/pulse.h"
#endif

namespace tonebeacon::platform {

#if defined(_WIN32)

AudioBackend& systemBackend() {
  return wasapiBackend();
}

AudioBackend& chosenBackend() {
  return wasapiBackend();
}

#else

namespace {

// The sound server when one answers, else (with fallback) ALSA;
// TONEBEACON_BACKEND=pulse or alsa chooses one. Any other value fails every
// connection with E_INVALIDARG, so that a misspelt choice is never
// silently replaced.
class LinuxBackend : public AudioBackend {
 public:
  explicit LinuxBackend(bool fallback) : fallback_(fallback) {}
  HResult connect(Deadline deadline, std::unique_ptr<AudioSession>& session) override {
    const char* choice = std::getenv("TONEBEACON_BACKEND");
    if (choice != nullptr && *choice != '\0') {
      if (std::strcmp(choice, "pulse") == 0) return pulseBackend().connect(deadline, session);
      if (std::strcmp(choice, "alsa") == 0) return alsaBackend().connect(deadline, session);
      return kEInvalidArg;
    }
    const HResult hr = pulseBackend().connect(deadline, session);
    if (hr != kAudclntEServiceNotRunning || !fallback_) return hr;
    return alsaBackend().connect(deadline, session);
  }

 private:
  bool fallback_;
};

}  // namespace

AudioBackend& systemBackend() {
  static LinuxBackend backend(true);
  return backend;
}

AudioBackend& chosenBackend() {
  static LinuxBackend backend(false);
  return backend;
}

#endif

}  // namespace tonebeacon::platform

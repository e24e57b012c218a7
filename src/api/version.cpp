// The version export.
#include "tonebeacon.h"

#define TONEBEACON_TEXT(x) #x
// This extra level expands the version macros to their values before # quotes them; the adjacent
// literals then join into one.
#define TONEBEACON_VERSION_TEXT(major, minor, patch) \
  TONEBEACON_TEXT(major) "." TONEBEACON_TEXT(minor) "." TONEBEACON_TEXT(patch)

extern "C" TONEBEACON_EXPORT const char* TonebeaconVersion(void) {
  return TONEBEACON_VERSION_TEXT(TONEBEACON_VERSION_MAJOR, TONEBEACON_VERSION_MINOR,
                                 TONEBEACON_VERSION_PATCH);
}

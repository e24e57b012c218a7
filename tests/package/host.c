/* A host program in plain C: links the installed library and asks it for the
 * length of the typical beacon, then writes one. */
#include <stdio.h>
#include <tonebeacon.h>

int main(int argc, char** argv) {
  const float seconds = getRecordTime(20, 0);
  int result = kResultOk;
  if (argc > 1) result = CreateBeacon(48000, 50.0f, 20, "123456", argv[1], 0);
  printf("%g %d\n", (double)seconds, result);
  return seconds > 0.8399f && seconds < 0.8401f && result == kResultOk ? 0 : 1;
}

/* RecordDecodeBeacon through the DLL's WASAPI backend, calls times over:
 *   record CALLS BITS MODE CODE
 * prints one line per call (result, decoded code, milliseconds) and exits 0
 * when every call decoded CODE, 1 otherwise. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "tonebeacon.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: record CALLS BITS MODE CODE\n");
    return 2;
  }
  const int calls = atoi(argv[1]);
  const int mode = atoi(argv[3]);
  const char* code = argv[4];
  const float seconds = getRecordTime(atoi(argv[2]), mode);
  int decoded = 0;
  for (int i = 0; i < calls; ++i) {
    unsigned char muted = 0, failed = 1, payload[64];
    int rate = 0, bits = atoi(argv[2]), channels = 0;
    float speed = 0.0f;
    double level = 0.0;
    memset(payload, 0, sizeof payload);
    const ULONGLONG start = GetTickCount64();
    const int result = RecordDecodeBeacon(seconds, seconds, &muted, mode, 0, &rate, &bits,
                                          &channels, payload, &failed, 0, &speed, &level);
    const ULONGLONG took = GetTickCount64() - start;
    const int ok = result == kResultOk && failed == 0 && strcmp((const char*)payload, code) == 0;
    decoded += ok;
    printf("call %d: result %d, %s \"%.*s\", %d Hz x%d, %llu ms\n", i, result,
           failed ? "not decoded" : "decoded", 64, (const char*)payload, rate, channels,
           (unsigned long long)took);
    fflush(stdout);
  }
  printf("%d of %d calls decoded %s\n", decoded, calls, code);
  return decoded == calls ? 0 : 1;
}

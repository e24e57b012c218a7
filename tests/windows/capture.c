/* A C host listening through the DLL's capture stream (WASAPI): every block
 * CaptureRead gives goes to a streaming listener until it hears CODE:
 *   capture SECONDS BITS MODE CODE
 * prints the stream's format and the hit (or why it ended) and exits 0 when
 * CODE was heard within SECONDS, 1 otherwise. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "tonebeacon.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: capture SECONDS BITS MODE CODE\n");
    return 2;
  }
  const int seconds = atoi(argv[1]);
  const int bits = atoi(argv[2]);
  const int mode = atoi(argv[3]);
  const char* code = argv[4];
  TonebeaconCapture* capture = NULL;
  TonebeaconCaptureReport report;
  int rate = 0, channels = 0;
  int result = CaptureOpen(NULL, 0, &capture, &rate, &channels, &report);
  printf("CaptureOpen: result %d, %d Hz x%d, cause %d, error 0x%08x\n", result, rate, channels,
         report.cause, report.errorCode);
  if (result != kResultOk) return 1;
  TonebeaconListener* listener = NULL;
  if (ListenerOpen(channels, rate, bits, mode, 0, &listener) != kResultOk) return 1;
  short* frames = (short*)malloc(sizeof(short) * 4800 * (size_t)channels);
  TonebeaconStreamHit hits[4];
  int heard = 0;
  long long framesRead = 0;
  const ULONGLONG start = GetTickCount64();
  while (!heard && GetTickCount64() - start < (ULONGLONG)seconds * 1000) {
    int count = 0, hitCount = 0;
    result = CaptureRead(capture, frames, 4800, 100, &count, &report);
    if (result != kResultOk) {
      printf("CaptureRead: result %d, cause %d, error 0x%08x\n", result, report.cause,
             report.errorCode);
      break;
    }
    framesRead += count;
    ListenerFeed(listener, frames, count, hits, 4, &hitCount);
    if (hitCount == 0) ListenerHeard(listener, hits, 4, &hitCount);
    for (int i = 0; i < hitCount && i < 4; ++i) {
      printf("heard \"%.*s\" at frames %lld..%lld after %llu ms\n", 64,
             (const char*)hits[i].payload, hits[i].firstFrame, hits[i].lastFrame,
             (unsigned long long)(GetTickCount64() - start));
      if (strcmp((const char*)hits[i].payload, code) == 0) heard = 1;
    }
  }
  printf("%lld frames read, %s\n", framesRead, heard ? "heard the code" : "not heard");
  ListenerClose(listener);
  CaptureClose(capture);
  free(frames);
  return heard ? 0 : 1;
}

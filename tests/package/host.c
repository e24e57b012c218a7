/* A host program in plain C: links the installed library and calls every
 * function of its interface. It checks the version against the header, the
 * length of the typical beacon, writes the beacon file when given a path,
 * takes the same beacon's samples, decodes them, scans a recording of the
 * beacon played twice, and has a recording refused for a missing argument
 * (which touches no device). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tonebeacon.h>

#define STRINGIFY(x) #x
#define VERSION_TEXT(a, b, c) STRINGIFY(a) "." STRINGIFY(b) "." STRINGIFY(c)

static int fail(const char* what, int result) {
  fprintf(stderr, "host: %s (result %d)\n", what, result);
  return 1;
}

int main(int argc, char** argv) {
  const char* version = TonebeaconVersion();
  const float seconds = getRecordTime(20, 0);
  int result = kResultOk;
  int frameCount = 0;
  short* frames;
  short* twice;
  unsigned char payload[64];
  unsigned char decodeFailed = 1;
  float speed = 0.0f;
  double levelDb = 0.0;
  TonebeaconHit hits[4];
  int hitCount = 0;
  unsigned char micMuted = 0;
  int sampleRate = 0, payloadBits = 20, channelCount = 0;

  if (version == NULL ||
      strcmp(version, VERSION_TEXT(TONEBEACON_VERSION_MAJOR, TONEBEACON_VERSION_MINOR,
                                   TONEBEACON_VERSION_PATCH)) != 0) {
    return fail("the library's version is not the header's", 0);
  }
  if (!(seconds > 0.8399f && seconds < 0.8401f)) return fail("getRecordTime(20, 0) is not 0.84", 0);
  if (argc > 1) {
    result = CreateBeacon(48000, 50.0f, 20, "123456", argv[1], 0);
    if (result != kResultOk) return fail("CreateBeacon", result);
  }

  result = CreateBeaconSamples(48000, 50.0f, 20, "123456", 0, NULL, 0, &frameCount);
  if (result != kResultOk || frameCount != 40320) return fail("CreateBeaconSamples count", result);
  frames = malloc(sizeof(short) * 2 * (size_t)frameCount);
  twice = malloc(sizeof(short) * 4 * (size_t)frameCount);
  if (frames == NULL || twice == NULL) return fail("out of memory", 0);
  result = CreateBeaconSamples(48000, 50.0f, 20, "123456", 0, frames, frameCount, &frameCount);
  if (result != kResultOk) return fail("CreateBeaconSamples", result);

  memset(payload, 0, sizeof payload);
  result = DecodeBeaconBuffer(frames, frameCount, 2, 48000, 20, 0, 0, payload, &decodeFailed,
                              &speed, &levelDb);
  if (result != kResultOk || decodeFailed != 0 || memcmp(payload, "123456", 6) != 0) {
    return fail("DecodeBeaconBuffer did not decode 123456", result);
  }

  memcpy(twice, frames, sizeof(short) * 2 * (size_t)frameCount);
  memcpy(twice + 2 * frameCount, frames, sizeof(short) * 2 * (size_t)frameCount);
  result = ScanBeaconBuffer(twice, 2 * frameCount, 2, 48000, 20, 0, 0, hits, 4, &hitCount);
  if (result != kResultOk || hitCount < 1 || memcmp(hits[0].payload, "123456", 6) != 0) {
    return fail("ScanBeaconBuffer did not hear 123456", result);
  }

  result = RecordDecodeBeacon(0.5f, 0.5f, &micMuted, 0, 3, &sampleRate, &payloadBits, &channelCount,
                              payload, NULL, 0, &speed, NULL);
  if (result != kResultInvalidArgument)
    return fail("RecordDecodeBeacon without decodeFailed", result);

  printf("%s %g %d hits\n", version, (double)seconds, hitCount);
  free(frames);
  free(twice);
  return 0;
}

/* The native library's answers for the WebAssembly module's tests, exactly:
 * one request per line on standard input, one line of JSON per request on
 * standard output. Floating-point results are given as their bit patterns.
 *
 *   encode RATE VOLUME BITS CODEHEX MODE OUT.wav     CreateBeacon
 *   decode IN.raw CHANNELS RATE BITS MODE DOPPLER    DecodeBeaconBuffer (and DiagnoseBeaconBuffer)
 *   scan IN.raw CHANNELS RATE BITS MODE DOPPLER      ScanBeaconBuffer
 *   time IN.raw CHANNELS RATE BITS MODE REPEATS      DecodeBeaconBuffer, median ms
 *
 * CODEHEX: the code text's bytes in hexadecimal ("-" for the empty text).
 * IN.raw: interleaved little-endian 16-bit samples. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tonebeacon.h"

/* The caller owns the returned buffer and must free it. NULL means the file could not be opened,
   the allocation failed or the read came up short; if the open fails, frameCount is left
   untouched, so main sets it to 0 beforehand. The count rounds down to whole frames: 10 bytes in
   stereo are 5 samples, hence 2 frames. */
static short* readRaw(const char* path, int channels, int* frameCount) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  const long bytes = ftell(f);
  fseek(f, 0, SEEK_SET);
  /* At least one byte is requested because malloc(0) may return NULL, which would make an empty
     file look like a failed read. */
  short* samples = malloc(bytes > 0 ? (size_t)bytes : 1);
  if (samples != NULL && fread(samples, 1, (size_t)bytes, f) != (size_t)bytes) {
    free(samples);
    samples = NULL;
  }
  fclose(f);
  *frameCount = (int)(bytes / 2 / channels);
  return samples;
}

static void printHex(const unsigned char* bytes, int count) {
  for (int i = 0; i < count; ++i) printf("%02x", bytes[i]);
}

/* Copying the bytes keeps every bit, where decimal printing could round, and avoids the undefined
   behaviour of a pointer cast. 1.0f gives 3f800000. */
static uint32_t floatBits(float v) {
  uint32_t b;
  memcpy(&b, &v, sizeof b);
  return b;
}

static uint64_t doubleBits(double v) {
  uint64_t b;
  memcpy(&b, &v, sizeof b);
  return b;
}

/* The monotonic clock is not moved by changes to the wall time. Its origin is arbitrary, so only
   differences between two readings mean anything. */
static double nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

/* Yields 1, 0 or -1 for qsort. Returning x - y would truncate to int, making 0.7 and 0.2 compare
   as equal. */
static int compareDoubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static void encode(int rate, float volume, unsigned bits, const char* codeHex, int mode,
                   const char* out) {
  char code[256] = {0};
  /* The request is split at whitespace, so an empty text needs a visible token of its own. */
  if (strcmp(codeHex, "-") != 0) {
    /* Only complete digit pairs are taken: "4142" gives the two bytes 41 and 42, while "414" gives
       just 41. The second condition keeps the last byte of code zero, so the text stays
       terminated. */
    for (size_t i = 0; 2 * i + 1 < strlen(codeHex) && i + 1 < sizeof code; ++i) {
      unsigned v = 0;
      sscanf(codeHex + 2 * i, "%2x", &v);
      code[i] = (char)v;
    }
  }
  printf("{\"result\": %d}\n", CreateBeacon(rate, volume, bits, code, out, mode));
}

static void decode(const short* frames, int frameCount, int channels, int rate, int bits, int mode,
                   int doppler) {
  unsigned char payload[64];
  memset(payload, 0, sizeof payload);
  /* The outputs start from fixed values, so the printed line is well defined even for those the
     call leaves unwritten. */
  unsigned char failed = 1;
  float speed = 0.0f;
  double level = 0.0;
  const int result = DecodeBeaconBuffer(frames, frameCount, channels, rate, bits, mode,
                                        (unsigned char)doppler, payload, &failed, &speed, &level);
  printf("{\"result\": %d, \"failed\": %d, \"payload\": \"", result, failed);
  printHex(payload, 64);
  /* A diagnosis is requested only when the call itself succeeded but flagged the decode as failed;
     otherwise this initial value is printed. */
  int diagnosis = kDiagnosisNone;
  if (result == kResultOk && failed != 0)
    DiagnoseBeaconBuffer(frames, frameCount, channels, rate, bits, mode, &diagnosis);
  printf("\", \"speed\": \"%08" PRIx32 "\", \"level\": \"%016" PRIx64 "\", \"diagnosis\": %d}\n",
         floatBits(speed), doubleBits(level), diagnosis);
}

static void scan(const short* frames, int frameCount, int channels, int rate, int bits, int mode,
                 int doppler) {
  TonebeaconHit hits[64];
  int count = 0;
  const int result = ScanBeaconBuffer(frames, frameCount, channels, rate, bits, mode,
                                      (unsigned char)doppler, hits, 64, &count);
  printf("{\"result\": %d, \"count\": %d, \"hits\": [", result, count);
  /* The reported count is printed as it is, but reading stops at the capacity of hits. */
  for (int h = 0; h < count && h < 64; ++h) {
    printf("%s{\"payload\": \"", h ? ", " : "");
    printHex(hits[h].payload, 64);
    printf("\", \"from\": %d, \"to\": %d, \"speed\": \"%08" PRIx32 "\"}", hits[h].firstFrame,
           hits[h].lastFrame, floatBits(hits[h].speed));
  }
  printf("]}\n");
}

/* Each sample covers one whole decode call with the doppler argument at 0; the decoded outputs are
   discarded. */
static void timeDecode(const short* frames, int frameCount, int channels, int rate, int bits,
                       int mode, int repeats) {
  double* ms = malloc(sizeof(double) * (size_t)repeats);
  unsigned char payload[64];
  unsigned char failed;
  float speed;
  double level;
  for (int r = 0; r < repeats; ++r) {
    const double start = nowMs();
    DecodeBeaconBuffer(frames, frameCount, channels, rate, bits, mode, 0, payload, &failed, &speed,
                       &level);
    ms[r] = nowMs() - start;
  }
  qsort(ms, (size_t)repeats, sizeof(double), compareDoubles);
  /* After sorting, the middle element is the median: index 2 of 5. For an even number it is the
     upper of the two middle values, index 2 of 4. */
  printf("{\"medianMs\": %.4f}\n", ms[repeats / 2]);
  free(ms);
}

int main(void) {
  char line[4096];
  while (fgets(line, sizeof line, stdin) != NULL) {
    char verb[16], path[2048], codeHex[512];
    int a, b, c, d, e;
    float volume;
    /* The literal word makes this pattern fail at once on other verbs, which then fall through to
       the general form. Each width is one below its buffer's size, leaving room for the
       terminator. */
    if (sscanf(line, "encode %d %f %d %511s %d %2047s", &a, &volume, &b, codeHex, &c, path) == 6) {
      encode(a, volume, (unsigned)b, codeHex, c, path);
    } else if (sscanf(line, "%15s %2047s %d %d %d %d %d", verb, path, &a, &b, &c, &d, &e) == 7) {
      /* In this form a to d are channels, rate, bits and mode; e is the doppler flag or, for time,
         the repeat count. */
      int frameCount = 0;
      short* frames = readRaw(path, a, &frameCount);
      if (frames == NULL) {
        printf("{\"error\": \"cannot read %s\"}\n", path);
      } else if (strcmp(verb, "decode") == 0) {
        decode(frames, frameCount, a, b, c, d, e);
      } else if (strcmp(verb, "scan") == 0) {
        scan(frames, frameCount, a, b, c, d, e);
      } else if (strcmp(verb, "time") == 0) {
        timeDecode(frames, frameCount, a, b, c, d, e);
      } else {
        printf("{\"error\": \"unknown request %s\"}\n", verb);
      }
      /* Also reached after a failed read, where free(NULL) does nothing. */
      free(frames);
    } else {
      printf("{\"error\": \"unreadable request\"}\n");
    }
    /* Output to a pipe is normally block-buffered, so without this a caller waiting for each
       answer before sending its next request would hang. */
    fflush(stdout);
  }
  return 0;
}

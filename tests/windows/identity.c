/* One line per result of the library on a fixed, seeded set of inputs,
 * from C through the public header alone: the hash of every beacon the
 * grid of rates, lengths and modes allows, and the decode of 115 seeded
 * recordings (a beacon looped from a random place, at a random level, with
 * noise, on one to three channels). The recordings are made with integer
 * arithmetic only, so that every platform decodes the same samples; two
 * builds of the library agree when their outputs are equal line for line.
 *   identity > results.txt    (exit 0, or 2 when a call failed outright) */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tonebeacon.h"

static const int kRates[] = {44100, 48000, 96000};
static const unsigned kBits[] = {8, 16, 20, 24, 27, 32, 37, 64};

static uint64_t gState = 0x2545F4914F6CDD1Dull;

/* splitmix64: the same numbers on every platform. */
static uint64_t next(void) {
  uint64_t z = (gState += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

static uint64_t fnv1a(const void* data, size_t size) {
  const unsigned char* p = (const unsigned char*)data;
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

/* A code its length's layout reads (see tonebeacon.h). */
static void randomCode(unsigned bits, char* code) {
  size_t n = 0;
  switch (bits) {
    case 20: n = 6; break;
    case 27: n = 8; break;
    case 37: n = 37; break;
    case 64: n = 64; break;
    default: n = bits / 8; break;
  }
  for (size_t i = 0; i < n; ++i) {
    if (bits == 20 || bits == 27) {
      code[i] = (char)((i == 0 && bits == 27 ? '1' : '0') + (char)(next() % (i == 0 ? 9 : 10)));
    } else if (bits == 37 || bits == 64) {
      code[i] = (char)('0' + next() % 2);
    } else {
      code[i] = (char)(1 + next() % 255);
    }
  }
  code[n] = '\0';
}

static short* beaconFrames(int rate, unsigned bits, int mode, const char* code, int* count) {
  if (CreateBeaconSamples(rate, 0.5f, bits, code, mode, NULL, 0, count) != kResultOk) return NULL;
  short* frames = (short*)malloc(sizeof(short) * 2 * (size_t)*count);
  if (frames == NULL) return NULL;
  if (CreateBeaconSamples(rate, 0.5f, bits, code, mode, frames, *count, count) != kResultOk) {
    free(frames);
    return NULL;
  }
  return frames;
}

static int beaconHashes(void) {
  int lines = 0;
  for (size_t r = 0; r < sizeof kRates / sizeof kRates[0]; ++r) {
    for (size_t b = 0; b < sizeof kBits / sizeof kBits[0]; ++b) {
      for (int mode = 0; mode < 4; ++mode) {
        char code[80];
        randomCode(kBits[b], code);
        int count = 0;
        short* frames = beaconFrames(kRates[r], kBits[b], mode, code, &count);
        if (frames == NULL) {
          printf("beacon %d %u %d refused\n", kRates[r], kBits[b], mode);
        } else {
          printf("beacon %d %u %d %d %016llx\n", kRates[r], kBits[b], mode, count,
                 (unsigned long long)fnv1a(frames, sizeof(short) * 2 * (size_t)count));
          free(frames);
        }
        ++lines;
      }
    }
  }
  return lines;
}

static short clip(int64_t v) {
  return (short)(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

static int decodes(int total) {
  int made = 0;
  while (made < total) {
    const int rate = kRates[next() % 3];
    const unsigned bits = kBits[next() % 8];
    const int mode = rate == 96000 ? (int)(next() % 4) : (int)(next() % 3);
    char code[80];
    randomCode(bits, code);
    int count = 0;
    short* beacon = beaconFrames(rate, bits, mode, code, &count);
    if (beacon == NULL) return -1;
    const int channels = 1 + (int)(next() % 3);
    const int64_t gain = 64 + (int64_t)(next() % 961); /* 1/16 .. 1 of the beacon, in 1/1024 */
    const int64_t noise = (int64_t)(next() % 6001);    /* peak of the noise */
    const int offset = (int)(next() % (uint64_t)count);
    const int frames = count * 2;
    short* recording = (short*)malloc(sizeof(short) * (size_t)channels * (size_t)frames);
    if (recording == NULL) return -1;
    for (int t = 0; t < frames; ++t) {
      const int i = (offset + t) % count;
      for (int c = 0; c < channels; ++c) {
        /* channel 0 hears the left loudspeaker, 1 the right, 2 both */
        const int64_t left = beacon[2 * i], right = beacon[2 * i + 1];
        const int64_t heard = c == 0 ? left : c == 1 ? right : (left + right) / 2;
        const int64_t n = (int64_t)(next() % (uint64_t)(2 * noise + 1)) - noise;
        recording[(size_t)t * (size_t)channels + (size_t)c] = clip(heard * gain / 1024 + n);
      }
    }
    unsigned char payload[64];
    unsigned char failed = 1;
    float speed = 0.0f;
    double level = 0.0;
    memset(payload, 0, sizeof payload);
    const unsigned char doppler = (unsigned char)(next() % 2);
    const int result = DecodeBeaconBuffer(recording, frames, channels, rate, (int)bits, mode,
                                          doppler, payload, &failed, &speed, &level);
    uint32_t speedBits = 0;
    /* The level is 10 log10 of a mean in double precision: C runtimes' log10
     * differ in the last bit of a double (msvcrt's from glibc's), so it is
     * compared to single precision. */
    const float levelSingle = (float)level;
    uint32_t levelBits = 0;
    memcpy(&speedBits, &speed, sizeof speedBits);
    memcpy(&levelBits, &levelSingle, sizeof levelBits);
    printf("decode %d %d %u %d %d %d %u %d %u %08lx %08lx %016llx\n", made, rate, bits, mode,
           channels, (int)gain, (unsigned)noise, result, (unsigned)failed, (unsigned long)speedBits,
           (unsigned long)levelBits, (unsigned long long)fnv1a(payload, sizeof payload));
    free(recording);
    free(beacon);
    ++made;
  }
  return made;
}

int main(void) {
  const int hashed = beaconHashes();
  const int decoded = decodes(115);
  if (decoded < 0) {
    fprintf(stderr, "identity: a beacon could not be made\n");
    return 2;
  }
  fprintf(stderr, "identity: %d beacons, %d decodes\n", hashed, decoded);
  return 0;
}

/* tonebeacon: short codes (8 to 64 bits) carried over near-ultrasonic sound.
 *
 * C interface of libtonebeacon. Every function runs on the caller's thread
 * and may be called from several threads at once; two recordings at once
 * would compete for the microphone. */
#ifndef TONEBEACON_H
#define TONEBEACON_H

/* The version of this header; TonebeaconVersion() gives the library's. */
#define TONEBEACON_VERSION_MAJOR 0
#define TONEBEACON_VERSION_MINOR 2
#define TONEBEACON_VERSION_PATCH 0

#if defined(_WIN32)
#if defined(TONEBEACON_BUILDING)
#define TONEBEACON_EXPORT __declspec(dllexport)
#else
#define TONEBEACON_EXPORT __declspec(dllimport)
#endif
#else
#define TONEBEACON_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. 2 is not used. */
enum {
  kResultOk = 0,              /* the call did its work */
  kResultNoAudio = 1,         /* nothing usable was recorded */
  kResultInvalidArgument = 3, /* a null pointer, or an unsupported length, rate or mode */
  kResultFileError = 4,       /* the beacon file could not be created or completely written */
  kResultOutOfMemory = 5      /* memory ran out; nothing was written */
};

/* Duration in seconds of one beacon of payloadBits bits in mode (0..3);
 * 0 for other modes, -1 when memory ran out. An unsupported payloadBits
 * gives the duration of the last supported length a call on this thread
 * used (two slots when there was none). */
TONEBEACON_EXPORT float getRecordTime(int payloadBits, int mode);

/* Writes a stereo 16-bit PCM WAV beacon to wavPath.
 * sampleRate: 44100, 48000 or 96000 (mode 3 only at 96000).
 * volume: a fraction 0..1 or a percentage above 1 up to 100; the sign is ignored.
 * payloadBits: 8, 16, 20, 24, 27, 32, 37 or 64; codeText is read by its layout:
 *   8/16/24/32 raw bytes, 20 six digits, 27 eight digits, 37/64 binary digits. */
TONEBEACON_EXPORT int CreateBeacon(int sampleRate, float volume, unsigned int payloadBits,
                                   const char* codeText, const char* wavPath, int mode);

/* Records duration1 + duration2 seconds (each at most 5) from the capture
 * endpoint and decodes a beacon of *payloadBits bits. payload receives at
 * least 64 bytes. levelDb, written only when decoding failed, may be null. */
TONEBEACON_EXPORT int RecordDecodeBeacon(float duration1, float duration2, unsigned char* micMuted,
                                         int mode, int clientVersion, int* sampleRate,
                                         int* payloadBits, int* channelCount,
                                         unsigned char* payload, unsigned char* decodeFailed,
                                         unsigned char dopplerSearch, float* speed,
                                         double* levelDb);

/* Decodes frames the host recorded itself: frameCount interleaved frames of
 * channelCount signed 16-bit samples at sampleRate. Same results as
 * RecordDecodeBeacon for the same audio; prints nothing. levelDb may be null. */
TONEBEACON_EXPORT int DecodeBeaconBuffer(const short* frames, int frameCount, int channelCount,
                                         int sampleRate, int payloadBits, int mode,
                                         unsigned char dopplerSearch, unsigned char* payload,
                                         unsigned char* decodeFailed, float* speed,
                                         double* levelDb);

/* One beacon heard by ScanBeaconBuffer. */
typedef struct TonebeaconHit {
  unsigned char payload[64]; /* the layout DecodeBeaconBuffer writes */
  int firstFrame;            /* first frame of the recording where the beacon was heard */
  int lastFrame;             /* last frame (inclusive) */
  float speed;               /* m/s; 0 unless dopplerSearch */
} TonebeaconHit;

/* The beacon's interleaved stereo 16-bit frames, the same samples CreateBeacon writes.
 * frames null: *frameCount receives the count and nothing else is done. A capacity below
 * the count: kResultInvalidArgument, *frameCount the count, nothing written. */
TONEBEACON_EXPORT int CreateBeaconSamples(int sampleRate, float volume, unsigned int payloadBits,
                                          const char* codeText, int mode, short* frames,
                                          int frameCapacity, int* frameCount);

/* Every beacon heard anywhere in frameCount interleaved frames. Hits in order of
 * firstFrame; a hitCapacity below the number found fills what fits and *hitCount
 * receives the true number. Same result codes as DecodeBeaconBuffer. */
TONEBEACON_EXPORT int ScanBeaconBuffer(const short* frames, int frameCount, int channelCount,
                                       int sampleRate, int payloadBits, int mode,
                                       unsigned char dopplerSearch, TonebeaconHit* hits,
                                       int hitCapacity, int* hitCount);

/* The library's version as "major.minor.patch", a static string. */
TONEBEACON_EXPORT const char* TonebeaconVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* TONEBEACON_H */

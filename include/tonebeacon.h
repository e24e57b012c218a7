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
  kResultOutOfMemory = 5,     /* memory ran out; nothing was written */
  kResultCaptureEnded = 6     /* the capture stream ended (CaptureRead): the source went away or
                                 stalled; the report says which */
};

/* Duration in seconds of one beacon of payloadBits bits in mode (0..5);
 * 0 for other modes, -1 when memory ran out. Modes 0 to 3 are near-ultrasonic
 * (18-19.7 kHz, mode 3 39-40.7 kHz); modes 4 and 5 are audible (0.6-3.3 kHz,
 * 60 and 100 ms slots) for phone calls, voice processing, lossy codecs and
 * Bluetooth. An unsupported payloadBits gives the duration of the last
 * supported length a call on this thread used (two slots when there was
 * none). */
TONEBEACON_EXPORT float getRecordTime(int payloadBits, int mode);

/* Writes a stereo 16-bit PCM WAV beacon to wavPath.
 * sampleRate: 44100, 48000 or 96000 (mode 3 only at 96000); the audible modes
 *   4 and 5 also 8000, 16000, 22050, 24000 and 32000.
 * volume: a fraction 0..1 or a percentage above 1 up to 100; the sign is ignored.
 * payloadBits: 8, 16, 20, 24, 27, 32, 37 or 64; codeText is read by its layout:
 *   8/16/24/32 raw bytes, 20 six digits, 27 eight digits, 37/64 binary digits.
 * kResultFileError leaves errno saying why; the call never waits on the path:
 * a FIFO that nobody reads gives ENXIO, a file the caller may not write EACCES. */
TONEBEACON_EXPORT int CreateBeacon(int sampleRate, float volume, unsigned int payloadBits,
                                   const char* codeText, const char* wavPath, int mode);

/* Records duration1 + duration2 seconds (each at most 5) from the capture
 * endpoint and decodes a beacon of *payloadBits bits. payload receives at
 * least 64 bytes. levelDb, written only when decoding failed, may be null.
 * The endpoint is the one PULSE_SOURCE names, else the last digital one,
 * else the default one. The recording ends when it holds its span of
 * frames; when no frame came for the stall limit (the source's reported
 * latency + 0.5 s, at most 2.5 s); or at the latest A + B + 3 s after the
 * call began (setting the stream up: at most 2.5 s). A shorter recording is
 * decoded as it is (the rest silent) and said in a "record incomplete" line.
 * Nothing recorded (no sound server, a stream that could not be set up):
 * kResultNoAudio, also when *payloadBits is 0. */
TONEBEACON_EXPORT int RecordDecodeBeacon(float duration1, float duration2, unsigned char* micMuted,
                                         int mode, int clientVersion, int* sampleRate,
                                         int* payloadBits, int* channelCount,
                                         unsigned char* payload, unsigned char* decodeFailed,
                                         unsigned char dopplerSearch, float* speed,
                                         double* levelDb);

/* Why a recording holds less than its span (TonebeaconCaptureReport.cause). */
enum {
  kCaptureOk = 0,           /* it holds its whole span */
  kCaptureNoServer = 1,     /* no sound server is reachable */
  kCaptureNotAnswering = 2, /* the sound server did not answer while the stream was set up */
  kCaptureNoInput = 3,      /* the named input is not an input of the sound server */
  kCaptureSetupFailed = 4,  /* the stream could not be set up */
  kCaptureWentAway = 5,     /* the sound server or the device went away while recording */
  kCaptureStalled = 6,      /* no frame came for the stall limit: suspended or stalled */
  kCaptureShort = 7         /* the bound came first: the source runs slower than real time */
};

/* What RecordDecodeBeaconFrom saw of its recording. */
typedef struct TonebeaconCaptureReport {
  int cause;              /* a kCapture value */
  int framesReceived;     /* frames the source delivered */
  int framesAsked;        /* frames of the span */
  int stallLimitMs;       /* the stall limit of the stream, 0 before it opened */
  int muted;              /* 1: the input was muted and left so (it records silence) */
  unsigned int errorCode; /* the sound system's code for the failure; 0 when none */
  char messages[1024];    /* the library's lines about the call, NUL-terminated (cut short
                             when longer), written here instead of on standard output */
} TonebeaconCaptureReport;

/* RecordDecodeBeacon from the input named input (a PulseAudio or PipeWire
 * source; null or "" chooses as RecordDecodeBeacon does), with what the
 * recording saw in *report. report may be null: then the lines go to
 * standard output, as RecordDecodeBeacon prints them. */
TONEBEACON_EXPORT int RecordDecodeBeaconFrom(const char* input, float duration1, float duration2,
                                             unsigned char* micMuted, int mode, int clientVersion,
                                             int* sampleRate, int* payloadBits, int* channelCount,
                                             unsigned char* payload, unsigned char* decodeFailed,
                                             unsigned char dopplerSearch, float* speed,
                                             double* levelDb, TonebeaconCaptureReport* report);

/* A capture stream held open: the frames of one input read as they come,
 * with nothing lost between reads, for a host that listens continuously
 * (each block read goes to ListenerFeed). The same input, stream and bounds
 * as RecordDecodeBeaconFrom records from; `tonebeacon listen --watch` reads
 * through it. A stream is read from one thread at a time. */
typedef struct TonebeaconCapture TonebeaconCapture;

/* Opens and starts a capture stream from the input named input (null or "":
 * the one PULSE_SOURCE names, else the last digital one, else the default
 * one), the unprocessed signed 16-bit stream at the input's own rate and
 * channel count: *capture receives it, *sampleRate and *channelCount its
 * format. unmute nonzero unmutes a muted input first; else it stays muted
 * (it records silence) and report->muted is 1. Choosing the input waits at
 * most 3 s for the sound system, setting up the stream at most 2.5 s more.
 * report may be null; else it receives cause, stallLimitMs, muted and
 * errorCode (the other fields 0, messages empty: nothing is printed).
 * kResultInvalidArgument: capture, sampleRate or channelCount null.
 * kResultNoAudio: no stream was opened; report->cause says why
 * (kCaptureNoServer, kCaptureNotAnswering, kCaptureNoInput,
 * kCaptureSetupFailed), and *sampleRate is -1 when the sound system has no
 * capture input at all (cause kCaptureOk). kResultOutOfMemory. On every
 * result but kResultOk, *capture (when given) is null. */
TONEBEACON_EXPORT int CaptureOpen(const char* input, unsigned char unmute,
                                  TonebeaconCapture** capture, int* sampleRate, int* channelCount,
                                  TonebeaconCaptureReport* report);

/* Waits at most waitMs (0..10000) for frames, then writes up to frameCapacity
 * of them (interleaved, the channel count CaptureOpen gave) into frames and
 * their number into *frameCount: 0 when none came in the wait. Frames that do
 * not fit wait for the next call; none is lost or handed out twice. report
 * may be null; else it receives framesReceived (frames the source delivered
 * since the stream opened, at most INT_MAX), stallLimitMs, muted and, once
 * the stream ended, cause and errorCode.
 * The stream ends when the source goes away (the server or the device:
 * kCaptureWentAway) or delivers no frame for the stall limit (its reported
 * latency + 0.5 s, at most 2.5 s: kCaptureStalled). Once every frame read
 * before the end was handed out, one call returns kResultCaptureEnded with
 * the cause in report; the calls after it get kResultInvalidArgument (close
 * the stream; CaptureOpen opens a new one). kResultInvalidArgument also for
 * capture, frames or frameCount null, frameCapacity < 1, waitMs < 0 or above
 * 10000: nothing is read and *frameCount (when given) is 0.
 * kResultOutOfMemory: the stream ended; later calls as after its end. */
TONEBEACON_EXPORT int CaptureRead(TonebeaconCapture* capture, short* frames, int frameCapacity,
                                  int waitMs, int* frameCount, TonebeaconCaptureReport* report);

/* Stops and frees the stream (null: nothing happens); frames not read are dropped. */
TONEBEACON_EXPORT void CaptureClose(TonebeaconCapture* capture);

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

/* The streaming listener: frames fed in blocks of any size as they arrive,
 * each beacon handed out once nothing still to come can change it. A cheap
 * detector decodes only the stretches that show a beacon's pilots; the hits,
 * in order, are those ScanBeaconBuffer finds in the same frames down to the
 * lowest SNR of the robustness runs, with frame numbers counted from the
 * first frame fed (64-bit: a stream may run for days). A listener is used
 * from one thread at a time. */
typedef struct TonebeaconListener TonebeaconListener;

typedef struct TonebeaconStreamHit {
  unsigned char payload[64]; /* the layout DecodeBeaconBuffer writes */
  long long firstFrame;      /* first frame of the stream where the beacon was heard */
  long long lastFrame;       /* last frame (inclusive) */
  float speed;               /* m/s; 0 unless dopplerSearch */
} TonebeaconStreamHit;

/* Opens a listener of channelCount interleaved signed 16-bit channels at
 * sampleRate for beacons of payloadBits in mode; *listener receives it.
 * payloadBits 0 (every length) or mode -1 (every mode the rate carries)
 * opens a listener without settings: the search ScanAnyBeacon runs, on the
 * frames around where a mode's pilots were heard only (ListenerFeedAny and
 * ListenerHeardAny tell each hit's length and mode; ListenerFeed and
 * ListenerHeard hand out the same hits without them). It keeps the first
 * four channels and, beyond its own state, a few of the longest beacons of
 * frames. kResultInvalidArgument (listener null, channelCount < 1, an
 * unsupported length, rate or mode) or kResultOutOfMemory: *listener (when
 * given) is null. */
TONEBEACON_EXPORT int ListenerOpen(int channelCount, int sampleRate, int payloadBits, int mode,
                                   unsigned char dopplerSearch, TonebeaconListener** listener);

/* Feeds frameCount >= 0 frames, then writes up to hitCapacity of the hits
 * completed so far into hits and their number into *hitCount; the hits that
 * do not fit wait for the next call. frames null with frameCount 0 ends the
 * stream: every hit not yet handed out completes (call again with a larger
 * or another buffer until *hitCount is 0). After the end, frames are refused.
 * kResultInvalidArgument (listener or hitCount null, frameCount < 0, frames
 * null with frameCount > 0, hits null with hitCapacity > 0, hitCapacity < 0,
 * frames after the end): nothing is fed and *hitCount (when given) is 0.
 * kResultOutOfMemory: the frames were not all fed; the listener refuses
 * every later call with the same code (close it). */
TONEBEACON_EXPORT int ListenerFeed(TonebeaconListener* listener, const short* frames,
                                   int frameCount, TonebeaconStreamHit* hits, int hitCapacity,
                                   int* hitCount);

/* The beacons heard so far that ListenerFeed has not handed out yet: a beacon
 * still sounding (a looping one completes only when it stops), heard in at
 * least three stretches of a quarter beacon, with the frames heard so far.
 * Each is handed out by ListenerFeed when it completes (with its final
 * frames), unless later frames show it a misreading of another code.
 * Writes up to hitCapacity of them in order of firstFrame and their true
 * number into *heardCount; feeds nothing and changes nothing. After the end
 * of the stream: none. kResultInvalidArgument (listener or heardCount null,
 * hits null with hitCapacity > 0, hitCapacity < 0): *heardCount (when
 * given) is 0. kResultOutOfMemory as ListenerFeed. */
TONEBEACON_EXPORT int ListenerHeard(TonebeaconListener* listener, TonebeaconStreamHit* hits,
                                    int hitCapacity, int* heardCount);

/* Frees the listener (null: nothing happens); hits not yet handed out are dropped. */
TONEBEACON_EXPORT void ListenerClose(TonebeaconListener* listener);

/* A beacon handed out by ListenerFeedAny or ListenerHeardAny, with the
 * settings it was heard with. */
typedef struct TonebeaconListenerHit {
  unsigned char payload[64]; /* the layout DecodeBeaconBuffer writes for payloadBits */
  int payloadBits;           /* the length it was heard as: 8, 16, 20, 24, 27, 32, 37 or 64 */
  int mode;                  /* the mode it was heard in (0..5) */
  long long firstFrame;      /* first frame of the stream where the beacon was heard */
  long long lastFrame;       /* last frame (inclusive) */
  float speed;               /* m/s; 0 unless dopplerSearch */
  float levelDb;             /* as TonebeaconAnyHit's; NaN from a listener of one length and mode */
  float evidenceMargin;      /* as TonebeaconAnyHit's; NaN from a listener of one length and mode */
} TonebeaconListenerHit;

/* ListenerFeed with the hits' settings: the same frames fed, the same hits
 * handed out in the same order, the same rules and result codes. A listener
 * of one length and mode tells its own settings. A listener without settings
 * hands out each beacon once (a looping one when it stops), a little after
 * its end: at most the longest beacon of its mode, three slots and a symbol
 * window later. */
TONEBEACON_EXPORT int ListenerFeedAny(TonebeaconListener* listener, const short* frames,
                                      int frameCount, TonebeaconListenerHit* hits, int hitCapacity,
                                      int* hitCount);

/* ListenerHeard with the hits' settings, the same rules and result codes. A
 * listener without settings hears a beacon looping on for longer than its
 * search window (three of the longest beacons): each such one, with the
 * frames heard so far, until it stops. */
TONEBEACON_EXPORT int ListenerHeardAny(TonebeaconListener* listener, TonebeaconListenerHit* hits,
                                       int hitCapacity, int* heardCount);

/* What DiagnoseBeaconBuffer finds in a recording that does not decode. */
enum TonebeaconDiagnosis {
  kDiagnosisNone = 0,     /* nothing to say */
  kDiagnosisLeftOnly = 1, /* heard only the left channel of a beacon (the right one silent) */
  kDiagnosisRightOnly = 2 /* heard only the right channel of a beacon */
};

/* Why frames DecodeBeaconBuffer did not decode (the same arguments) hold no code:
 * *diagnosis receives one of TonebeaconDiagnosis. A beacon needs both of its channels:
 * one loudspeaker dead, or a host that recorded one channel of the file, gives
 * kDiagnosisLeftOnly or kDiagnosisRightOnly. Same result codes as DecodeBeaconBuffer;
 * *diagnosis is kDiagnosisNone on any other result. */
TONEBEACON_EXPORT int DiagnoseBeaconBuffer(const short* frames, int frameCount, int channelCount,
                                           int sampleRate, int payloadBits, int mode,
                                           int* diagnosis);

/* One beacon heard by ScanAnyBeacon or DecodeAnyBeacon: the settings it was
 * sent with, found by the search. */
typedef struct TonebeaconAnyHit {
  unsigned char payload[64]; /* the layout DecodeBeaconBuffer writes for payloadBits */
  int payloadBits;           /* the length it was heard as: 8, 16, 20, 24, 27, 32, 37 or 64 */
  int mode;                  /* the mode it was heard in (0..5) */
  int firstFrame;            /* first frame of the recording where the beacon was heard */
  int lastFrame;             /* last frame (inclusive) */
  float speed;               /* m/s; 0 unless dopplerSearch */
  float levelDb;             /* the mode's band over its frames, dB re full scale, per channel */
  float evidenceMargin;      /* how far its best decode stands above the confidence test, in
                                log2 units (> 0); where two readings of the same frames pass,
                                the one of the larger margin is the hit */
} TonebeaconAnyHit;

/* Every beacon heard anywhere in frameCount interleaved frames of channelCount
 * signed 16-bit samples at sampleRate, without knowing its settings: every
 * payload length (payloadBits 0; else that length alone) in every mode the
 * rate carries (mode -1; else that mode alone): modes 0..2 at 44100 and
 * 48000 Hz, 0..3 at 96000 Hz, the audible modes 4 and 5 at every supported
 * rate. Each stretch of the recording is reported at most once, as the
 * reading with the largest evidence margin: a beacon heard as 20 bits is not
 * also reported as 16 bits. Hits in order of firstFrame; a hitCapacity below
 * the number found fills what fits (nothing is written beyond it) and
 * *hitCount receives the true number. Channels beyond the fourth are not read.
 * Result codes: kResultInvalidArgument for hitCount null, hitCapacity < 0,
 * hits null with hitCapacity > 0, frames null, channelCount < 1, an
 * unsupported rate, a payloadBits other than 0 and a supported length, a mode
 * other than -1 and a mode the rate carries; kResultNoAudio for frameCount
 * <= 0 (*hitCount 0); kResultOutOfMemory; else kResultOk (a silent buffer:
 * kResultOk and *hitCount 0). */
TONEBEACON_EXPORT int ScanAnyBeacon(const short* frames, int frameCount, int channelCount,
                                    int sampleRate, int payloadBits, int mode,
                                    unsigned char dopplerSearch, TonebeaconAnyHit* hits,
                                    int hitCapacity, int* hitCount);

/* The latest beacon ScanAnyBeacon hears in the same frames (the largest
 * lastFrame): *hit receives it and *decodeFailed 0; none heard: *decodeFailed
 * 1 and *hit is left alone. Unlike DecodeBeaconBuffer it reads the whole
 * buffer, not only its last beacon length. hit and decodeFailed must not be
 * null (kResultInvalidArgument); the other result codes as ScanAnyBeacon. */
TONEBEACON_EXPORT int DecodeAnyBeacon(const short* frames, int frameCount, int channelCount,
                                      int sampleRate, int payloadBits, int mode,
                                      unsigned char dopplerSearch, TonebeaconAnyHit* hit,
                                      unsigned char* decodeFailed);

/* The library's version as "major.minor.patch", a static string. */
TONEBEACON_EXPORT const char* TonebeaconVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* TONEBEACON_H */

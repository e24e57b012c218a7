// The PulseAudio backend: a threaded main loop per session and the
// asynchronous API, every wait bounded by the caller's deadline.
#include "capture/platform/pulse.h"

#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace tonebeacon::platform {

// libpulse's description of a stream's samples: format, rate, channels.
using PulseSampleFormat = pa_sample_spec;

namespace {

// One client connection: a main loop thread of libpulse and a context.
struct Connection {
  // The loop owns the thread that runs the callbacks, and the context lives on it. Both can still
  // be null when openConnection gives up early, which the destructor allows for. A session and its
  // streams share one Connection, and the last of them to go ends it.
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  // Known once the context is ready. otherClientActive compares it with the owner of a record
  // stream to leave out this connection's own streams.
  uint32_t clientIndex = PA_INVALID_INDEX;

  // The context is taken down under the loop lock while the loop thread may still be running. The
  // lock must be released before the stop, which joins that thread and would deadlock if the
  // caller still held it.
  ~Connection() {
    if (loop == nullptr) return;
    if (context != nullptr) {
      pa_threaded_mainloop_lock(loop);
      // Cleared first so that the disconnect does not call back into onContextState during
      // teardown.
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      pa_threaded_mainloop_unlock(loop);
    }
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  // Call with the loop lock held once the loop runs. A context that is still connecting counts as
  // good too, so true does not mean ready.
  bool contextGood() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) != 0; }
};

// Holds the loop lock for a scope. Callbacks run on the loop thread with this lock held, so the
// query structs they share with a waiting caller need no lock of their own. It must not be taken
// inside a callback.
class LoopLock {
 public:
  explicit LoopLock(const Connection& connection) : loop_(connection.loop) {
    pa_threaded_mainloop_lock(loop_);
  }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  // A copy would unlock the loop a second time.
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Time limit of a single wait. It lives on the stack of waitFor, so its event has to be freed
// before that function returns.
struct Timer {
  pa_threaded_mainloop* loop;
  bool expired = false;
};

void onTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  Timer* timer = static_cast<Timer*>(userdata);
  timer->expired = true;
  pa_threaded_mainloop_signal(timer->loop, 0);
}

// Waits, with the loop lock held, until done() is true or the deadline passes. done() is tested
// before the clock, so a deadline already past turns the call into a poll: readPacket still
// returns data that has arrived. done() runs under the lock and must not block.
template <typename Done>
bool waitFor(const Connection& connection, Done done, Deadline deadline) {
  if (done()) return true;
  // The deadline belongs to steady_clock and the timer to libpulse's clock, so the time left is
  // carried over, not the time point. Less than one microsecond rounds down to 0 and counts as
  // expired.
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  // pa_threaded_mainloop_wait gives up the lock while it sleeps, and a signal meant for another
  // wait can end it. That is why the loop below tests both conditions again after every wake-up.
  Timer timer{connection.loop};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection.loop);
  pa_time_event* event = pa_context_rttime_new(
      connection.context, pa_rtclock_now() + static_cast<pa_usec_t>(left), onTimer, &timer);
  // Without a timer the wait would have no bound, so the present state is the answer.
  if (event == nullptr) return done();
  while (!done() && !timer.expired) pa_threaded_mainloop_wait(connection.loop);
  // Freed while the lock is still held; otherwise onTimer could later write to a Timer that has
  // left the stack.
  api->time_free(event);
  return done();
}

// Signals on a change of the operation's state. The request's own callback is not enough: when the
// connection is lost the operation is cancelled without a result, and the wait would run on to its
// deadline.
void signalLoop(pa_operation*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

// How a request ended.
enum class Outcome { kDone, kTimedOut, kFailed };

// With the loop lock held: waits for op to finish by the deadline; a request
// still running then is cancelled (it may still reach the server).
Outcome finishBy(const Connection& connection, pa_operation* op, Deadline deadline) {
  // libpulse returns a null operation when it cannot issue a request, for example on a context
  // that is not ready. Callers pass the result of the request straight in and rely on this test.
  if (op == nullptr) return Outcome::kFailed;
  pa_operation_set_state_callback(op, signalLoop, connection.loop);
  const bool done = waitFor(
      connection, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, deadline);
  // Once cancelled, the operation no longer calls its callback, so the query struct on the
  // caller's stack can go out of scope.
  if (!done) pa_operation_cancel(op);
  const bool completed = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  // kDone means that the exchange ended, not that the server agreed. Callers also check what the
  // callback recorded, such as ok, found or failed.
  if (completed) return Outcome::kDone;
  // An operation that stopped running without completing was cancelled by libpulse before the
  // deadline, which is a failure and not a timeout.
  return done ? Outcome::kFailed : Outcome::kTimedOut;
}

// Turns the context's last error into a result code; call it with the loop lock held. A dead
// context, a missing object and a closed or killed connection all count as a lost device. Other
// errors, such as denied access, become kEFail.
HResult requestFailure(const Connection& connection) {
  if (!connection.contextGood()) return kAudclntEDeviceInvalidated;
  const int error = pa_context_errno(connection.context);
  if (error == PA_ERR_NOENTITY || error == PA_ERR_CONNECTIONTERMINATED || error == PA_ERR_KILLED) {
    return kAudclntEDeviceInvalidated;
  }
  return kEFail;
}

void onContextState(pa_context*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

// Creates loop and context, starts the thread and waits for the context to be ready. Each early
// return drops the local shared_ptr, whose destructor cleans up what exists so far. The lock is
// declared after connection, so it is released before that destructor stops the thread.
HResult openConnection(Deadline deadline, std::shared_ptr<Connection>& out) {
  auto connection = std::make_shared<Connection>();
  connection->loop = pa_threaded_mainloop_new();
  if (connection->loop == nullptr) return kEOutOfMemory;
  connection->context =
      pa_context_new(pa_threaded_mainloop_get_api(connection->loop), "tonebeacon");
  if (connection->context == nullptr) return kEOutOfMemory;
  pa_context_set_state_callback(connection->context, onContextState, connection->loop);
  // Without autospawn a missing server is reported as missing instead of being started by this
  // call.
  if (pa_context_connect(connection->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return kAudclntEServiceNotRunning;
  }
  if (pa_threaded_mainloop_start(connection->loop) < 0) return kEFail;
  LoopLock lock(*connection);
  pa_context* context = connection->context;
  const bool settled = waitFor(
      *connection,
      [context] {
        // A failed or terminated context ends the wait as well, so a refused connection is
        // reported at once and not at the deadline.
        const pa_context_state_t state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      deadline);
  if (!settled) return kETimeout;  // a server that accepts but does not answer
  if (pa_context_get_state(context) != PA_CONTEXT_READY) return kAudclntEServiceNotRunning;
  connection->clientIndex = pa_context_get_index(context);
  // The lock keeps its own loop pointer, so it can still unlock after connection has been moved
  // from.
  out = std::move(connection);
  return kSOk;
}

// ---------------------------------------------------------------------------
// Sources.

struct Source {
  // Requests and Endpoint::id go by name. The index orders the endpoint list and identifies the
  // source in the server's list of record streams.
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  PulseSampleFormat sampleFormat{};
  pa_channel_map map{};
  bool hasPorts = false;
  std::string portName;
  std::string portDescription;
  uint32_t portType = 0;  // pa_device_port_type_t
  int portAvailable = PA_PORT_AVAILABLE_UNKNOWN;
  bool muted = false;
  pa_cvolume volume{};
  pa_usec_t latency = 0;  // the latency the source is configured for, else its current one
};

// Filled by onSourceInfo on the loop thread and read by the requester once finishBy returns, both
// under the loop lock.
struct SourceQuery {
  pa_threaded_mainloop* loop;
  std::vector<Source> sources;
  bool failed = false;
};

// Runs once per source with info set, then a last time with info null: eol is positive at the end
// of the list and negative on an error, such as a name the server does not know. Strings are
// copied because info is valid during the call and no longer.
void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  SourceQuery* query = static_cast<SourceQuery*>(userdata);
  if (eol < 0) query->failed = true;
  if (info != nullptr) {
    // Copying can throw, and an exception must not unwind through the C library that called this.
    // It is recorded as a failure instead, which makes listSources discard the incomplete list.
    try {
      Source source;
      source.index = info->index;
      source.name = info->name != nullptr ? info->name : "";
      source.description = info->description != nullptr ? info->description : source.name;
      source.sampleFormat = info->sample_spec;
      source.map = info->channel_map;
      source.hasPorts = info->n_ports > 0;
      if (info->active_port != nullptr) {
        const pa_source_port_info* port = info->active_port;
        source.portName = port->name != nullptr ? port->name : "";
        source.portDescription = port->description != nullptr ? port->description : "";
        source.portAvailable = port->available;
#if PA_CHECK_VERSION(14, 0, 0)
        // Older headers have no port type. It then stays 0, and portConnectionType has to decide
        // by the names.
        source.portType = port->type;
#endif
      }
      source.muted = info->mute != 0;
      source.volume = info->volume;
      source.latency = info->configured_latency > 0 ? info->configured_latency : info->latency;
      query->sources.push_back(std::move(source));
    } catch (...) {
      query->failed = true;
    }
  }
  pa_threaded_mainloop_signal(query->loop, 0);
}

// A timeout is reported without looking at the context's error, which could stem from an earlier
// request.
HResult failureOf(const Connection& connection, Outcome outcome) {
  return outcome == Outcome::kTimedOut ? kETimeout : requestFailure(connection);
}

// With the loop lock held.
HResult listSources(const Connection& connection, Deadline deadline, std::vector<Source>& sources) {
  // The caller's vector is replaced after complete success; a list that broke off halfway is
  // dropped with the query.
  SourceQuery query{connection.loop, {}, false};
  const Outcome outcome =
      finishBy(connection,
               pa_context_get_source_info_list(connection.context, onSourceInfo, &query), deadline);
  if (outcome != Outcome::kDone || query.failed) return failureOf(connection, outcome);
  sources = std::move(query.sources);
  return kSOk;
}

// With the loop lock held; a source that no longer exists is invalidated.
HResult findSource(const Connection& connection, const std::string& name, Deadline deadline,
                   Source& source) {
  // For an unknown name the operation still completes, with failed set and no source stored. That
  // is why kDone alone is not taken as success here, and why failed leads to
  // kAudclntEDeviceInvalidated.
  SourceQuery query{connection.loop, {}, false};
  const Outcome outcome = finishBy(
      connection,
      pa_context_get_source_info_by_name(connection.context, name.c_str(), onSourceInfo, &query),
      deadline);
  if (outcome == Outcome::kDone && !query.sources.empty()) {
    source = std::move(query.sources.front());
    return kSOk;
  }
  if (outcome == Outcome::kTimedOut) return kETimeout;
  if (!connection.contextGood() || query.failed) return kAudclntEDeviceInvalidated;
  return kEFail;
}

std::string lowercase(std::string text) {
  // std::tolower is undefined for negative values, which bytes of non-ASCII names have where char
  // is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

uint32_t connectionTypeOf(const Source& source) {
  return portConnectionType(source.portType, source.portName, source.portDescription);
}

// Mono shares the front centre bit, so a one-channel source gets 0x4, the same as
// standardChannelMask(1). Positions without a speaker, such as the auxiliary ones, give 0, and
// channelMaskOf then returns no mask at all.
uint32_t speakerBit(pa_channel_position_t position) {
  switch (position) {
    case PA_CHANNEL_POSITION_MONO:
    case PA_CHANNEL_POSITION_FRONT_CENTER: return 0x4;
    case PA_CHANNEL_POSITION_FRONT_LEFT: return 0x1;
    case PA_CHANNEL_POSITION_FRONT_RIGHT: return 0x2;
    case PA_CHANNEL_POSITION_LFE: return 0x8;
    case PA_CHANNEL_POSITION_REAR_LEFT: return 0x10;
    case PA_CHANNEL_POSITION_REAR_RIGHT: return 0x20;
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: return 0x40;
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: return 0x80;
    case PA_CHANNEL_POSITION_REAR_CENTER: return 0x100;
    case PA_CHANNEL_POSITION_SIDE_LEFT: return 0x200;
    case PA_CHANNEL_POSITION_SIDE_RIGHT: return 0x400;
    case PA_CHANNEL_POSITION_TOP_CENTER: return 0x800;
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT: return 0x1000;
    case PA_CHANNEL_POSITION_TOP_FRONT_CENTER: return 0x2000;
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT: return 0x4000;
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT: return 0x8000;
    case PA_CHANNEL_POSITION_TOP_REAR_CENTER: return 0x10000;
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT: return 0x20000;
    default: return 0;
  }
}

// The speaker mask of a channel map, 0 when some channel has no speaker bit
// or two share one.
uint32_t channelMaskOf(const pa_channel_map& map) {
  uint32_t mask = 0;
  for (unsigned i = 0; i < map.channels; ++i) {
    const uint32_t bit = speakerBit(map.map[i]);
    // Front left and front right give 0x1 | 0x2 = 0x3. With an auxiliary third channel the result
    // is 0, since 0x3 would name two speakers for three channels.
    if (bit == 0 || (mask & bit) != 0) return 0;
    mask |= bit;
  }
  return mask;
}

// Describes a source as an extensible wave format. A stereo float source at 48000 Hz becomes 32
// bits per sample, blockAlign 32 / 8 * 2 = 8 and 384000 bytes per second.
WaveFormat formatOf(const PulseSampleFormat& sampleFormat, const pa_channel_map& map) {
  WaveFormat format;
  format.formatTag = kFormatTagExtensible;
  format.cbSize = kExtensibleExtraBytes;
  format.channels = sampleFormat.channels;
  format.samplesPerSec = sampleFormat.rate;
  format.subFormat = kSubFormatPcm;
  // Byte order has no place in WaveFormat and is dropped. A stream opened with the result is
  // little-endian, and the server converts where the source differs.
  switch (sampleFormat.format) {
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW: format.bitsPerSample = format.validBitsPerSample = 8; break;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE: format.bitsPerSample = format.validBitsPerSample = 24; break;
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      format.bitsPerSample = 32;
      format.validBitsPerSample = 24;
      break;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: format.bitsPerSample = format.validBitsPerSample = 32; break;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      format.bitsPerSample = format.validBitsPerSample = 32;
      format.subFormat = kSubFormatIeeeFloat;
      break;
    // The 16-bit formats of both byte orders end up here.
    default: format.bitsPerSample = format.validBitsPerSample = 16; break;
  }
  format.blockAlign = static_cast<uint16_t>(format.bitsPerSample / 8 * sampleFormat.channels);
  format.avgBytesPerSec = format.blockAlign * sampleFormat.rate;
  // A map with another number of channels says nothing reliable about these, so no speakers are
  // assigned.
  format.channelMask = map.channels == sampleFormat.channels ? channelMaskOf(map) : 0;
  return format;
}

// The PulseAudio sample format a wave format asks for; false when PulseAudio cannot carry it.
bool pulseFormatOf(const WaveFormat& format, PulseSampleFormat& sampleFormat) {
  // The sub-format is read when cbSize covers the extension; a shorter extensible format is
  // neither integer nor floating and is refused below.
  const bool extensible =
      format.formatTag == kFormatTagExtensible && format.cbSize >= kExtensibleExtraBytes;
  const bool integer =
      format.formatTag == kFormatTagPcm || (extensible && format.subFormat == kSubFormatPcm);
  const bool floating = format.formatTag == kFormatTagIeeeFloat ||
                        (extensible && format.subFormat == kSubFormatIeeeFloat);
  const uint16_t valid = extensible ? format.validBitsPerSample : format.bitsPerSample;
  // Stays invalid when no line below matches, for instance for 64-bit float, and the range check
  // then refuses the format.
  sampleFormat.format = PA_SAMPLE_INVALID;
  if (integer && format.bitsPerSample == 8) sampleFormat.format = PA_SAMPLE_U8;
  if (integer && format.bitsPerSample == 16) sampleFormat.format = PA_SAMPLE_S16LE;
  if (integer && format.bitsPerSample == 24) sampleFormat.format = PA_SAMPLE_S24LE;
  if (integer && format.bitsPerSample == 32) {
    sampleFormat.format = valid == 24 ? PA_SAMPLE_S24_32LE : PA_SAMPLE_S32LE;
  }
  if (floating && format.bitsPerSample == 32) sampleFormat.format = PA_SAMPLE_FLOAT32LE;
  sampleFormat.rate = format.samplesPerSec;
  // The cast can wrap, 258 channels becoming 2, so the check below tests format.channels and not
  // this narrowed copy.
  sampleFormat.channels = static_cast<uint8_t>(format.channels);
  const bool usable = sampleFormat.format != PA_SAMPLE_INVALID && sampleFormat.rate > 0 &&
                      sampleFormat.rate <= PA_RATE_MAX && format.channels > 0 &&
                      format.channels <= PA_CHANNELS_MAX;
  if (!usable) return false;
  // Refuses padded or inconsistent frames: 16-bit stereo needs a blockAlign of 4. readPacket
  // divides byte counts by blockAlign, so it must be the real frame size and not 0.
  return pa_frame_size(&sampleFormat) == format.blockAlign;
}

// The channel map of a stream in format on source.
pa_channel_map streamMap(const WaveFormat& format, const Source& source) {
  pa_channel_map map;
  const bool extensible =
      format.formatTag == kFormatTagExtensible && format.cbSize >= kExtensibleExtraBytes;
  // The mask counts when it has one bit per channel, as 0x3 has for stereo. With 0x3 for three
  // channels one channel would have no position, so the fallbacks below apply.
  if (extensible && format.channelMask != 0 &&
      static_cast<unsigned>(__builtin_popcount(format.channelMask)) == format.channels) {
    pa_channel_map_init(&map);
    map.channels = static_cast<uint8_t>(format.channels);
    unsigned next = 0;
    for (int position = 0; position < PA_CHANNEL_POSITION_MAX && next < map.channels; ++position) {
      const auto p = static_cast<pa_channel_position_t>(position);
      const uint32_t bit = speakerBit(p);
      // Mono and front centre share bit 0x4, so a single bit could fill two slots. These two tests
      // settle it: a one-channel stream takes mono, a wider one front centre.
      if (p == PA_CHANNEL_POSITION_MONO && format.channels != 1) continue;
      if (p == PA_CHANNEL_POSITION_FRONT_CENTER && format.channels == 1) continue;
      if (bit != 0 && (format.channelMask & bit) != 0) map.map[next++] = p;
    }
    // next falls short when the mask contains a bit that speakerBit does not return for any
    // position.
    if (next == map.channels && pa_channel_map_valid(&map) != 0) return map;
  }
  // With equal channel counts the source's own map lets the channels pass without remixing.
  if (source.map.channels == format.channels) return source.map;
  // Takes the default layout for the count and fills up with auxiliary positions where no layout
  // is defined.
  pa_channel_map_init_extend(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
  return map;
}

// ok stays 0 until a callback reports success, so a refused request and one that got no answer
// both read as failures.
struct Success {
  pa_threaded_mainloop* loop;
  int ok = 0;
};

void onStreamSuccess(pa_stream*, int success, void* userdata) {
  Success* result = static_cast<Success*>(userdata);
  result->ok = success;
  pa_threaded_mainloop_signal(result->loop, 0);
}

void onContextSuccess(pa_context*, int success, void* userdata) {
  Success* result = static_cast<Success*>(userdata);
  result->ok = success;
  pa_threaded_mainloop_signal(result->loop, 0);
}

// The two indexes are the question and the two flags the answer; onSourceOutputInfo combines them
// over the list of record streams.
struct OutputQuery {
  pa_threaded_mainloop* loop;
  uint32_t source;
  uint32_t ownClient;
  bool active = false;  // an uncorked record stream of another client
  bool failed = false;
};

void onSourceOutputInfo(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
  OutputQuery* query = static_cast<OutputQuery*>(userdata);
  if (eol < 0) query->failed = true;
  // The server lists the record streams of all sources and clients, so this keeps those on the
  // source asked about that belong to another connection.
  if (info != nullptr && info->source == query->source && info->client != query->ownClient) {
    // A corked stream is paused and does not count as recording.
    if (info->corked == 0) query->active = true;
  }
  pa_threaded_mainloop_signal(query->loop, 0);
}

// answered tells a server without a default source, which leaves the name empty, from a request
// that brought no information.
struct ServerQuery {
  pa_threaded_mainloop* loop;
  std::string defaultSource;
  bool answered = false;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  ServerQuery* query = static_cast<ServerQuery*>(userdata);
  if (info != nullptr) {
    try {
      query->defaultSource = info->default_source_name != nullptr ? info->default_source_name : "";
      // Set after the copy, so that a failed allocation leaves the query unanswered.
      query->answered = true;
    } catch (...) {
    }
  }
  pa_threaded_mainloop_signal(query->loop, 0);
}

// ---------------------------------------------------------------------------
// The backend table.

struct PulseCapture : CaptureStream {
  // Keeps loop and context alive when the session is destroyed first. As a member it is released
  // after the destructor body, when close() has already given the loop lock back.
  std::shared_ptr<Connection> connection;
  pa_stream* stream = nullptr;
  uint32_t blockAlign = 0;
  // Set by startCapture and not cleared again, so a stream can be started once; a second start
  // gets kAudclntENotStopped.
  bool started = false;
  bool peeked = false;  // a packet is out between readPacket and releasePacket

  ~PulseCapture() override { close(); }

  // Takes the loop lock itself. The disconnect is needed besides the unref because the context
  // holds a reference of its own to a connected stream. Clearing the pointer makes a second call
  // harmless and turns broken() true.
  void close() {
    if (stream == nullptr) return;
    LoopLock lock(*connection);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
  }

  // Needs the loop lock. A corked stream is ready too, so one that has not been started does not
  // count as broken.
  bool broken() const {
    return stream == nullptr || pa_stream_get_state(stream) != PA_STREAM_READY;
  }
};

struct PulsePlayback : PlaybackStream {
  std::shared_ptr<Connection> connection;
  pa_stream* stream = nullptr;

  // Same order as PulseCapture::close. Frames still queued are not heard after the disconnect, so
  // drainPlayback has to come first when they matter.
  ~PulsePlayback() override {
    if (stream == nullptr) return;
    LoopLock lock(*connection);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }

  bool broken() const {
    return stream == nullptr || pa_stream_get_state(stream) != PA_STREAM_READY;
  }
};

// Stream callbacks wake every wait of the loop; each wait checks its own condition.
void wakeLoop(pa_stream*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

void wakeLoopForData(pa_stream*, size_t, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

// With the loop lock held: waits until stream leaves its creating state.
HResult connectedStream(const Connection& connection, pa_stream* stream, Deadline deadline) {
  const bool settled = waitFor(
      connection,
      [stream] {
        // A failed or terminated stream also ends the wait, so a refusal does not use up the
        // deadline.
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      },
      deadline);
  if (!settled) return kETimeout;
  if (pa_stream_get_state(stream) == PA_STREAM_READY) return kSOk;
  return requestFailure(connection);
}

// After a completed request, found still false means that the server described no such sink.
struct SinkQuery {
  pa_threaded_mainloop* loop;
  bool found = false;
  uint32_t rate = 0;  // the sink's own rate, Hz
};

// The end-of-list argument is not needed: on an error info is null and found stays false.
void onSinkInfo(pa_context*, const pa_sink_info* info, int, void* userdata) {
  SinkQuery* query = static_cast<SinkQuery*>(userdata);
  if (info != nullptr) {
    query->found = true;
    query->rate = info->sample_spec.rate;
  }
  pa_threaded_mainloop_signal(query->loop, 0);
}

// Methods that talk to the server hold the loop lock during the exchange. Calls from several
// threads therefore take turns, except that a wait lets go of the lock while it sleeps. Streams
// get their own share of connection_, which lets them outlive the session.
class PulseSession : public AudioSession {
 public:
  explicit PulseSession(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)) {}

  std::string namedCaptureEndpoint() const override {
    const char* name = std::getenv("PULSE_SOURCE");
    return name != nullptr ? name : "";
  }

  HResult listEndpoints(Deadline deadline, std::vector<Endpoint>& endpoints) override {
    std::vector<Source> sources;
    // The server's answer brings the default source's name and the list brings the sources; both
    // requests draw on the same deadline.
    ServerQuery server{connection_->loop, {}, false};
    {
      LoopLock lock(*connection_);
      const Outcome outcome = finishBy(
          *connection_, pa_context_get_server_info(connection_->context, onServerInfo, &server),
          deadline);
      if (outcome != Outcome::kDone || !server.answered) return failureOf(*connection_, outcome);
      const HResult hr = listSources(*connection_, deadline, sources);
      if (failed(hr)) return hr;
    }
    // Sources whose port is known to be unplugged are left out. Unknown availability stays in,
    // because many ports cannot detect a plug.
    sources.erase(
        std::remove_if(sources.begin(), sources.end(),
                       [](const Source& s) { return s.portAvailable == PA_PORT_AVAILABLE_NO; }),
        sources.end());
    std::sort(sources.begin(), sources.end(),
              [](const Source& a, const Source& b) { return a.index < b.index; });
    std::vector<Endpoint> list;
    for (const Source& source : sources) {
      Endpoint e;
      e.id = source.name;
      e.name = source.description;
      // The test for an empty name keeps a server without a default source from marking a nameless
      // source.
      e.isDefault = !server.defaultSource.empty() && source.name == server.defaultSource;
      e.hasJack = source.hasPorts;
      e.jackType = connectionTypeOf(source);
      list.push_back(std::move(e));
    }
    // Handed over at the very end, so a failed call leaves the caller's list as it was.
    endpoints = std::move(list);
    return kSOk;
  }

  HResult getMute(const std::string& id, Deadline deadline, bool& muted) override {
    Source source;
    const HResult hr = find(id, deadline, source);
    if (!failed(hr)) muted = source.muted;
    return hr;
  }

  HResult setMute(const std::string& id, bool muted, Deadline deadline) override {
    LoopLock lock(*connection_);
    Success result{connection_->loop};
    const Outcome outcome =
        finishBy(*connection_,
                 pa_context_set_source_mute_by_name(connection_->context, id.c_str(), muted ? 1 : 0,
                                                    onContextSuccess, &result),
                 deadline);
    // kDone with ok still 0 is a refusal by the server, whose reason failureOf takes from the
    // context.
    if (outcome != Outcome::kDone || result.ok == 0) return failureOf(*connection_, outcome);
    return kSOk;
  }

  HResult getLevel(const std::string& id, Deadline deadline, float& level) override {
    Source source;
    const HResult hr = find(id, deadline, source);
    if (failed(hr)) return hr;
    // The loudest channel sets the level: channels at 65536 and 32768 read as 1.0. A volume
    // amplified above PA_VOLUME_NORM is capped to 1.0 as well.
    const double scalar = static_cast<double>(pa_cvolume_max(&source.volume)) / PA_VOLUME_NORM;
    level = static_cast<float>(std::min(scalar, 1.0));
    return kSOk;
  }

  HResult setLevel(const std::string& id, float level, Deadline deadline) override {
    // Written as a negation so that NaN, which fails both comparisons, is refused too.
    if (!(level >= 0.0f && level <= 1.0f)) return kEInvalidArg;
    LoopLock lock(*connection_);
    // The volume read last in this session, so that putting a level back
    // goes out at once even to a server that stopped answering.
    Source source;
    // A getLevel, getMute or format query for the same id fills last_ through find, and setLevel
    // then needs no lookup.
    if (last_.name == id) {
      source = last_;
    } else {
      const HResult hr = findSource(*connection_, id, deadline, source);
      if (failed(hr)) return hr;
    }
    // PA_VOLUME_NORM is 65536, so a level of 0.5 becomes 32768.
    const auto target = static_cast<pa_volume_t>(std::lround(level * double{PA_VOLUME_NORM}));
    // Scaling moves the loudest channel to the target and the others in proportion: 65536 and
    // 32768 with a target of 32768 become 32768 and 16384. When every channel is at 0 there is no
    // proportion to keep, so they are all set to the target.
    pa_cvolume volume = source.volume;
    if (volume.channels == 0 || pa_cvolume_max(&volume) == PA_VOLUME_MUTED) {
      pa_cvolume_set(&volume, source.sampleFormat.channels, target);
    } else {
      pa_cvolume_scale(&volume, target);  // keeps the balance between channels
    }
    Success result{connection_->loop};
    const Outcome outcome =
        finishBy(*connection_,
                 pa_context_set_source_volume_by_name(connection_->context, id.c_str(), &volume,
                                                      onContextSuccess, &result),
                 deadline);
    if (outcome != Outcome::kDone || result.ok == 0) return failureOf(*connection_, outcome);
    // Stored after the server has agreed, so the next setLevel scales from the volume that was
    // really sent.
    source.volume = volume;
    last_ = source;
    return kSOk;
  }

  HResult otherClientActive(const std::string& id, Deadline deadline, bool& active) override {
    LoopLock lock(*connection_);
    Source source;
    const HResult hr = findSource(*connection_, id, deadline, source);
    if (failed(hr)) return hr;
    // Record streams refer to their source by index, hence the lookup by name above. Both requests
    // run under one lock and one deadline.
    OutputQuery query{connection_->loop, source.index, connection_->clientIndex, false, false};
    const Outcome outcome = finishBy(
        *connection_,
        pa_context_get_source_output_info_list(connection_->context, onSourceOutputInfo, &query),
        deadline);
    if (outcome != Outcome::kDone || query.failed) return failureOf(*connection_, outcome);
    active = query.active;
    return kSOk;
  }

  HResult getMixFormat(const std::string& id, Deadline deadline, WaveFormat& format) override {
    Source source;
    const HResult hr = find(id, deadline, source);
    if (!failed(hr)) format = formatOf(source.sampleFormat, source.map);
    return hr;
  }

  // A source is described by one sample format, which serves as mixer and device format alike.
  HResult getDeviceFormat(const std::string& id, Deadline deadline, WaveFormat& format) override {
    return getMixFormat(id, deadline, format);
  }

  // Decided from the format alone, without asking the server. Endpoint and mode make no
  // difference, and the closest format is left untouched, so kSFalse is not among the results.
  HResult isFormatSupported(const std::string&, ShareMode, const WaveFormat& format,
                            WaveFormat*) override {
    PulseSampleFormat sampleFormat;
    return pulseFormatOf(format, sampleFormat) ? kSOk : kAudclntEUnsupportedFormat;
  }

  HResult openCapture(const std::string& id, const CaptureSettings& settings, Deadline deadline,
                      std::unique_ptr<CaptureStream>& out) override {
    PulseSampleFormat sampleFormat;
    if (!pulseFormatOf(settings.format, sampleFormat)) return kAudclntEUnsupportedFormat;
    auto capture = std::make_unique<PulseCapture>();
    capture->connection = connection_;
    capture->blockAlign = settings.format.blockAlign;
    pa_buffer_attr attr;
    // The value -1 leaves a field to the server. For a recording the fragment size below is the
    // one that sets the packet length.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // Dividing by 10 turns 100 ns units into microseconds, with 1 ms as the shortest period. The
    // default of 100000 gives 10000 us, which for 48000 Hz 16-bit stereo is 480 frames or 1920
    // bytes.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(
        static_cast<pa_usec_t>(std::max<ReferenceTime>(settings.period, 10000) / 10),
        &sampleFormat));

    // Declared after capture, so an early return releases the lock before the stream's destructor
    // takes it again to close the stream.
    LoopLock lock(*connection_);
    Source source;
    HResult hr = findSource(*connection_, id, deadline, source);
    if (failed(hr)) return hr;
    const pa_channel_map map = streamMap(settings.format, source);
    capture->stream =
        pa_stream_new(connection_->context, "tonebeacon capture", &sampleFormat, &map);
    if (capture->stream == nullptr) return kAudclntEUnsupportedFormat;
    pa_stream_set_state_callback(capture->stream, wakeLoop, connection_->loop);
    pa_stream_set_read_callback(capture->stream, wakeLoopForData, connection_->loop);
    // Starting corked holds back the data until startCapture. The latency flag lets the server
    // adjust the device to the fragment size. Without the last flag the server could move the
    // recording to a different source unnoticed.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(capture->stream, id.c_str(), &attr, flags) < 0) {
      return requestFailure(*connection_);
    }
    hr = connectedStream(*connection_, capture->stream, deadline);
    if (failed(hr)) return hr;
    // What the source said before this stream asked for small fragments: a
    // monitor delivers in blocks of its sink's latency until that changes.
    capture->sourceLatency = static_cast<ReferenceTime>(source.latency) * 10;
    out = std::move(capture);
    return kSOk;
  }

  HResult startCapture(CaptureStream& handle, Deadline deadline) override {
    PulseCapture& s = static_cast<PulseCapture&>(handle);
    LoopLock lock(*connection_);
    // The broken test comes first, so a lost device is reported as such even on a stream that was
    // started before.
    if (s.broken()) return kAudclntEDeviceInvalidated;
    if (s.started) return kAudclntENotStopped;
    Success result{connection_->loop};
    const Outcome outcome =
        finishBy(*connection_, pa_stream_cork(s.stream, 0, onStreamSuccess, &result), deadline);
    // started stays false after a timeout, so the call can be repeated, even if the request still
    // reaches the server.
    if (outcome == Outcome::kTimedOut) return kETimeout;
    if (outcome != Outcome::kDone || result.ok == 0) {
      return s.broken() ? kAudclntEDeviceInvalidated : requestFailure(*connection_);
    }
    s.started = true;
    return kSOk;
  }

  HResult readPacket(CaptureStream& handle, Deadline wait, Packet& packet) override {
    PulseCapture& s = static_cast<PulseCapture&>(handle);
    LoopLock lock(*connection_);
    // Emptied before the first return, so a caller finds 0 frames and no data after a failure.
    packet = Packet{};
    // A packet has to be released before the next read, since peeked stands for a single
    // outstanding packet.
    if (s.peeked) return kAudclntEOutOfOrder;
    pa_stream* stream = s.stream;
    // A broken stream counts as ready, so that the wait ends at once and the line after it reports
    // the loss. The size -1 is libpulse's error value and must not pass for a large amount of
    // data.
    auto ready = [&s, stream] {
      if (s.broken()) return true;
      const size_t size = pa_stream_readable_size(stream);
      return size > 0 && size != static_cast<size_t>(-1);
    };
    if (!waitFor(*connection_, ready, wait)) return kAudclntSBufferEmpty;
    if (s.broken()) return kAudclntEDeviceInvalidated;
    const void* bytes = nullptr;
    size_t size = 0;
    // Peeking does not advance the stream. The data stays valid until pa_stream_drop in
    // releasePacket, which is what allows a packet to be read again.
    if (pa_stream_peek(stream, &bytes, &size) < 0) return kAudclntEDeviceInvalidated;
    // Null bytes with a size above 0 are a hole, while size 0 means there is nothing to read. In
    // that case peeked stays false and no release is due.
    if (size == 0) return kAudclntSBufferEmpty;
    s.peeked = true;
    // 1920 bytes at 4 bytes per frame are 480 frames. A hole is counted the same way, so the
    // recording's time line has no gap.
    packet.frames = static_cast<uint32_t>(size / s.blockAlign);
    packet.silent = bytes == nullptr;  // a hole in the stream
    packet.data = static_cast<const uint8_t*>(bytes);
    return kSOk;
  }

  HResult releasePacket(CaptureStream& handle, uint32_t frames) override {
    PulseCapture& s = static_cast<PulseCapture&>(handle);
    LoopLock lock(*connection_);
    // Releasing 0 frames with no packet out is accepted, which lets a caller release after an
    // empty read.
    if (!s.peeked) return frames == 0 ? kSOk : kAudclntEOutOfOrder;
    s.peeked = false;
    if (frames == 0) return kSOk;  // kept: the next read sees the same packet
    // The drop removes the whole fragment whatever the number in frames, so a packet cannot be
    // released in part. It also applies to a hole, which would otherwise be returned again by the
    // next read.
    if (s.broken() || pa_stream_drop(s.stream) < 0) return kAudclntEDeviceInvalidated;
    return kSOk;
  }

  HResult openPlayback(const std::string& sink, uint32_t rate, Deadline deadline,
                       std::unique_ptr<PlaybackStream>& out) override {
    PulseSampleFormat sampleFormat{PA_SAMPLE_S16LE, rate, 2};
    // Refuses a rate of 0 or one above libpulse's limit before anything is created.
    if (pa_sample_spec_valid(&sampleFormat) == 0) return kEInvalidArg;
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    auto playback = std::make_unique<PulsePlayback>();
    playback->connection = connection_;
    pa_buffer_attr attr;
    attr.maxlength = attr.prebuf = attr.fragsize = static_cast<uint32_t>(-1);
    // A small fragment: the sink (and a monitor recording it) works in
    // blocks of this latency instead of the server's default of 2 s.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(100000, &sampleFormat));
    attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(20000, &sampleFormat));

    LoopLock lock(*connection_);
    if (!connection_->contextGood()) return kAudclntEDeviceInvalidated;
    if (!sink.empty()) {
      // Some servers move a stream for a sink they do not have to the default one.
      SinkQuery query{connection_->loop, false};
      const Outcome outcome = finishBy(
          *connection_,
          pa_context_get_sink_info_by_name(connection_->context, sink.c_str(), onSinkInfo, &query),
          deadline);
      if (outcome == Outcome::kTimedOut) return kETimeout;
      // A lost connection also leaves found false, so the context is checked before the sink is
      // declared missing.
      if (!query.found) return connection_->contextGood() ? kENotFound : kAudclntEDeviceInvalidated;
    }
    playback->stream =
        pa_stream_new(connection_->context, "tonebeacon playback", &sampleFormat, &map);
    if (playback->stream == nullptr) return kEInvalidArg;
    pa_stream_set_state_callback(playback->stream, wakeLoop, connection_->loop);
    pa_stream_set_write_callback(playback->stream, wakeLoopForData, connection_->loop);
    // A stream on a named sink must stay there, while one on the default sink may be moved by the
    // server.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                      (sink.empty() ? 0 : PA_STREAM_DONT_MOVE));
    if (pa_stream_connect_playback(playback->stream, sink.empty() ? nullptr : sink.c_str(), &attr,
                                   flags, nullptr, nullptr) < 0) {
      return requestFailure(*connection_);
    }
    const HResult hr = connectedStream(*connection_, playback->stream, deadline);
    if (failed(hr)) {
      // requestFailure turns a missing object into kAudclntEDeviceInvalidated; for playback it is
      // reported as a sink that does not exist.
      return pa_context_errno(connection_->context) == PA_ERR_NOENTITY ? kENotFound : hr;
    }
    out = std::move(playback);
    return kSOk;
  }

  HResult getPlaybackRate(PlaybackStream& handle, Deadline deadline, uint32_t& rate) override {
    PulsePlayback& s = static_cast<PulsePlayback&>(handle);
    rate = 0;
    LoopLock lock(*connection_);
    if (s.broken()) return kAudclntEDeviceInvalidated;
    // The sink's index is taken from the stream at this moment, so a stream on the default sink
    // that has been moved reports the rate of its present device.
    SinkQuery query{connection_->loop, false};
    const Outcome outcome = finishBy(
        *connection_,
        pa_context_get_sink_info_by_index(connection_->context,
                                          pa_stream_get_device_index(s.stream), onSinkInfo, &query),
        deadline);
    if (outcome == Outcome::kTimedOut) return kETimeout;
    if (!query.found) return connection_->contextGood() ? kENotFound : kAudclntEDeviceInvalidated;
    rate = query.rate;
    return kSOk;
  }

  HResult writePlayback(PlaybackStream& handle, const int16_t* frames, uint32_t frameCount,
                        Deadline deadline) override {
    PulsePlayback& s = static_cast<PulsePlayback&>(handle);
    if (frames == nullptr && frameCount > 0) return kEPointer;
    constexpr size_t kFrameBytes = 4;
    const auto* next = reinterpret_cast<const uint8_t*>(frames);
    // Widened before multiplying: from 2^30 frames on, the byte count no longer fits 32 bits.
    size_t left = size_t{frameCount} * kFrameBytes;
    LoopLock lock(*connection_);
    pa_stream* stream = s.stream;
    while (left > 0) {
      // Waits for room for at least one whole frame. A broken stream ends the wait too, and the
      // line after it tells the two cases apart.
      auto room = [&s, stream] {
        if (s.broken()) return true;
        const size_t size = pa_stream_writable_size(stream);
        return size >= kFrameBytes && size != static_cast<size_t>(-1);
      };
      // Earlier rounds may have queued part of the frames by then, and the caller is not told how
      // many.
      if (!waitFor(*connection_, room, deadline)) return kETimeout;
      if (s.broken()) return kAudclntEDeviceInvalidated;
      // Rounded down to whole frames: room for 4098 bytes takes 4096, so left and right stay in
      // step.
      const size_t bytes =
          std::min(left, pa_stream_writable_size(stream) / kFrameBytes * kFrameBytes);
      // Without a free callback libpulse copies the data, so the caller's buffer is not needed
      // after the return.
      if (pa_stream_write(stream, next, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        return s.broken() ? kAudclntEDeviceInvalidated : requestFailure(*connection_);
      }
      next += bytes;
      left -= bytes;
    }
    return kSOk;
  }

  // The server confirms a drain once the queue has been played, so the deadline has to allow for
  // the sound still queued.
  HResult drainPlayback(PlaybackStream& handle, Deadline deadline) override {
    PulsePlayback& s = static_cast<PulsePlayback&>(handle);
    LoopLock lock(*connection_);
    if (s.broken()) return kAudclntEDeviceInvalidated;
    Success result{connection_->loop};
    const Outcome outcome =
        finishBy(*connection_, pa_stream_drain(s.stream, onStreamSuccess, &result), deadline);
    if (outcome == Outcome::kTimedOut) return kETimeout;
    if (outcome != Outcome::kDone || result.ok == 0) {
      return s.broken() ? kAudclntEDeviceInvalidated : requestFailure(*connection_);
    }
    return kSOk;
  }

 private:
  // Looks a source up under its own lock and remembers it in last_ for a later setLevel.
  // otherClientActive and openCapture already hold the lock, call findSource directly and leave
  // last_ alone.
  HResult find(const std::string& id, Deadline deadline, Source& source) {
    LoopLock lock(*connection_);
    const HResult hr = findSource(*connection_, id, deadline, source);
    if (!failed(hr)) last_ = source;
    return hr;
  }

  std::shared_ptr<Connection> connection_;
  Source last_;  // the source read last (guarded by the loop lock)
};

class PulseBackend : public AudioBackend {
 public:
  HResult connect(Deadline deadline, std::unique_ptr<AudioSession>& session) override {
    std::shared_ptr<Connection> connection;
    const HResult hr = openConnection(deadline, connection);
    if (failed(hr)) return hr;
    // Each call makes a connection with its own loop thread, so sessions do not wait for one
    // another's lock.
    session = std::make_unique<PulseSession>(std::move(connection));
    return kSOk;
  }
};

}  // namespace

// Decides in order of certainty: a digital port type, then names of digital links, then the analog
// port types, and last the word "analog" in the name. Without port types everything rests on the
// names, so "iec958-stereo-input" is digital and "analog-input-mic" analog.
uint32_t portConnectionType(uint32_t portType, const std::string& name,
                            const std::string& description) {
  // Port types as PulseAudio numbers them (stable since they were introduced).
  constexpr uint32_t kAux = 1, kLine = 4, kMic = 5, kHeadset = 6, kHandset = 7, kSpdif = 9,
                     kHdmi = 10, kAnalog = 22;
#if PA_CHECK_VERSION(14, 0, 0)
  static_assert(kSpdif == PA_DEVICE_PORT_TYPE_SPDIF && kHdmi == PA_DEVICE_PORT_TYPE_HDMI &&
                kMic == PA_DEVICE_PORT_TYPE_MIC && kAnalog == PA_DEVICE_PORT_TYPE_ANALOG);
#endif
  if (portType == kSpdif || portType == kHdmi) return kConnTypeOtherDigital;
  // A built-in "digital microphone" is an analog-style input, not a digital
  // jack: only the names of digital links count.
  const std::string text = lowercase(name + " " + description);
  // Tested before the analog types, so a line port whose description mentions S/PDIF counts as
  // digital.
  for (const char* word :
       {"iec958", "spdif", "s/pdif", "hdmi", "displayport", "optical", "toslink"}) {
    if (text.find(word) != std::string::npos) return kConnTypeOtherDigital;
  }
  if (portType == kAux || portType == kLine || portType == kMic || portType == kHeadset ||
      portType == kHandset || portType == kAnalog) {
    return kConnTypeOtherAnalog;
  }
  // The description is left out here: it is text for people, while the name is the port's
  // identifier.
  if (lowercase(name).find("analog") != std::string::npos) return kConnTypeOtherAnalog;
  return kConnTypeUnknown;
}

// Built on the first call, which C++ makes thread-safe, and shared by all callers. It has no data
// of its own; the state lives in the sessions.
AudioBackend& pulseBackend() {
  static PulseBackend backend;
  return backend;
}

}  // namespace tonebeacon::platform

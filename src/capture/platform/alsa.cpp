// The ALSA backend. See alsa.h for what each operation of the table means here.
#include "capture/platform/alsa.h"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// alsa/error.h declares this one outside its C linkage block (as of
// alsa-lib 1.2.8): declared again here as the C function it is.
namespace alsa_c {
// Two extern C declarations of one name mean the same function whatever their namespaces, so this
// one links to alsa-lib's own symbol. Calls are written with alsa_c:: to pick this declaration
// over the header's.
extern "C" snd_local_error_handler_t snd_lib_error_set_local(snd_local_error_handler_t func);
}  // namespace alsa_c

namespace tonebeacon::platform {

namespace {

constexpr unsigned kPreferredRate = 48000;

// A deadline equal to the present moment already counts as passed.
bool expired(Deadline deadline) {
  return Clock::now() >= deadline;
}

// Milliseconds until deadline for snd_pcm_wait, 0 when it has passed.
int millisecondsUntil(Deadline deadline) {
  // The cast drops the fraction: with 0.9 ms left the result is 0, so a poll returns at once and
  // the caller's own expired() check decides. The cap keeps the value inside poll's int; a wait
  // longer than that is just polled again by waitReady's loop.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Until the PCM can be read or written, or the deadline: 1, 0, or an
// error. snd_pcm_wait's own time-out bounds each poll, not the wait (a
// plugin whose descriptor wakes without data keeps it waiting), so the
// descriptors are polled here against the deadline.
int waitReady(snd_pcm_t* pcm, Deadline deadline) {
  const int count = snd_pcm_poll_descriptors_count(pcm);
  // A PCM without descriptors cannot be waited on. A count of 0 would otherwise go on as a
  // success, so it is turned into an error here.
  if (count <= 0) return count < 0 ? count : -EINVAL;
  std::vector<pollfd> fds(static_cast<size_t>(count));
  const int filled = snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(count));
  if (filled < 0) return filled;
  for (;;) {
    // The remaining time is worked out anew in each round, so a signal (EINTR) or a wake without
    // data never extends the wait past the deadline. Only the entries ALSA filled in are polled,
    // which may be fewer than it announced.
    const int ready = ::poll(fds.data(), static_cast<nfds_t>(filled), millisecondsUntil(deadline));
    if (ready < 0 && errno != EINTR) return -errno;
    if (ready > 0) {
      unsigned short revents = 0;
      // The raw poll result is not enough: a plugin may wait on a descriptor of another kind, such
      // as a timer, whose events differ from the PCM's. ALSA translates them into the PCM's own
      // readiness.
      const int err = snd_pcm_poll_descriptors_revents(pcm, fds.data(),
                                                       static_cast<unsigned>(filled), &revents);
      if (err < 0) return err;
      // POLLERR says that the stream stopped, not why. The read and write loops let -EPIPE through
      // and repeat their transfer, which then returns the actual error and recovers from it.
      if (revents & POLLERR) return -EPIPE;
      if (revents & (POLLIN | POLLOUT)) return 1;
    }
    if (expired(deadline)) return 0;
  }
}

// ALSA reports its own errors on standard error ("cannot find card '0'"
// on a host without one, at every recording). Each operation silences them
// for the calling thread alone, so that the host's own handler stays.
class QuietErrors {
 public:
  // The earlier handler is kept and put back, so these objects may nest, as when getDeviceFormat
  // calls getMixFormat. The setting belongs to the thread, so each object must end on the thread
  // that made it.
  QuietErrors() : previous_(alsa_c::snd_lib_error_set_local(&silent)) {}
  ~QuietErrors() { alsa_c::snd_lib_error_set_local(previous_); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  static void silent(const char*, int, const char*, int, const char*, va_list) {}
  snd_local_error_handler_t previous_;
};

// What an ALSA error means to the engine.
HResult resultOf(int error) {
  // Takes the negative codes alsa-lib returns: -EBUSY becomes kAudclntEDeviceInUse. -EPIPE has no
  // case and would become kEFail, which is why the stream loops deal with it before they come
  // here.
  switch (-error) {
    case ENOENT:
    case ENXIO: return kENotFound;
    case EBUSY: return kAudclntEDeviceInUse;
    case ENODEV:
    case EBADFD:
    case ESTRPIPE: return kAudclntEDeviceInvalidated;
    case EINVAL: return kAudclntEUnsupportedFormat;
    case ENOMEM: return kEOutOfMemory;
    default: return kEFail;
  }
}

// An ALSA object closed by release when it goes; not copied.
template <typename T, auto release>
struct Owned {
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  // Release runs only for a handle that was set, so an open that failed or never happened needs no
  // clean-up at the return. The member is public for the opening calls to write into; it must be
  // null at that moment, or the object it held would leak.
  ~Owned() {
    if (handle != nullptr) release(handle);
  }
  T* handle = nullptr;
};

using Pcm = Owned<snd_pcm_t, snd_pcm_close>;

// Heap storage for one hardware configuration space. The allocation can fail and leave params
// null, so users test it before the first call.
struct HwParams {
  HwParams() { snd_pcm_hw_params_malloc(&params); }
  ~HwParams() { snd_pcm_hw_params_free(params); }
  HwParams(const HwParams&) = delete;
  HwParams& operator=(const HwParams&) = delete;
  snd_pcm_hw_params_t* params = nullptr;
};

bool formatOf(const WaveFormat& format, snd_pcm_format_t& out) {
  // An extensible header carries its real sample type in subFormat, and that field is read only
  // when cbSize says the extra bytes are there.
  const bool extensible =
      format.formatTag == kFormatTagExtensible && format.cbSize >= kExtensibleExtraBytes;
  const bool isFloat = format.formatTag == kFormatTagIeeeFloat ||
                       (extensible && format.subFormat == kSubFormatIeeeFloat);
  if (isPcm16(format)) {
    out = SND_PCM_FORMAT_S16_LE;
    return true;
  }
  // The frame size has to agree with the channel count, since openCapture sizes its packet buffer
  // by blockAlign: stereo float needs 8 bytes a frame. A header with any other value is refused.
  if (isFloat && format.bitsPerSample == 32 && format.channels > 0 &&
      format.blockAlign == 4u * format.channels && format.samplesPerSec > 0) {
    out = SND_PCM_FORMAT_FLOAT_LE;
    return true;
  }
  return false;
}

// Sets the stream's format, channels and rate exactly (the PCM's own
// conversions allowed), interleaved; period in frames when given.
int configure(snd_pcm_t* pcm, snd_pcm_format_t format, unsigned channels, unsigned rate,
              snd_pcm_uframes_t period) {
  HwParams hw;
  if (hw.params == nullptr) return -ENOMEM;
  // The space starts with everything the PCM can do and each call narrows it. Once err is negative
  // the remaining steps are skipped, so the first failure is the one returned.
  int err = snd_pcm_hw_params_any(pcm, hw.params);
  if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, hw.params, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, hw.params, format);
  if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, hw.params, channels);
  // The last argument, 0, asks for exactly this rate: one the PCM cannot give fails here instead
  // of being rounded. The period and buffer below are only brought near what was asked.
  if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm, hw.params, rate, 0);
  if (err >= 0 && period > 0) {
    int dir = 0;
    err = snd_pcm_hw_params_set_period_size_near(pcm, hw.params, &period, &dir);
    // Room for eight periods, reckoned from the period just granted and not from the one asked:
    // 480 frames give a buffer of about 3840. This is how far the caller may fall behind before
    // the stream overruns.
    snd_pcm_uframes_t buffer = period * 8;
    if (err >= 0) err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw.params, &buffer);
  }
  // Up to here only the description in memory changed; this call installs it on the PCM.
  if (err >= 0) err = snd_pcm_hw_params(pcm, hw.params);
  return err;
}

// Non-blocking mode makes the open itself return when the device is busy, and makes later reads
// and writes return -EAGAIN. The loops that wait with waitReady rely on that to keep their
// deadlines.
int openPcm(const std::string& id, snd_pcm_stream_t direction, Pcm& pcm) {
  return snd_pcm_open(&pcm.handle, id.empty() ? "default" : id.c_str(), direction,
                      SND_PCM_NONBLOCK);
}

// The mixer of the card a PCM name points at ("hw:1,0", "plughw:CARD=x",
// "sysdefault:CARD=x"...), "default" otherwise.
std::string mixerNameFor(const std::string& id) {
  // CARD= is looked for first, whatever the prefix: "sysdefault:CARD=PCH,DEV=0" gives
  // "hw:CARD=PCH". Without it only hw and plughw are taken to have the card before the comma:
  // "plughw:1,0" gives "hw:1".
  const size_t card = id.find("CARD=");
  if (card != std::string::npos) {
    const size_t end = id.find_first_of(",", card);
    return "hw:" + id.substr(card, end == std::string::npos ? std::string::npos : end - card);
  }
  const size_t colon = id.find(':');
  if (colon != std::string::npos) {
    const std::string kind = id.substr(0, colon);
    if (kind == "hw" || kind == "plughw") {
      const std::string rest = id.substr(colon + 1);
      return "hw:" + rest.substr(0, rest.find(','));
    }
  }
  return "default";
}

// The capture element belongs to the mixer behind handle and is valid only while this object
// lives, so it must not be kept after an operation returns.
struct Mixer : Owned<snd_mixer_t, snd_mixer_close> {
  snd_mixer_elem_t* capture = nullptr;  // null: the card has no capture element
};

// The capture element of the PCM's card; no mixer at all counts as none.
void openMixer(const std::string& id, Mixer& mixer) {
  if (snd_mixer_open(&mixer.handle, 0) < 0) return;
  const std::string name = mixerNameFor(id);
  // The order is fixed: attach names the card, register sets up the simple-element layer, and load
  // then fills in the elements walked below. When one step fails capture stays null, and the
  // opened mixer is closed by its owner.
  if (snd_mixer_attach(mixer.handle, name.c_str()) < 0 ||
      snd_mixer_selem_register(mixer.handle, nullptr, nullptr) < 0 ||
      snd_mixer_load(mixer.handle) < 0) {
    return;
  }
  snd_mixer_elem_t* first = nullptr;
  for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer.handle); e != nullptr;
       e = snd_mixer_elem_next(e)) {
    if (!snd_mixer_selem_is_active(e)) continue;
    const bool captures =
        snd_mixer_selem_has_capture_volume(e) != 0 || snd_mixer_selem_has_capture_switch(e) != 0;
    if (!captures) continue;
    // An element named Capture wins wherever it stands: with Mic before Capture the walk passes
    // Mic and returns Capture. With only Mic and Line, the first, Mic, is used.
    if (std::strcmp(snd_mixer_selem_get_name(e), "Capture") == 0) {
      mixer.capture = e;
      return;
    }
    if (first == nullptr) first = e;
  }
  mixer.capture = first;
}

// One packet buffer serves every read, so the pointer readPacket hands out is good only until the
// packet is released and read over. holding is true between the two calls; kept is nonzero when
// the packet was given back unread.
struct AlsaCapture : CaptureStream {
  Pcm pcm;
  uint32_t blockAlign = 0;
  snd_pcm_uframes_t period = 0;
  std::vector<uint8_t> packet;
  bool started = false;
  bool holding = false;
  uint32_t held = 0;  // frames of packet given out by the last read
  uint32_t kept = 0;  // frames of packet given back to be read again
};

struct AlsaPlayback : PlaybackStream {
  Pcm pcm;
  bool started = false;
};

// Mixer operations open and close their mixer within the call. What lasts between calls is probe_,
// the capture PCM that the format questions open and openCapture takes over. Nothing locks it, so
// calls on one session must not overlap.
class AlsaSession : public AudioSession {
 public:
  HResult listEndpoints(Deadline deadline, std::vector<Endpoint>& endpoints) override {
    QuietErrors quiet;
    if (expired(deadline)) return kETimeout;
    void** hints = nullptr;
    const int err = snd_device_name_hint(-1, "pcm", &hints);
    if (err < 0) return resultOf(err);
    std::vector<Endpoint> list;
    for (void** h = hints; *h != nullptr; ++h) {
      char* name = snd_device_name_get_hint(*h, "NAME");
      char* description = snd_device_name_get_hint(*h, "DESC");
      char* direction = snd_device_name_get_hint(*h, "IOID");  // null: both ways
      // A missing IOID means that the PCM works both ways, so it is listed too. The PCM named null
      // is left out, as it has no real input behind it.
      const bool captures = direction == nullptr || std::strcmp(direction, "Input") == 0;
      if (name != nullptr && captures && std::strcmp(name, "null") != 0) {
        Endpoint e;
        e.id = name;
        e.name = description != nullptr ? description : name;
        // ALSA descriptions may run over several lines; the name shown for an endpoint is kept to
        // one.
        std::replace(e.name.begin(), e.name.end(), '\n', ' ');
        list.push_back(std::move(e));
      }
      // The hint strings are allocated with malloc for the caller, so they are freed in each
      // round, including rounds that list nothing. Any of them may be null, which free accepts.
      std::free(name);
      std::free(description);
      std::free(direction);
    }
    snd_device_name_free_hint(hints);
    auto chosen =
        std::find_if(list.begin(), list.end(), [](const Endpoint& e) { return e.id == "default"; });
    // With no PCM called default the first one is marked, and an empty list marks none. This is
    // done before the move, while the iterator still points into list.
    if (chosen == list.end() && !list.empty()) chosen = list.begin();
    if (chosen != list.end()) chosen->isDefault = true;
    endpoints = std::move(list);
    return kSOk;
  }

  HResult getMute(const std::string& id, Deadline deadline, bool& muted) override {
    QuietErrors quiet;
    if (expired(deadline)) return kETimeout;
    Mixer mixer;
    openMixer(id, mixer);
    if (mixer.capture == nullptr || !snd_mixer_selem_has_capture_switch(mixer.capture)) {
      muted = false;
      return kSOk;
    }
    int on = 1;
    const int err =
        snd_mixer_selem_get_capture_switch(mixer.capture, SND_MIXER_SCHN_FRONT_LEFT, &on);
    if (err < 0) return resultOf(err);
    // The switch says whether capture is on, the opposite of muted. Only the front left channel is
    // asked, whereas setMute switches all channels.
    muted = on == 0;
    return kSOk;
  }

  HResult setMute(const std::string& id, bool muted, Deadline deadline) override {
    QuietErrors quiet;
    if (expired(deadline)) return kETimeout;
    Mixer mixer;
    openMixer(id, mixer);
    if (mixer.capture == nullptr || !snd_mixer_selem_has_capture_switch(mixer.capture)) {
      return muted ? kENotFound : kSOk;
    }
    const int err = snd_mixer_selem_set_capture_switch_all(mixer.capture, muted ? 0 : 1);
    return err < 0 ? resultOf(err) : kSOk;
  }

  HResult getLevel(const std::string& id, Deadline deadline, float& level) override {
    QuietErrors quiet;
    if (expired(deadline)) return kETimeout;
    Mixer mixer;
    openMixer(id, mixer);
    long low = 0, high = 0, value = 0;
    // Without a usable range there is no level. Refusing high <= low also keeps the division below
    // from dividing by zero.
    if (mixer.capture == nullptr || !snd_mixer_selem_has_capture_volume(mixer.capture) ||
        snd_mixer_selem_get_capture_volume_range(mixer.capture, &low, &high) < 0 || high <= low) {
      return kENotFound;
    }
    const int err =
        snd_mixer_selem_get_capture_volume(mixer.capture, SND_MIXER_SCHN_FRONT_LEFT, &value);
    if (err < 0) return resultOf(err);
    level = static_cast<float>(value - low) / static_cast<float>(high - low);
    return kSOk;
  }

  HResult setLevel(const std::string& id, float level, Deadline deadline) override {
    QuietErrors quiet;
    if (expired(deadline)) return kETimeout;
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well.
    if (!(level >= 0.0f && level <= 1.0f)) return kEInvalidArg;
    Mixer mixer;
    openMixer(id, mixer);
    long low = 0, high = 0;
    if (mixer.capture == nullptr || !snd_mixer_selem_has_capture_volume(mixer.capture) ||
        snd_mixer_selem_get_capture_volume_range(mixer.capture, &low, &high) < 0 || high <= low) {
      return kENotFound;
    }
    // Rounded to the nearest mixer step, so a level read back can differ a little: 0.5 on a range
    // of 0 to 63 sets 32, which getLevel reports as about 0.508.
    const long value =
        low + std::lround(static_cast<double>(level) * static_cast<double>(high - low));
    const int err = snd_mixer_selem_set_capture_volume_all(mixer.capture, value);
    return err < 0 ? resultOf(err) : kSOk;
  }

  HResult otherClientActive(const std::string&, Deadline deadline, bool& active) override {
    QuietErrors quiet;
    if (expired(deadline)) return kETimeout;
    active = false;
    return kSOk;
  }

  HResult getMixFormat(const std::string& id, Deadline deadline, WaveFormat& format) override {
    QuietErrors quiet;
    if (expired(deadline)) return kETimeout;
    snd_pcm_t* pcm = nullptr;
    // The PCM is borrowed from probe_ and must not be closed here. The steps below only narrow
    // hw.params and never install it, so the PCM stays unconfigured for openCapture.
    int err = probe(id, pcm);
    if (err < 0) return resultOf(err);
    HwParams hw;
    if (hw.params == nullptr) return kEOutOfMemory;
    err = snd_pcm_hw_params_any(pcm, hw.params);
    if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, hw.params, SND_PCM_FORMAT_S16_LE);
    unsigned channels = 0;
    if (err >= 0) err = snd_pcm_hw_params_get_channels_max(hw.params, &channels);
    // Asks for stereo where the PCM has two channels or more, and for mono where it has one: a
    // maximum of 8 becomes 2.
    channels = std::clamp(channels, 1u, 2u);
    if (err >= 0) err = snd_pcm_hw_params_set_channels_near(pcm, hw.params, &channels);
    unsigned rate = kPreferredRate;
    if (err >= 0) err = snd_pcm_hw_params_set_rate_near(pcm, hw.params, &rate, nullptr);
    if (err < 0) return resultOf(err);
    format = pcm16Format(rate, static_cast<uint16_t>(channels));
    return kSOk;
  }

  HResult getDeviceFormat(const std::string& id, Deadline deadline, WaveFormat& format) override {
    QuietErrors quiet;
    return getMixFormat(id, deadline, format);
  }

  HResult isFormatSupported(const std::string& id, ShareMode, const WaveFormat& format,
                            WaveFormat*) override {
    QuietErrors quiet;
    snd_pcm_format_t sampleFormat;
    if (!formatOf(format, sampleFormat)) return kAudclntEUnsupportedFormat;
    snd_pcm_t* pcm = nullptr;
    int err = probe(id, pcm);
    if (err < 0) return resultOf(err);
    HwParams hw;
    if (hw.params == nullptr) return kEOutOfMemory;
    err = snd_pcm_hw_params_any(pcm, hw.params);
    // The test calls leave hw.params as it is and install nothing, so the probed PCM can still be
    // configured afterwards. Any refusal gives the same answer, an unsupported format.
    if (err >= 0) err = snd_pcm_hw_params_test_format(pcm, hw.params, sampleFormat);
    if (err >= 0) err = snd_pcm_hw_params_test_channels(pcm, hw.params, format.channels);
    if (err >= 0) err = snd_pcm_hw_params_test_rate(pcm, hw.params, format.samplesPerSec, 0);
    return err < 0 ? kAudclntEUnsupportedFormat : kSOk;
  }

  HResult openCapture(const std::string& id, const CaptureSettings& settings, Deadline deadline,
                      std::unique_ptr<CaptureStream>& out) override {
    QuietErrors quiet;
    snd_pcm_format_t sampleFormat;
    if (!formatOf(settings.format, sampleFormat)) return kAudclntEUnsupportedFormat;
    if (expired(deadline)) return kETimeout;
    auto stream = std::make_unique<AlsaCapture>();
    int err = 0;
    // Swapping moves ownership: the stream gets the handle and probe_ gets the null, so the PCM is
    // closed once. Opening it a second time while probe_ held it could fail as busy on a hardware
    // PCM. If a later step fails, the PCM closes with the stream.
    if (probeId_ == id && probe_.handle != nullptr) {
      std::swap(stream->pcm.handle, probe_.handle);  // the PCM the format was read from
      probeId_.clear();
    } else {
      err = openPcm(id, SND_PCM_STREAM_CAPTURE, stream->pcm);
    }
    if (err < 0) return resultOf(err);
    // The period counts units of 100 ns, with 1 ms as the least. 100000 (10 ms) at 48000 Hz gives
    // 100000 * 48000 / 10000000 = 480 frames.
    const ReferenceTime period = std::max<ReferenceTime>(settings.period, 10000);
    stream->period = static_cast<snd_pcm_uframes_t>(
        std::max<int64_t>(1, period * settings.format.samplesPerSec / 10000000));
    err = configure(stream->pcm.handle, sampleFormat, settings.format.channels,
                    settings.format.samplesPerSec, stream->period);
    if (err < 0) return err == -EINVAL ? kAudclntEUnsupportedFormat : resultOf(err);
    snd_pcm_uframes_t buffer = 0;
    // The period granted may differ from the one asked. It is read back before the buffer is
    // sized, because readPacket asks for s.period frames at a time and the buffer must hold them
    // all.
    snd_pcm_get_params(stream->pcm.handle, &buffer, &stream->period);
    stream->blockAlign = settings.format.blockAlign;
    stream->packet.resize(size_t{stream->period} * stream->blockAlign);
    err = snd_pcm_prepare(stream->pcm.handle);
    if (err < 0) return resultOf(err);
    out = std::move(stream);
    return kSOk;
  }

  HResult startCapture(CaptureStream& handle, Deadline deadline) override {
    QuietErrors quiet;
    auto& s = static_cast<AlsaCapture&>(handle);
    if (s.started) return kAudclntENotStopped;
    if (expired(deadline)) return kETimeout;
    const int err = snd_pcm_start(s.pcm.handle);
    if (err < 0) return resultOf(err);
    s.started = true;
    return kSOk;
  }

  HResult readPacket(CaptureStream& handle, Deadline wait, Packet& packet) override {
    QuietErrors quiet;
    auto& s = static_cast<AlsaCapture&>(handle);
    packet = Packet{};
    // A packet must be released before the next read, which would write over the data the caller
    // still has.
    if (s.holding) return kAudclntEOutOfOrder;
    // A packet given back is handed out again from the buffer without touching the PCM, and
    // regardless of the deadline.
    if (s.kept > 0) {
      s.holding = true;
      s.held = s.kept;
      packet.frames = s.kept;
      packet.data = s.packet.data();
      s.kept = 0;
      return kSOk;
    }
    for (;;) {
      // The read comes before the deadline check, so a wait that has already passed still fetches
      // frames that are there. n may be less than a period; packet.frames tells how many are
      // valid.
      const snd_pcm_sframes_t n = snd_pcm_readi(s.pcm.handle, s.packet.data(), s.period);
      if (n > 0) {
        s.holding = true;
        s.held = static_cast<uint32_t>(n);
        packet.frames = static_cast<uint32_t>(n);
        packet.data = s.packet.data();
        return kSOk;
      }
      if (n == -EPIPE || n == -ESTRPIPE) {
        // An overrun (the host fell behind) or a suspend: the frames lost
        // are lost, the stream goes on.
        if (snd_pcm_recover(s.pcm.handle, static_cast<int>(n), 1) < 0 ||
            snd_pcm_start(s.pcm.handle) < 0) {
          return kAudclntEDeviceInvalidated;
        }
        // Recovery from an overrun leaves the PCM prepared but not running, hence the start above;
        // then the read is tried again.
        continue;
      }
      if (n != -EAGAIN && n != 0) return resultOf(static_cast<int>(n));
      if (expired(wait)) return kAudclntSBufferEmpty;
      const int ready = waitReady(s.pcm.handle, wait);
      if (ready == 0) return kAudclntSBufferEmpty;
      // An overrun or suspend noticed while waiting is not returned: the next read reports it
      // again and takes the recovery path above.
      if (ready < 0 && ready != -EPIPE && ready != -ESTRPIPE) return resultOf(ready);
    }
  }

  HResult releasePacket(CaptureStream& handle, uint32_t frames) override {
    QuietErrors quiet;
    auto& s = static_cast<AlsaCapture&>(handle);
    if (!s.holding) return frames == 0 ? kSOk : kAudclntEOutOfOrder;
    s.holding = false;
    // Releasing 480 held frames with 0 sets kept to 480, and the next read returns them unchanged.
    // Any other count uses up the whole packet; it is not compared with held.
    if (frames == 0) s.kept = s.held;  // the next read gives the same packet
    return kSOk;
  }

  HResult openPlayback(const std::string& sink, uint32_t rate, Deadline deadline,
                       std::unique_ptr<PlaybackStream>& out) override {
    QuietErrors quiet;
    if (rate == 0) return kEInvalidArg;
    if (expired(deadline)) return kETimeout;
    auto stream = std::make_unique<AlsaPlayback>();
    int err = openPcm(sink, SND_PCM_STREAM_PLAYBACK, stream->pcm);
    if (err < 0) return err == -ENOENT ? kENotFound : resultOf(err);
    // A fiftieth of a second per period: 48000 Hz gives 960 frames, and configure then asks for a
    // buffer near 7680. The minimum of 1 matters for rates below 50, as a period of 0 would make
    // configure skip the sizes.
    const auto period = static_cast<snd_pcm_uframes_t>(std::max<uint32_t>(rate / 50, 1));
    err = configure(stream->pcm.handle, SND_PCM_FORMAT_S16_LE, 2, rate, period);
    if (err < 0) return err == -EINVAL ? kEInvalidArg : resultOf(err);
    out = std::move(stream);
    return kSOk;
  }

  HResult writePlayback(PlaybackStream& handle, const int16_t* frames, uint32_t frameCount,
                        Deadline deadline) override {
    QuietErrors quiet;
    auto& s = static_cast<AlsaPlayback&>(handle);
    if (frames == nullptr && frameCount > 0) return kEPointer;
    while (frameCount > 0) {
      const snd_pcm_sframes_t n = snd_pcm_writei(s.pcm.handle, frames, frameCount);
      if (n > 0) {
        // n counts frames and the pointer counts samples; the stream is always stereo, so each
        // frame is two samples.
        frames += 2 * n;
        frameCount -= static_cast<uint32_t>(n);
        continue;
      }
      if (n == -EPIPE || n == -ESTRPIPE) {  // an underrun: play on
        if (snd_pcm_recover(s.pcm.handle, static_cast<int>(n), 1) < 0) {
          return kAudclntEDeviceInvalidated;
        }
        continue;
      }
      if (n != -EAGAIN && n != 0) return resultOf(static_cast<int>(n));
      if (expired(deadline)) return kETimeout;
      // Waits in slices of at most 100 ms and then tries the write again, whether or not the PCM
      // reported ready. On a time-out the frames already accepted stay queued.
      const int ready = waitReady(
          s.pcm.handle, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
      if (ready < 0 && ready != -EPIPE && ready != -ESTRPIPE) return resultOf(ready);
    }
    return kSOk;
  }

  HResult drainPlayback(PlaybackStream& handle, Deadline deadline) override {
    QuietErrors quiet;
    auto& s = static_cast<AlsaPlayback&>(handle);
    // Non-blocking: the queue is watched until it is empty or the time is
    // up. Fewer frames than the start threshold are started here.
    for (;;) {
      snd_pcm_sframes_t delay = 0;
      // An error here ends the drain as a success: a queue that has played out stops in an
      // underrun, which ALSA reports as an error.
      if (snd_pcm_delay(s.pcm.handle, &delay) < 0 || delay <= 0) return kSOk;
      // A short sound may never have reached the start threshold. Without this start its delay
      // would stay above zero until the deadline.
      if (snd_pcm_state(s.pcm.handle) == SND_PCM_STATE_PREPARED) {
        const int err = snd_pcm_start(s.pcm.handle);
        if (err < 0) return resultOf(err);
      }
      if (expired(deadline)) return kETimeout;
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::min(millisecondsUntil(deadline), 10)));
    }
  }

 private:
  // The capture PCM of id, opened once for the questions about its format
  // and handed to the stream then opened on it: opening some PCMs (a
  // server's) takes a good part of a second each time.
  int probe(const std::string& id, snd_pcm_t*& pcm) {
    // The handle is tested as well because the empty id equals a cleared probeId_. The old PCM is
    // closed before the new one opens, since both names may lead to the same device; a failed open
    // leaves the probe empty.
    if (probeId_ != id || probe_.handle == nullptr) {
      if (probe_.handle != nullptr) snd_pcm_close(probe_.handle);
      probe_.handle = nullptr;
      probeId_.clear();
      const int err = openPcm(id, SND_PCM_STREAM_CAPTURE, probe_);
      if (err < 0) return err;
      probeId_ = id;
    }
    pcm = probe_.handle;
    return 0;
  }

  Pcm probe_;
  std::string probeId_;
};

class AlsaBackend : public AudioBackend {
 public:
  HResult connect(Deadline deadline, std::unique_ptr<AudioSession>& session) override {
    QuietErrors quiet;
    if (expired(deadline)) return kETimeout;
    // Opens no device, so it succeeds even on a host without a sound card; errors appear in the
    // session's operations.
    session = std::make_unique<AlsaSession>();
    return kSOk;
  }
};

}  // namespace

AudioBackend& alsaBackend() {
  // Built on the first call and shared by all callers; it has no state of its own, as each connect
  // makes a separate session.
  static AlsaBackend backend;
  return backend;
}

}  // namespace tonebeacon::platform

// The WASAPI backend (Windows Core Audio). See wasapi.h for what each
// operation of the table means here.
#include "capture/platform/wasapi.h"

// clang-format off: initguid.h first, so that this unit defines the GUIDs it uses.
#include <audioclient.h>
#include <audiopolicy.h>
#include <avrt.h>
#include <devicetopology.h>
#include <endpointvolume.h>
#include <initguid.h>
#include <mmdeviceapi.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <string>

#include "capture/platform/os.h"

namespace tonebeacon::platform {

namespace {

// The endpoint properties read, as the property system numbers them.
const PROPERTYKEY kFriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
// Read by getDeviceFormat, which accepts the value only as a blob large enough to hold a
// WAVEFORMATEX.
const PROPERTYKEY kDeviceFormat = {
    {0xf19f064d, 0x082c, 0x4e27, {0xbc, 0x73, 0x68, 0x82, 0xa1, 0xbb, 0x8e, 0x4c}}, 0};

// One COM reference, released when it goes.
template <typename T>
class Com {
 public:
  Com() = default;
  // Copying is forbidden because two holders of one pointer would both call Release on a single
  // reference.
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() { reset(); }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  // For calls that hand back a new reference. What was held is released first, so reusing the
  // holder does not leak, and the pointer is null if the call writes nothing.
  T** out() {
    reset();
    return &p_;
  }
  void** outVoid() { return reinterpret_cast<void**>(out()); }
  T* operator->() const { return p_; }
  // Lends the pointer without adding a reference, so it must not outlive this holder.
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Every thread that calls into the backend joins the multithreaded
// apartment once, and leaves it when the thread ends. A thread the host
// already put into a single-threaded apartment stays there
// (RPC_E_CHANGED_MODE): the audio objects work from either.
struct ApartmentMembership {
  // SUCCEEDED also covers S_FALSE, the answer when the thread was already in this apartment. That
  // call counts too and must be balanced by CoUninitialize, while RPC_E_CHANGED_MODE is a failure
  // and must not be.
  ApartmentMembership() : joined(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
  ~ApartmentMembership() {
    if (joined) ::CoUninitialize();
  }
  bool joined;
};

void joinApartment() {
  // Constructed on a thread's first pass and destroyed when that thread ends, so later calls on
  // the same thread cost almost nothing.
  thread_local ApartmentMembership membership;
  (void)membership;
}

bool expired(Deadline deadline) {
  return Clock::now() >= deadline;
}

// Milliseconds until deadline for a kernel wait, 0 when it has passed.
DWORD millisecondsUntil(Deadline deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The cap keeps a far deadline from being truncated by the cast or becoming INFINITE
  // (0xFFFFFFFF). Fractions are dropped: 250.9 ms left gives 250, and 0.9 ms gives 0, which makes
  // the wait a mere poll.
  return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0x7FFFFFFE));
}

std::string utf8(const wchar_t* text) {
  if (text == nullptr) return {};
  // With length -1 the returned size includes the terminator: "abc" gives 4, so 4 bytes are
  // allocated and the string is cut back to 3. A size of 0 is a failed conversion and 1 is empty
  // text; both return an empty string.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<size_t>(size - 1));
  return out;
}

// The inverse of utf8, with the same handling of the terminator and of failed conversions. An id
// from listEndpoints passes through here on its way back to the enumerator.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 1) return {};
  std::wstring out(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
  out.resize(static_cast<size_t>(size - 1));
  return out;
}

WaveFormat formatOf(const WAVEFORMATEX& w) {
  WaveFormat f;
  f.formatTag = w.wFormatTag;
  f.channels = w.nChannels;
  f.samplesPerSec = w.nSamplesPerSec;
  f.avgBytesPerSec = w.nAvgBytesPerSec;
  f.blockAlign = w.nBlockAlign;
  f.bitsPerSample = w.wBitsPerSample;
  // The tag alone is not enough: cbSize must also announce the extra bytes, because the cast reads
  // past the end of a plain WAVEFORMATEX.
  if (w.wFormatTag == WAVE_FORMAT_EXTENSIBLE && w.cbSize >= kExtensibleExtraBytes) {
    const auto& x = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(w);
    f.cbSize = kExtensibleExtraBytes;
    f.validBitsPerSample = x.Samples.wValidBitsPerSample;
    f.channelMask = x.dwChannelMask;
    f.subFormat.data1 = x.SubFormat.Data1;
    f.subFormat.data2 = x.SubFormat.Data2;
    f.subFormat.data3 = x.SubFormat.Data3;
    std::memcpy(f.subFormat.data4, x.SubFormat.Data4, sizeof f.subFormat.data4);
  }
  return f;
}

// Returns the larger structure for plain formats too, so callers can pass &native.Format in either
// case. Value initialization leaves cbSize at 0 unless the extensible branch fills the tail.
WAVEFORMATEXTENSIBLE nativeOf(const WaveFormat& f) {
  WAVEFORMATEXTENSIBLE x{};
  x.Format.wFormatTag = f.formatTag;
  x.Format.nChannels = f.channels;
  x.Format.nSamplesPerSec = f.samplesPerSec;
  x.Format.nAvgBytesPerSec = f.avgBytesPerSec;
  x.Format.nBlockAlign = f.blockAlign;
  x.Format.wBitsPerSample = f.bitsPerSample;
  if (f.formatTag == kFormatTagExtensible && f.cbSize >= kExtensibleExtraBytes) {
    x.Format.cbSize = kExtensibleExtraBytes;
    x.Samples.wValidBitsPerSample = f.validBitsPerSample;
    x.dwChannelMask = f.channelMask;
    x.SubFormat.Data1 = f.subFormat.data1;
    x.SubFormat.Data2 = f.subFormat.data2;
    x.SubFormat.Data3 = f.subFormat.data3;
    std::memcpy(x.SubFormat.Data4, f.subFormat.data4, sizeof x.SubFormat.Data4);
  }
  return x;
}

struct WasapiCapture : CaptureStream {
  ~WasapiCapture() override {
    // Order matters: stop the stream, drop the service interface, then the client, and close the
    // event last. The Com members' own destructors run after this body, so without the explicit
    // resets the handle would be closed while the client that signals it still existed.
    if (started) client->Stop();
    capture.reset();
    client.reset();
    if (event != nullptr) ::CloseHandle(event);
  }
  Com<IAudioClient> client;
  Com<IAudioCaptureClient> capture;
  HANDLE event = nullptr;
  // Set once Start has succeeded; the destructor calls Stop on that condition, so a half-opened
  // stream with no client is destroyed without touching it.
  bool started = false;
  bool holding = false;  // a packet is out between GetBuffer and ReleaseBuffer
  // Frame count of the packet that is out. ReleaseBuffer accepts this exact count or 0, so
  // releasePacket passes it instead of the caller's number.
  uint32_t held = 0;
};

struct WasapiPlayback : PlaybackStream {
  // Same teardown order as WasapiCapture. Stopping here discards what is still queued, so a caller
  // who wants the tail heard calls drainPlayback first.
  ~WasapiPlayback() override {
    if (started) client->Stop();
    render.reset();
    client.reset();
    if (event != nullptr) ::CloseHandle(event);
  }
  Com<IAudioClient> client;
  Com<IAudioRenderClient> render;
  HANDLE event = nullptr;
  // Capacity the engine actually granted, which may differ from the duration requested;
  // writePlayback subtracts the padding from it to find the free room.
  UINT32 bufferFrames = 0;
  bool started = false;
};

class WasapiSession : public AudioSession {
 public:
  // Takes over the caller's reference without adding one; the destructor gives it back.
  explicit WasapiSession(IMMDeviceEnumerator* enumerator) : enumerator_(enumerator) {}
  ~WasapiSession() override { enumerator_->Release(); }

  HResult listEndpoints(Deadline deadline, std::vector<Endpoint>& endpoints) override {
    joinApartment();
    if (expired(deadline)) return kETimeout;
    Com<IMMDeviceCollection> collection;
    HRESULT hr = enumerator_->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.out());
    if (FAILED(hr)) return hr;
    std::string defaultId;
    {
      Com<IMMDevice> device;
      // Failure here is not an error: with no default device the id stays empty and no endpoint is
      // marked as default.
      if (SUCCEEDED(enumerator_->GetDefaultAudioEndpoint(eCapture, eConsole, device.out()))) {
        defaultId = idOf(device.get());
      }
    }
    UINT count = 0;
    hr = collection->GetCount(&count);
    if (FAILED(hr)) return hr;
    // Built aside and moved out at the end, so the caller's vector is unchanged when the
    // enumeration fails halfway.
    std::vector<Endpoint> list;
    for (UINT i = 0; i < count; ++i) {
      Com<IMMDevice> device;
      hr = collection->Item(i, device.out());
      if (FAILED(hr)) return hr;
      Endpoint e;
      e.id = idOf(device.get());
      e.name = nameOf(device.get());
      // The empty check matters because idOf returns an empty string on failure; without it, a
      // device whose id could not be read would match a missing default.
      e.isDefault = !defaultId.empty() && e.id == defaultId;
      e.hasJack = jackOf(device.get(), e.jackType);
      list.push_back(std::move(e));
    }
    endpoints = std::move(list);
    return kSOk;
  }

  HResult getMute(const std::string& id, Deadline deadline, bool& muted) override {
    Com<IAudioEndpointVolume> volume;
    HRESULT hr = activate(id, deadline, __uuidof(IAudioEndpointVolume), volume.outVoid());
    BOOL value = FALSE;
    if (SUCCEEDED(hr)) hr = volume->GetMute(&value);
    // Written on success alone, so the caller's value survives a failure. The steps are chained
    // through hr: once one fails, the later ones are skipped and its code is returned.
    if (SUCCEEDED(hr)) muted = value != FALSE;
    return hr;
  }

  HResult setMute(const std::string& id, bool muted, Deadline deadline) override {
    Com<IAudioEndpointVolume> volume;
    HRESULT hr = activate(id, deadline, __uuidof(IAudioEndpointVolume), volume.outVoid());
    if (SUCCEEDED(hr)) hr = volume->SetMute(muted ? TRUE : FALSE, nullptr);
    // Success codes other than S_OK, such as S_FALSE for a mute state that was already set, are
    // folded into kSOk.
    return failed(hr) ? hr : kSOk;
  }

  HResult getLevel(const std::string& id, Deadline deadline, float& level) override {
    Com<IAudioEndpointVolume> volume;
    HRESULT hr = activate(id, deadline, __uuidof(IAudioEndpointVolume), volume.outVoid());
    float value = 0.0f;
    if (SUCCEEDED(hr)) hr = volume->GetMasterVolumeLevelScalar(&value);
    if (SUCCEEDED(hr)) level = value;
    return hr;
  }

  HResult setLevel(const std::string& id, float level, Deadline deadline) override {
    Com<IAudioEndpointVolume> volume;
    HRESULT hr = activate(id, deadline, __uuidof(IAudioEndpointVolume), volume.outVoid());
    // The scalar runs from 0.0 to 1.0, as in getLevel, so a level read there can be handed back
    // here to restore it.
    if (SUCCEEDED(hr)) hr = volume->SetMasterVolumeLevelScalar(level, nullptr);
    return failed(hr) ? hr : kSOk;
  }

  // Reports whether some session on the endpoint is active. No process ids are compared, so a
  // running stream of this process counts as well; ask before starting one.
  HResult otherClientActive(const std::string& id, Deadline deadline, bool& active) override {
    Com<IAudioSessionManager2> manager;
    HRESULT hr = activate(id, deadline, __uuidof(IAudioSessionManager2), manager.outVoid());
    Com<IAudioSessionEnumerator> sessions;
    if (SUCCEEDED(hr)) hr = manager->GetSessionEnumerator(sessions.out());
    if (hr == E_NOTIMPL) {  // a system that cannot list sessions (Wine) knows of no other
      active = false;
      return kSOk;
    }
    int count = 0;
    if (SUCCEEDED(hr)) hr = sessions->GetCount(&count);
    if (FAILED(hr)) return hr;
    bool any = false;
    // Stops at the first active session. One that cannot be fetched or queried, perhaps because it
    // has just ended, is skipped rather than failing the whole question.
    for (int i = 0; i < count && !any; ++i) {
      Com<IAudioSessionControl> control;
      AudioSessionState state = AudioSessionStateInactive;
      if (SUCCEEDED(sessions->GetSession(i, control.out())) &&
          SUCCEEDED(control->GetState(&state))) {
        any = state == AudioSessionStateActive;
      }
    }
    active = any;
    return kSOk;
  }

  HResult getMixFormat(const std::string& id, Deadline deadline, WaveFormat& format) override {
    Com<IAudioClient> client;
    HRESULT hr = activate(id, deadline, __uuidof(IAudioClient), client.outVoid());
    WAVEFORMATEX* mix = nullptr;
    if (SUCCEEDED(hr)) hr = client->GetMixFormat(&mix);
    if (FAILED(hr)) return hr;
    // formatOf copies the fields, so the block that GetMixFormat allocated can be freed straight
    // afterwards.
    format = formatOf(*mix);
    ::CoTaskMemFree(mix);
    return kSOk;
  }

  HResult getDeviceFormat(const std::string& id, Deadline deadline, WaveFormat& format) override {
    Com<IMMDevice> device;
    HRESULT hr = deviceOf(id, deadline, device);
    Com<IPropertyStore> store;
    if (SUCCEEDED(hr)) hr = device->OpenPropertyStore(STGM_READ, store.out());
    // A missing device or an unreadable store is returned as an error; the fallback to the mix
    // format below is for a store that opens but holds no usable value.
    if (FAILED(hr)) return hr;
    PROPVARIANT value;
    PropVariantInit(&value);
    hr = store->GetValue(kDeviceFormat, &value);
    // The type and size are checked before the blob is read as a WAVEFORMATEX; a shorter one would
    // be read past its end.
    if (SUCCEEDED(hr) && (value.vt != VT_BLOB || value.blob.cbSize < sizeof(WAVEFORMATEX))) {
      hr = E_FAIL;  // a driver that does not say: the engine's own format stands in
    }
    if (SUCCEEDED(hr)) format = formatOf(*reinterpret_cast<WAVEFORMATEX*>(value.blob.pBlobData));
    // Clearing frees the blob, so it has to follow the copy made by formatOf.
    PropVariantClear(&value);
    return SUCCEEDED(hr) ? kSOk : getMixFormat(id, deadline, format);
  }

  HResult isFormatSupported(const std::string& id, ShareMode mode, const WaveFormat& format,
                            WaveFormat* closest) override {
    Com<IAudioClient> client;
    // This operation takes no deadline, and the maximum time point makes the expiry check in
    // deviceOf pass.
    HRESULT hr = activate(id, Clock::time_point::max(), __uuidof(IAudioClient), client.outVoid());
    if (FAILED(hr)) return hr;
    WAVEFORMATEXTENSIBLE native = nativeOf(format);
    WAVEFORMATEX* nearest = nullptr;
    const bool shared = mode == ShareMode::kShared;
    // In shared mode the engine may answer S_FALSE and allocate a nearest match. Exclusive mode
    // has no such suggestion, and null is passed. The result goes back unchanged, so the caller
    // can tell S_FALSE from S_OK.
    hr = client->IsFormatSupported(shared ? AUDCLNT_SHAREMODE_SHARED : AUDCLNT_SHAREMODE_EXCLUSIVE,
                                   &native.Format, shared ? &nearest : nullptr);
    // The suggestion must be freed even when the caller passed no place for it.
    if (nearest != nullptr) {
      if (closest != nullptr) *closest = formatOf(*nearest);
      ::CoTaskMemFree(nearest);
    }
    return hr;
  }

  HResult openCapture(const std::string& id, const CaptureSettings& settings, Deadline deadline,
                      std::unique_ptr<CaptureStream>& out) override {
    // Every early return below destroys this partly built stream, and its destructor copes with a
    // missing event or service. The caller's pointer is set only once all steps have succeeded.
    auto stream = std::make_unique<WasapiCapture>();
    HRESULT hr = activate(id, deadline, __uuidof(IAudioClient), stream->client.outVoid());
    if (FAILED(hr)) return hr;
    // Client properties take effect only if set before Initialize, hence the place of this block.
    // A client without IAudioClient2 is opened as an ordinary stream.
    if (settings.raw) {
      Com<IAudioClient2> client2;
      if (SUCCEEDED(stream->client->QueryInterface(__uuidof(IAudioClient2), client2.outVoid()))) {
        AudioClientProperties properties{};
        properties.cbSize = sizeof properties;
        properties.eCategory = AudioCategory_Other;
        properties.Options = AUDCLNT_STREAMOPTIONS_RAW;
        client2->SetClientProperties(&properties);  // refused where raw streams do not exist
      }
    }
    const bool exclusive = settings.mode == ShareMode::kExclusive;
    WAVEFORMATEXTENSIBLE native = nativeOf(settings.format);
    // Periods are in units of 100 ns, so 100000 means 10 ms. An event-driven exclusive stream
    // needs buffer duration and periodicity to be equal, while a shared one requires a periodicity
    // of 0.
    hr = stream->client->Initialize(
        exclusive ? AUDCLNT_SHAREMODE_EXCLUSIVE : AUDCLNT_SHAREMODE_SHARED,
        AUDCLNT_STREAMFLAGS_EVENTCALLBACK, settings.period, exclusive ? settings.period : 0,
        &native.Format, nullptr);
    if (FAILED(hr)) return hr;
    // Auto-reset and initially unsignalled: one signal ends one wait. With the event callback
    // flag, the handle must be set before Start, or Start fails.
    stream->event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (stream->event == nullptr) return kEOutOfMemory;
    hr = stream->client->SetEventHandle(stream->event);
    if (SUCCEEDED(hr)) {
      hr = stream->client->GetService(__uuidof(IAudioCaptureClient), stream->capture.outVoid());
    }
    if (FAILED(hr)) return hr;
    out = std::move(stream);
    return kSOk;
  }

  HResult startCapture(CaptureStream& handle, Deadline deadline) override {
    joinApartment();
    auto& s = static_cast<WasapiCapture&>(handle);
    if (expired(deadline)) return kETimeout;
    const HRESULT hr = s.client->Start();
    if (SUCCEEDED(hr)) s.started = true;
    return hr;
  }

  // Looks for a queued packet before waiting, so one that is ready is returned even when the
  // deadline has already passed. After a signal the loop asks for the size again rather than
  // assuming there is data.
  HResult readPacket(CaptureStream& handle, Deadline wait, Packet& packet) override {
    joinApartment();
    auto& s = static_cast<WasapiCapture&>(handle);
    packet = Packet{};
    // One packet may be out at a time; releasePacket must come before the next read.
    if (s.holding) return kAudclntEOutOfOrder;
    for (;;) {
      UINT32 next = 0;
      HRESULT hr = s.capture->GetNextPacketSize(&next);
      if (FAILED(hr)) return hr;
      if (next > 0) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        hr = s.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        if (FAILED(hr)) return hr;
        // AUDCLNT_S_BUFFER_EMPTY is a success code, so the FAILED check lets it through. Nothing
        // was handed out, so holding stays false and no release is owed.
        if (hr == AUDCLNT_S_BUFFER_EMPTY || frames == 0) return kAudclntSBufferEmpty;
        s.holding = true;
        s.held = frames;
        packet.frames = frames;
        packet.silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
        // The pointer leads into the engine's own buffer and is valid until releasePacket. For a
        // silent packet the buffer content is meaningless, so null is given and the caller must
        // supply zeros.
        packet.data = packet.silent ? nullptr : data;
        return kSOk;
      }
      // The event comes once per period; a wait that ends without one is
      // an empty read, never a longer wait.
      if (::WaitForSingleObject(s.event, millisecondsUntil(wait)) != WAIT_OBJECT_0) {
        return kAudclntSBufferEmpty;
      }
    }
  }

  HResult releasePacket(CaptureStream& handle, uint32_t frames) override {
    joinApartment();
    auto& s = static_cast<WasapiCapture&>(handle);
    // Releasing 0 frames after an empty read is harmless; claiming frames when nothing is out is
    // an ordering error.
    if (!s.holding) return frames == 0 ? kSOk : kAudclntEOutOfOrder;
    s.holding = false;
    // A count of 0 leaves the packet unconsumed, and the next read gets it again. Any other count
    // consumes all of it: with 480 held, passing 200 still releases 480.
    return s.capture->ReleaseBuffer(frames == 0 ? 0 : s.held);
  }

  HResult openPlayback(const std::string& sink, uint32_t rate, Deadline deadline,
                       std::unique_ptr<PlaybackStream>& out) override {
    joinApartment();
    if (rate == 0) return kEInvalidArg;
    if (expired(deadline)) return kETimeout;
    Com<IMMDevice> device;
    HRESULT hr = sink.empty()
                     ? enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, device.out())
                     : enumerator_->GetDevice(wide(sink).c_str(), device.out());
    // For a named sink every lookup failure becomes kENotFound; for the default one the system's
    // code is kept.
    if (FAILED(hr)) return sink.empty() ? hr : kENotFound;
    auto stream = std::make_unique<WasapiPlayback>();
    hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, stream->client.outVoid());
    if (FAILED(hr)) return hr;
    // The engine converts our stereo 16-bit frames to its mix format.
    const WaveFormat format = pcm16Format(rate, 2);
    WAVEFORMATEXTENSIBLE native = nativeOf(format);
    constexpr REFERENCE_TIME kBuffer = 1000000;  // 100 ms
    // Without the conversion flags a shared stream would be refused when the rate or sample layout
    // differs from the mix format. At 48000 Hz the requested 100 ms come to 4800 frames.
    hr = stream->client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                    AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                        AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                        AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                                    kBuffer, 0, &native.Format, nullptr);
    if (FAILED(hr)) return hr;
    stream->event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (stream->event == nullptr) return kEOutOfMemory;
    hr = stream->client->SetEventHandle(stream->event);
    if (SUCCEEDED(hr)) hr = stream->client->GetBufferSize(&stream->bufferFrames);
    if (SUCCEEDED(hr)) {
      hr = stream->client->GetService(__uuidof(IAudioRenderClient), stream->render.outVoid());
    }
    if (FAILED(hr)) return hr;
    out = std::move(stream);
    return kSOk;
  }

  // Copies as much as fits, waits for room and repeats. The deadline is checked only when the
  // buffer is full, and after kETimeout the frames already copied stay queued, with no count
  // reported.
  HResult writePlayback(PlaybackStream& handle, const int16_t* frames, uint32_t frameCount,
                        Deadline deadline) override {
    joinApartment();
    auto& s = static_cast<WasapiPlayback&>(handle);
    if (frames == nullptr && frameCount > 0) return kEPointer;
    while (frameCount > 0) {
      UINT32 padding = 0;
      HRESULT hr = s.client->GetCurrentPadding(&padding);
      if (FAILED(hr)) return hr;
      // The inner min keeps the unsigned subtraction from wrapping. With 4800 frames of capacity,
      // 4000 queued and 1000 to write, room is 800; the remaining 200 go in on a later pass.
      const UINT32 room = std::min(s.bufferFrames - std::min(padding, s.bufferFrames), frameCount);
      if (room == 0) {
        // A full buffer on a stopped stream would stay full, so playback has to begin before the
        // first wait. Filling it beforehand gives the stream a head start.
        if (!s.started) {
          hr = s.client->Start();
          if (FAILED(hr)) return hr;
          s.started = true;
        }
        if (expired(deadline)) return kETimeout;
        ::WaitForSingleObject(s.event, std::min<DWORD>(millisecondsUntil(deadline), 50));
        continue;
      }
      BYTE* data = nullptr;
      hr = s.render->GetBuffer(room, &data);
      if (FAILED(hr)) return hr;
      // A stereo 16-bit frame is 4 bytes, while the pointer below advances by 2 samples per frame.
      std::memcpy(data, frames, size_t{room} * 4);
      hr = s.render->ReleaseBuffer(room, 0);
      if (FAILED(hr)) return hr;
      frames += size_t{room} * 2;
      frameCount -= room;
    }
    // Reached unstarted when the data did not overfill the buffer; without this a short sound
    // would sit there unheard.
    if (!s.started) {
      const HRESULT hr = s.client->Start();
      if (FAILED(hr)) return hr;
      s.started = true;
    }
    return kSOk;
  }

  HResult drainPlayback(PlaybackStream& handle, Deadline deadline) override {
    joinApartment();
    auto& s = static_cast<WasapiPlayback&>(handle);
    for (;;) {
      UINT32 padding = 0;
      const HRESULT hr = s.client->GetCurrentPadding(&padding);
      if (FAILED(hr)) return hr;
      // Padding counts frames queued but not yet played. On a stream that was not started it would
      // not fall, so that case returns at once instead of waiting for the deadline.
      if (padding == 0 || !s.started) return kSOk;
      if (expired(deadline)) return kETimeout;
      ::WaitForSingleObject(s.event, std::min<DWORD>(millisecondsUntil(deadline), 50));
    }
  }

 private:
  static std::string idOf(IMMDevice* device) {
    LPWSTR id = nullptr;
    // GetId allocates the string, which is freed once converted. Failure gives an empty id, which
    // listEndpoints takes care not to match with the default.
    if (FAILED(device->GetId(&id))) return {};
    std::string text = utf8(id);
    ::CoTaskMemFree(id);
    return text;
  }

  // The connection type of the first jack of the part the endpoint's
  // connector leads to; false when the topology does not say (virtual
  // endpoints, drivers without jack descriptions).
  static bool jackOf(IMMDevice* device, uint32_t& type) {
    Com<IDeviceTopology> topology;
    Com<IConnector> connector, connectedTo;
    Com<IPart> part;
    Com<IKsJackDescription> jacks;
    UINT count = 0;
    KSJACK_DESCRIPTION jack{};
    // Each step needs the interface obtained by the one before, and the chain stops at the first
    // failure. The type is written only after all have succeeded, so on false the caller's value
    // stands.
    if (FAILED(
            device->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr, topology.outVoid())) ||
        FAILED(topology->GetConnector(0, connector.out())) ||
        FAILED(connector->GetConnectedTo(connectedTo.out())) ||
        FAILED(connectedTo->QueryInterface(__uuidof(IPart), part.outVoid())) ||
        FAILED(part->Activate(CLSCTX_ALL, __uuidof(IKsJackDescription), jacks.outVoid())) ||
        FAILED(jacks->GetJackCount(&count)) || count == 0 ||
        FAILED(jacks->GetJackDescription(0, &jack))) {
      return false;
    }
    type = static_cast<uint32_t>(jack.ConnectionType);
    return true;
  }

  static std::string nameOf(IMMDevice* device) {
    Com<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, store.out()))) return {};
    PROPVARIANT value;
    PropVariantInit(&value);
    std::string name;
    // A missing or differently typed name yields an empty string; the endpoint is still listed.
    if (SUCCEEDED(store->GetValue(kFriendlyName, &value)) && value.vt == VT_LPWSTR) {
      name = utf8(value.pwszVal);
    }
    PropVariantClear(&value);
    return name;
  }

  // The common entry for operations that take an endpoint id: it joins the apartment and checks
  // the deadline for them. The deadline is tested before the lookup only; a system call under way
  // is not cut short.
  HResult deviceOf(const std::string& id, Deadline deadline, Com<IMMDevice>& device) {
    joinApartment();
    if (expired(deadline)) return kETimeout;
    const HRESULT hr = enumerator_->GetDevice(wide(id).c_str(), device.out());
    return hr == E_NOTFOUND ? kENotFound : hr;
  }

  // The iid must match the interface type behind out, since the void pointer hides a mismatch. The
  // device reference is dropped on return, while the activated interface holds its own.
  HResult activate(const std::string& id, Deadline deadline, REFIID iid, void** out) {
    Com<IMMDevice> device;
    const HRESULT hr = deviceOf(id, deadline, device);
    if (FAILED(hr)) return hr;
    return device->Activate(iid, CLSCTX_ALL, nullptr, out);
  }

  // An owned reference kept as a raw pointer, released in the destructor.
  IMMDeviceEnumerator* enumerator_;
};

class WasapiBackend : public AudioBackend {
 public:
  HResult connect(Deadline deadline, std::unique_ptr<AudioSession>& session) override {
    joinApartment();
    if (expired(deadline)) return kETimeout;
    IMMDeviceEnumerator* enumerator = nullptr;
    const HRESULT hr =
        ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                           __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator));
    // An unregistered enumerator class means there is no audio system here, so it is reported as
    // the service not running; other failures keep their code.
    if (FAILED(hr)) return hr == REGDB_E_CLASSNOTREG ? kAudclntEServiceNotRunning : hr;
    session = std::make_unique<WasapiSession>(enumerator);
    return kSOk;
  }

  // The capture thread runs above normal priority and, where the multimedia
  // scheduler runs, as a "Pro Audio" task.
  std::thread startThread(std::function<void()> body) override {
    // The priority and the scheduler task apply to the calling thread, so both are set inside the
    // new thread, before the body runs.
    return std::thread([body = std::move(body)] {
      os::raiseThreadPriority();
      DWORD taskIndex = 0;
      HANDLE task = ::AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
      body();
      // The task handle is null when the scheduler refuses; the body has then run without it and
      // there is nothing to revert. The revert belongs on the same thread that registered.
      if (task != nullptr) ::AvRevertMmThreadCharacteristics(task);
    });
  }
};

}  // namespace

AudioBackend& wasapiBackend() {
  // Created on the first call, with initialization that is thread-safe by the language, and shared
  // by all callers afterwards.
  static WasapiBackend backend;
  return backend;
}

}  // namespace tonebeacon::platform

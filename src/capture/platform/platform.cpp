// The portable part of the audio platform layer: formats, the capture
// thread and its priority.
#include "capture/platform/platform.h"

#include <cstdio>
#include <cstring>

#include "capture/platform/os.h"

namespace tonebeacon::platform {

// Recognises 16-bit PCM, builds and describes stream formats, and starts threads at raised
// priority. This operator compares the sub-format Guids, which isPcm16 and describeFormat look at
// once a format is tagged extensible and its cbSize covers the extension. A result of pcm16Format
// passes isPcm16 when rate and channels are above 0 and the frame size fits blockAlign. The
// functions here keep no state, so they can be called in any order.
bool operator==(const Guid& a, const Guid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

const Guid kSubFormatPcm = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const Guid kSubFormatIeeeFloat = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

bool isPcm16(const WaveFormat& format) {
  // A 16-bit container may carry fewer significant bits, so validBitsPerSample has to be 16 as
  // well.
  const bool extensible = format.formatTag == kFormatTagExtensible &&
                          format.cbSize >= kExtensibleExtraBytes &&
                          format.subFormat == kSubFormatPcm && format.validBitsPerSample == 16;
  const bool plain = format.formatTag == kFormatTagPcm;
  return (plain || extensible) && format.bitsPerSample == 16 && format.channels > 0 &&
         format.blockAlign == 2u * format.channels && format.samplesPerSec > 0;
}

uint32_t standardChannelMask(uint32_t channels) {
  // Speaker bits: FL 0x1, FR 0x2, FC 0x4, LFE 0x8, BL 0x10, BR 0x20,
  // BC 0x100, SL 0x200, SR 0x400.
  switch (channels) {
    case 1: return 0x4;
    case 2: return 0x3;
    case 3: return 0x7;
    case 4: return 0x33;
    case 5: return 0x37;
    case 6: return 0x3F;
    case 7: return 0x13F;
    case 8: return 0x63F;
    default: return 0;
  }
}

std::string describeFormat(const WaveFormat& format) {
  const bool extensible =
      format.formatTag == kFormatTagExtensible && format.cbSize >= kExtensibleExtraBytes;
  const char* kind = "?";
  if (format.formatTag == kFormatTagPcm || (extensible && format.subFormat == kSubFormatPcm)) {
    kind = "PCM";
  } else if (format.formatTag == kFormatTagIeeeFloat ||
             (extensible && format.subFormat == kSubFormatIeeeFloat)) {
    kind = "FLOAT";
  }
  // The longest result, "FLOAT65535 4294967295x65535 ext", takes 32 bytes with its terminator, so
  // nothing is cut.
  char text[96];
  std::snprintf(text, sizeof text, "%s%u %ux%u%s", kind, unsigned{format.bitsPerSample},
                unsigned{format.samplesPerSec}, unsigned{format.channels},
                extensible ? " ext" : "");
  return text;
}

bool raiseCurrentThreadPriority() {
  return os::raiseThreadPriority();
}

WaveFormat pcm16Format(uint32_t rate, uint16_t channels) {
  WaveFormat format;
  format.formatTag = kFormatTagPcm;
  format.channels = channels;
  format.samplesPerSec = rate;
  format.bitsPerSample = 16;
  // For 48000 Hz and 2 channels this gives 4 bytes per frame and 192000 bytes per second.
  format.blockAlign = static_cast<uint16_t>(2u * channels);
  format.avgBytesPerSec = format.blockAlign * rate;
  return format;
}

std::thread AudioBackend::startThread(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    // Called inside the new thread because the raise acts on its caller. The result is ignored, so
    // body runs at normal priority when refused.
    raiseCurrentThreadPriority();
    body();
  });
}

}  // namespace tonebeacon::platform

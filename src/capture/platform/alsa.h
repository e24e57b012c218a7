// The ALSA backend of the audio platform layer, for hosts where no sound
// server runs (kiosks, single-board computers).
//
// - A session holds nothing open; each operation opens what it needs.
// - Endpoints are the PCMs ALSA's device hints name that can capture, in
//   the hints' order; "default" (or, without it, the first) is the default
//   endpoint. No jack is reported.
// - Mute and level are those of the capture mixer element of the PCM's
//   card ("Capture", else the first element with a capture volume or
//   switch). A card without such an element cannot be muted: it reads as
//   unmuted and unmuting it succeeds; its level cannot be read or set
//   (kENotFound), so the engine leaves it alone.
// - ALSA cannot tell whether another program records: never reported.
// - The mix and device format: 16-bit PCM at the PCM's rate nearest 48000 Hz
//   with up to two channels. Format support: 16-bit PCM or 32-bit float at
//   a rate and channel count the PCM takes as they are.
// - A capture stream is the PCM opened non-blocking with periods of the
//   settings' length; a packet is one period read; an overrun is recovered
//   and reading goes on. A PCM that goes away is a device invalidation.
// - Both share modes give the same stream.
// - Playback is the PCM named ("" the "default" one), stereo 16-bit at the
//   rate asked; every wait ends at its deadline.
#pragma once

#include "capture/platform/platform.h"

namespace tonebeacon::platform {

// The process's ALSA backend.
AudioBackend& alsaBackend();

}  // namespace tonebeacon::platform

// The WASAPI backend of the audio platform layer (Windows Core Audio).
//
// - A session is one device enumerator. Every thread that calls the
//   backend joins COM's multithreaded apartment once (a thread the host put
//   into a single-threaded one stays there).
// - Endpoints are the active capture endpoints in the enumerator's order;
//   the default console capture endpoint is the default one. The jack is
//   the first jack description of the part the endpoint's connector leads
//   to (its connection type as the topology gives it); none where the
//   topology has no such description.
// - Mute and level are the endpoint volume's (IAudioEndpointVolume),
//   the level as its scalar 0..1.
// - Another client is active when one of the endpoint's audio sessions is.
// - The mix format is the audio engine's; the device format is the
//   endpoint's device format property, or the mix format where the driver
//   gives none. Format support is the audio client's own answer.
// - A capture stream is an event-driven audio client; a packet is one
//   GetBuffer, released by ReleaseBuffer. Waits for a packet end at the
//   read's time; calls that set up wait for nothing, and refuse to begin
//   once their deadline has passed (0x800705b4).
// - Playback is a shared event-driven stream of stereo 16-bit frames that
//   the engine converts to its mix format; it starts once its buffer is full.
// - The capture thread runs above normal priority as a "Pro Audio" task.
#pragma once

#include "capture/platform/platform.h"

namespace tonebeacon::platform {

// The process's WASAPI backend.
AudioBackend& wasapiBackend();

}  // namespace tonebeacon::platform

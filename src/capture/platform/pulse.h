// The PulseAudio backend of the audio platform layer (PipeWire desktops
// serve the same protocol).
//
// - Endpoints are the server's sources in index order, without those whose
//   active port is known to be unplugged; the default source is the default
//   endpoint. Monitors of sinks are sources too.
// - A source whose active port is S/PDIF, HDMI, DisplayPort or optical (by
//   port type, or failing that by port name) has one jack of connection
//   type 6; a source with ports has one jack of its port's kind; a source
//   without ports (a monitor, a virtual source) has no jack information.
// - Mute and level are the source's. The scalar level is the source volume
//   over PA_VOLUME_NORM (the position of a volume slider: PulseAudio volumes
//   are cubic in amplitude, so 0.75 is about -7.5 dB), at most 1; setting it
//   scales every channel and keeps the balance.
// - Another client's record stream on the source is an active session when
//   it is not corked, an inactive one when it is.
// - The mix format and the device format are the source's sample format.
//   Every PCM or float format is supported as asked (the server converts);
//   a closest match is never offered.
// - Initialize creates a corked record stream of the given format with
//   fragments of one period; Start uncorks it. Each fragment the server
//   delivers signals the capture event and is one packet; a hole in the
//   stream is a silent packet.
// - A source that goes away, or a server that dies, is a device
//   invalidation (0x88890004). No reachable server fails the enumerator's
//   creation (0x88890010, the audio service is not running). The server is
//   never spawned on demand.
// - Exclusive mode has no meaning here: both share modes give the same stream.
// - Every wait for the server is bounded (a few seconds).
#pragma once

#include <string>

#include "capture/platform/platform.h"

namespace tonebeacon::platform {

// The process's PulseAudio backend. Connections are made per enumerator and
// live as long as any object made from it.
AudioPlatform& pulsePlatform();

// The process's PulseAudio backend table: one connection per session.
AudioBackend& pulseBackend();

// The jack connection type of a source's active port: 6 for S/PDIF, HDMI,
// DisplayPort and optical ports (port type 9 or 10, or their names), 7 for
// analog ones, 0 otherwise. portType is PulseAudio's port type (0 unknown).
uint32_t portConnectionType(uint32_t portType, const std::string& name,
                            const std::string& description);

}  // namespace tonebeacon::platform

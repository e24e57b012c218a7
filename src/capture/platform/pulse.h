// The PulseAudio backend of the audio platform layer (PipeWire serves the
// same protocol through pipewire-pulse).
//
// - A session is one client connection with a main loop thread of its own;
//   destroying the session ends the thread.
// - Endpoints are the server's sources in index order, without those whose
//   active port is known to be unplugged; the default source is the default
//   endpoint. Monitors of sinks are sources too.
// - A source whose active port is S/PDIF, HDMI, DisplayPort or optical (by
//   port type, or failing that by port name) has a jack of connection type
//   6; a source with ports has a jack of its port's kind; a source without
//   ports (a monitor, a virtual source) has no jack.
// - Mute and level are the source's. The scalar level is the source volume
//   over PA_VOLUME_NORM (the position of a volume slider: PulseAudio volumes
//   are cubic in amplitude, so 0.75 is about -7.5 dB), at most 1; setting it
//   scales every channel and keeps the balance.
// - Another client is active when it has an uncorked record stream on the source.
// - The mix format and the device format are the source's sample format.
//   Every PCM or float format is supported as asked (the server converts);
//   a closest match is never offered. Both share modes give the same stream.
// - A capture stream is a corked record stream with fragments of one
//   period; starting uncorks it. Each fragment is one packet; a hole in the
//   stream is a silent packet.
// - A source that goes away, or a server that dies, is a device
//   invalidation (0x88890004). No reachable server fails the connection
//   (0x88890010, the audio service is not running); a server that does not
//   answer by the deadline gives 0x800705b4. The server is never spawned on
//   demand.
#pragma once

#include <string>

#include "capture/platform/platform.h"

namespace tonebeacon::platform {

// The process's PulseAudio backend.
AudioBackend& pulseBackend();

// The jack connection type of a source's active port: 6 for S/PDIF, HDMI,
// DisplayPort and optical ports (port type 9 or 10, or their names), 7 for
// analog ones, 0 otherwise. portType is PulseAudio's port type (0 unknown).
uint32_t portConnectionType(uint32_t portType, const std::string& name,
                            const std::string& description);

}  // namespace tonebeacon::platform

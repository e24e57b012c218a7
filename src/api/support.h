// The rule for supported combinations, shared by the exports.
#pragma once

#include "codec/codec.h"

namespace tonebeacon {

// Payload length one of the eight, sample rate 44100, 48000 or 96000, mode
// 0..3, and mode 3 only at 96000 Hz.
bool isCodecSupported(const BeaconCodec& codec);

// The volume rule of CreateBeacon: the sign is dropped, above 1 is a
// percentage. Returns false for NaN and for values above 100.
bool beaconVolume(float requested, float& volume);

}  // namespace tonebeacon

// The streaming listener: frames fed in blocks of any size, each hit handed
// out as soon as nothing still to come can change it. It is the gated scan
// (scan.h, pilot_gate.h): the hits it hands out, in order, followed by
// those closeListener hands out, are the hits of scanRecording on the same
// frames, whatever the blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "rx/scan.h"

namespace tonebeacon {

struct Listener {
  ScanState scan;
  std::vector<int64_t> handedOut;  // stretchFirst of the hits handed out and still in scan.hits
  int64_t hitsHandedOut = 0;       // readable
};

// Prepares a listener of channelCount >= 1 interleaved channels at
// sampleRate for the payload length and mode of params: kResultOk, or
// kResultInvalidArgument (nothing prepared).
int openListener(Listener& listener, int32_t channelCount, int32_t sampleRate,
                 const ReceiveParams& params);

// The next count >= 0 frames (count x channelCount samples). Appends to
// completed the hits they complete, in order of firstFrame. Keeps a few
// beacon lengths of frames and the hits still open. After closeListener it
// does nothing. Throws std::bad_alloc.
void feedListener(Listener& listener, const int16_t* frames, int64_t count,
                  std::vector<ScanHit>& completed);

// The stream has ended: appends every hit not yet handed out. Throws
// std::bad_alloc.
void closeListener(Listener& listener, std::vector<ScanHit>& completed);

// How many stretches a hit still open must have decoded to be told as
// heard: a beacon length and a half of a looping beacon (stretches are a
// quarter beacon apart). A misreading is heard in a stretch or two.
constexpr int32_t kHeardStretches = 3;

// The hits heard so far and not yet handed out, in order of firstFrame:
// beacons still sounding (a looping beacon completes only when it stops)
// that were heard in at least kHeardStretches stretches, with the frames
// heard so far. Each will be handed out when it completes, unless a later
// stretch shows it a misreading of another code. Changes nothing; empty
// after closeListener. Throws std::bad_alloc.
void heardListener(const Listener& listener, std::vector<ScanHit>& heard);

}  // namespace tonebeacon

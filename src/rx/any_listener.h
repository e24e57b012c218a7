// The streaming search without settings: frames fed in blocks of any size,
// each beacon of any length and mode handed out once, soon after it ends.
//
// Every frame goes once through one pilot gate per mode (the gates the
// whole-buffer search, any_search.h, runs) and into a ring of raw frames a
// few of the longest beacons long. Nothing else runs until a gate passes:
// plain noise, speech or music, where no gate passes, is never searched.
// Where one passes, the frames around it are searched by anySearch as a
// window, with the events of the stream's gates (the gates do not run
// again):
// - a window opens at the first pass, reaching back the longest beacon of
//   the pass's mode (and a slot) before it, its start on the gates' common
//   block grid so that the window's own gates score the positions the
//   stream's gates scored;
// - each pass of any mode pushes the window's end to the longest beacon of
//   its mode after it (and three slots and a window more: the slot after a
//   beacon's end, where anySearch looks for silence or the next pilots);
//   the window is searched once every gate has measured up to its end;
// - a window where a mode's gate passes one and two beacon lengths of the
//   mode after earlier passes of the same mode (a beacon looping) is
//   searched early, as a window cut short, three slots and a symbol window
//   after that pass (at most once a longest beacon of the mode, and only while no hit
//   is open): a looping beacon is heard about two beacon lengths after its
//   first pilots, not only when its window closes. Not in the audible
//   modes, whose gates speech and music pass all the time (their passes
//   line up as a loop's everywhere: each frame of speech was searched six
//   times over);
// - a window longer than kAnyWindowBeacons of the longest beacon (a beacon
//   looping on) is searched at that length and the next one starts a
//   longest beacon and a quarter before its end, so that each frame of a
//   loop is searched about 1.6 times and a beacon cut by one window lies
//   whole in the next.
// The hits of a window that reach its end while the beacon may go on (a
// forced window) stay open; the next window's hit of the same code, length
// and mode that meets an open or handed-out hit is the same beacon, widened
// (a looping beacon is handed out once, when it stops). The others are
// handed out when their window is searched; closeAnyListener searches what
// is pending and hands out what is open.
//
// What differs from anySearch on the whole stream at once: each window's
// stretches lie a quarter beacon apart from the window's start, not from
// the stream's, so a hit's stretchFirst/stretchLast (and the refined edges,
// where they fall back to them) can lie up to a quarter beacon apart; the
// codes, lengths and modes are the same wherever beacons lie more than a
// longest beacon apart, whatever the blocks (the tests check both).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "rx/any_search.h"
#include "rx/pilot_gate.h"

namespace tonebeacon {

// The longest window searched at once, in longest beacons.
constexpr int64_t kAnyWindowBeacons = 3;

struct AnyListenerStats {
  int64_t searches = 0;          // anySearch runs (windows searched)
  int64_t framesSearched = 0;    // frames of those windows, summed
  int64_t gatePasses = 0;        // gate positions that passed, over every mode
  int64_t stretchesDecoded = 0;  // receive flows the searches ran
};

struct AnyListener {
  int32_t channelCount = 0;  // channels of each frame fed
  int32_t usedChannels = 0;  // channels kept and searched (at most kMaxChannels)
  int32_t sampleRate = 0;
  AnySearchParams params;
  struct Gate {
    int32_t mode = 0;
    std::vector<int64_t> lengthFrames;  // the beacon of each length of the mode
    int64_t longestFrames = 0;          // the longest of them
    int64_t slotFrames = 0;
    int64_t scanned = 0;    // window starts before it looked at for passes
    int64_t lastEarly = 0;  // its pass that asked for the window's latest early search
    // The scores of the window starts historyStart, historyStart + 1, ...
    // (in blocks) up to `scanned`, for the events of a window searched.
    std::deque<float> history;
    int64_t historyStart = 0;
    PilotGate gate;
  };
  std::vector<Gate> gates;
  int64_t grid = 1;           // window starts lie on multiples of it
  int64_t longestFrames = 0;  // the longest beacon of every mode searched
  int64_t windowFrames = 0;   // kAnyWindowBeacons longest beacons
  int64_t overlapFrames = 0;  // how far a window after a forced one reaches back

  // The raw frames [ringStart, framesSeen), usedChannels each, from
  // ring[ringOffset * usedChannels] on.
  std::vector<int16_t> ring;
  int64_t ringOffset = 0;
  int64_t ringStart = 0;
  int64_t framesSeen = 0;

  // The window pending: [windowStart, windowEnd); windowStart < 0: none.
  int64_t windowStart = -1;
  int64_t windowEnd = 0;
  int64_t earlyEnd = -1;  // the end of its early search still to come; -1: none

  struct Held {
    AnyHit hit;  // frames of the stream
    bool handedOut = false;
  };
  std::vector<Held> held;  // open hits, and those handed out that a later window may meet
  // The passes at or after ringStart: where and in which mode. A window is
  // searched in the modes that passed in it alone (the others' gates, on
  // the same block grid, pass nowhere in it).
  struct Pass {
    int64_t at = 0;
    int32_t mode = 0;
  };
  std::vector<Pass> passes;
  AnyListenerStats stats;
  int64_t hitsHandedOut = 0;
  bool finished = false;
};

// Prepares a listener of channelCount >= 1 interleaved channels at
// sampleRate for the lengths and modes of params (0 / -1: every one):
// kResultOk, or kResultInvalidArgument as anySearchHypotheses (nothing
// prepared). Throws std::bad_alloc.
int openAnyListener(AnyListener& listener, int32_t channelCount, int32_t sampleRate,
                    const AnySearchParams& params);

// The next count >= 0 frames (count x channelCount samples). Appends to
// completed the hits they complete, in order of firstFrame. After
// closeAnyListener it does nothing. Throws std::bad_alloc.
void feedAnyListener(AnyListener& listener, const int16_t* frames, int64_t count,
                     std::vector<AnyHit>& completed);

// The stream has ended: searches what is pending and appends every hit not
// yet handed out. Throws std::bad_alloc.
void closeAnyListener(AnyListener& listener, std::vector<AnyHit>& completed);

// The hits heard and still open (a beacon looping on through a searched
// window), with the frames heard so far, in order of firstFrame. Each is
// handed out when it ends. Changes nothing; empty after closeAnyListener.
void heardAnyListener(const AnyListener& listener, std::vector<AnyHit>& heard);

}  // namespace tonebeacon

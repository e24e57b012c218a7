// What a beacon holds, slot by slot: for the description encode prints, the
// marks plot draws and the line play prints.
#include <string>
#include <vector>

#include "cli/commands.h"
#include "codec/codec.h"
#include "tx/tx.h"

namespace tonebeacon::cli {

// The codec is filled in step by step: mode, then rate and payload size, then timing, and
// selectCodeProfile comes before the reads of codec.profile. There is no early return, so
// releaseCodec runs for an invalid text too.
BeaconPlan beaconPlan(int rate, int mode, uint32_t bits, const std::string& codeText) {
  BeaconCodec codec;
  constructCodec(codec, mode);
  codec.sampleRate = rate;
  codec.payloadBits = bits;
  applyModeTiming(codec, true);
  BeaconPlan p;
  p.seconds = selectCodeProfile(codec);
  p.checkBits = codec.profile.frameBits - codec.profile.payloadBits;
  p.codedBits = codec.profile.codedBits;
  std::vector<TonePair> pairs;
  BitVector payload;
  // When the text does not parse, the tone pairs are not computed, valid is false and frames
  // covers the two pilot slots alone.
  p.valid = payloadBitsFromText(codeText.c_str(), bits, payload) &&
            beaconTonePairs(codec, codeText.c_str(), bits, pairs);
  for (int32_t b : payload) p.payloadBits += static_cast<char>('0' + b);
  const BurstLayout l = burstLayout(codec);
  p.burstFrames = l.burstSamples;
  p.gapFrames = l.gapSamples > 0 ? l.gapSamples : 0;
  p.leadFrames = l.leadSamples > 0 ? l.leadSamples : 0;
  p.slotFrames = p.burstFrames + p.gapFrames;
  p.toneSeconds = codec.symbolSeconds;
  p.gapSeconds = codec.guardSeconds;
  for (int i = 0; i < kToneCount; ++i) p.toneHz.push_back(codec.toneHz[i]);
  for (int pilot = 0; pilot < 2; ++pilot) {
    p.left.push_back(codec.toneHz[0]);
    p.right.push_back(codec.toneHz[1]);
  }
  for (const TonePair& t : pairs) {
    // Row tones start at index 2 and column tones at 10: row 3, column 5 gives toneHz[5] and
    // toneHz[15].
    p.left.push_back(codec.toneHz[2 + t.row]);
    p.right.push_back(codec.toneHz[10 + t.column]);
  }
  p.frames = static_cast<long>(p.left.size()) * p.slotFrames;
  releaseCodec(codec);
  return p;
}

}  // namespace tonebeacon::cli

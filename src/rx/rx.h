// Demodulation and error correction: tone measurement, acquisition, Doppler
// search, symbol decisions, Viterbi decoding, check-bit test, decode driver.
//
// Arithmetic is single precision in the order written below unless a step
// says otherwise; every arg-max and arg-min takes the first element on ties.
// Positions inside the doubled channel buffers are float sample indices; a
// window is cut at the position truncated toward zero.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "codec/codec.h"
#include "dsp/tone_kernels.h"

namespace tonebeacon {

// The decode driver (rx/driver.h) without samples before the kept stretch.
// codec: sampleRate, mode, channelCount (1..4) set and
// channels[0..channelCount-1] holding the conditioned samples, all n long.
// payload: at least 64 bytes, or null (then nothing happens). Sets the decode
// timing, selects the code profile, doubles the channels and runs the first
// pass: the joint attempt, then channel 0 alone and each further channel
// alone while decoding fails (at most 1, 3, 4 or 5 attempts for 1..4
// channels); when they all fail, the further attempts. Every attempt whose
// check bits pass must also pass the confidence test: a frame the
// measurements do not bear out is a failure with a cleared payload, and the
// next attempt runs. The channels stay doubled and otherwise unchanged, and
// channelCount stays. decodeFailed: 0 decoded, 1 not (null: not reported).
// speed: written by attempts that run the Doppler search (null: not
// written). Throws std::bad_alloc when memory runs out.
void decodeBeacon(BeaconCodec& codec, unsigned char* payload, unsigned char* decodeFailed,
                  int32_t payloadBits, bool dopplerSearch, float* speed);

// One demodulation attempt on channels[0..channelCount-1] (each the doubled
// recording, 2 n samples) with the timing and code profile the driver set:
// coarse search, pilot alignment, channel consensus, optional Doppler search
// and tone correction, detection check, symbol decisions, Viterbi decoder,
// check-bit test, confidence test. Always writes decodeFailed and the payload bytes of the
// length (zeros when the detection check fails); writes channelCount
// channelQuality entries, the trellis tables and, with the Doppler search,
// speed and possibly toneHz[0], toneHz[1]. payload: at least 64 bytes.
void demodulateBeacon(BeaconCodec& codec, unsigned char* payload, unsigned char* decodeFailed,
                      bool dopplerSearch, float* speed);

// Fills codec.trellisOutput (branch symbol 2 x0 + x1) and codec.trellisNext
// (next state), stateCount x 2 (input bit 0, 1), from codec.profile.
void buildTrellis(BeaconCodec& codec);

// Soft-input Viterbi decoder of the code in codec.profile. soft: code bit
// values in encoder order, 0 a sure 0, 1 a sure 1, NaN an erasure;
// codedBits of them. Starts and ends in state 0; survivors for the whole
// block, one traceback. Result: half as many values as soft (at least
// tailedFrameBits), the first tailedFrameBits of them the decoded input bits
// 0.0 / 1.0 (frame, then the zero tail).
// Rebuilds the trellis tables of codec.
SampleVector decodeViterbi(BeaconCodec& codec, const SampleVector& soft);

// Check-bit test of a frame of profile.frameBits bits against
// profile.checkPolynomial: payloadBits receives the first
// profile.payloadBits bits; decodeFailed 1 when the remainder is not 0.
void verifyCheckBits(const CodeProfile& profile, BitVector& payloadBits, const BitVector& frame,
                     unsigned char& decodeFailed);

// count bytes from 8 count bits, the first bit of each byte its most
// significant.
void bitsToBytes(const int32_t* bits, int count, unsigned char* text);

// count characters '1' / '0', one per bit.
void bitsToDigits(const int32_t* bits, int count, unsigned char* text);

namespace rx {

// Bytes of the payload buffer the layout of a payload length occupies
// (kPayloadLayouts), 0 for an unsupported length.
int payloadByteCount(int32_t payloadBits);

}  // namespace rx

}  // namespace tonebeacon

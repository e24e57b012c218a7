// Every line the library prints, and the one place that chooses where it goes.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tonebeacon {

// Where the library's lines go: standard output unless the command (or a
// test) redirects them; null restores standard output. Not thread-safe to
// change while a call runs.
void setMessageStream(std::FILE* stream);
std::FILE* messageStream();

// "Init failed, error code is 0x<code>" and a line end: the capture stream
// could not be set up.
void printInitFailure(uint32_t code);

// "record failed, error code is <code> " and a line end: a recording step failed.
void printRecordFailure(uint32_t code);

// "record incomplete, <received> of <asked> frames received" and a line end:
// the stream delivered fewer frames than the span asked for (a stall, a
// suspended source, a lost device).
void printShortRecording(long long received, long long asked);

// "silence audio data", no line end: the device marked a packet silent.
void printSilentPacket();

// The three lines "sampleRates: <rate>", "channels: <count>" and
// "sampleCount: <frames>" before a recording goes to the decoder, flushed.
void printRecordingShape(long long sampleRate, long long channelCount, long long sampleCount);

}  // namespace tonebeacon

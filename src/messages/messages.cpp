#include "messages/messages.h"

#include <cstdarg>

namespace tonebeacon {

namespace {

std::FILE* gMessageStream = nullptr;  // null: standard output

// printf-style text to the message stream, not flushed (the failure lines
// are printed so).
void printMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

void printMessage(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vfprintf(messageStream(), format, args);
  va_end(args);
}

// "label" followed by value in decimal and a line end, flushed.
void printInfoLine(const char* label, long long value) {
  std::FILE* out = messageStream();
  std::fprintf(out, "%s%lld\n", label, value);
  std::fflush(out);
}

}  // namespace

void setMessageStream(std::FILE* stream) {
  gMessageStream = stream;
}

std::FILE* messageStream() {
  return gMessageStream != nullptr ? gMessageStream : stdout;
}

void printInitFailure(uint32_t code) {
  printMessage("Init failed, error code is 0x%x\n", static_cast<unsigned>(code));
}

void printRecordFailure(uint32_t code) {
  printMessage("record failed, error code is %x \n", static_cast<unsigned>(code));
}

void printShortRecording(long long received, long long asked) {
  printMessage("record incomplete, %lld of %lld frames received\n", received, asked);
}

void printSilentPacket() {
  printMessage("silence audio data");
}

void printRecordingShape(long long sampleRate, long long channelCount, long long sampleCount) {
  printInfoLine("sampleRates: ", sampleRate);
  printInfoLine("channels: ", channelCount);
  printInfoLine("sampleCount: ", sampleCount);
}

}  // namespace tonebeacon

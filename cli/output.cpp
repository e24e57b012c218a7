// How the decode and listen commands print a decode's outcome.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cli/commands.h"
#include "codec/codec.h"
#include "rx/rx.h"

namespace tonebeacon::cli {

namespace {

bool isTextLayout(int bits) {
  // A length without a layout gives false, so outcomeText prints its payload as hex rather than as
  // raw characters.
  const PayloadLayout* layout = findPayloadLayout(static_cast<uint32_t>(bits));
  return layout != nullptr && layout->kind != LayoutKind::kBytes;
}

bool printable(const std::string& s) {
  // Taking each character as unsigned char keeps bytes from 0x80 up from turning negative. Only
  // ASCII from space to the tilde passes; control characters and DEL do not.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    // High half first: byte 0x4a gives 4 and 10, so "4a". The loop variable is unsigned, which
    // keeps the shifted index within 0..15.
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// Whether s is well-formed UTF-8.
static bool isUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int more = 0;
    uint32_t cp = 0;
    // The lead byte sets how many bytes follow and gives the top bits of the code point. 0xc0 and
    // 0xc1 could start nothing but overlong forms, and 0xf5 upwards lies beyond U+10FFFF, so they
    // fall through to false, as does a stray continuation byte.
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      more = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      more = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last byte needed is at i + more; a sequence cut off by the end of the string is refused
    // before it is read.
    if (i + more >= s.size()) return false;
    for (int k = 1; k <= more; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits. For e2 82 ac, cp goes from 0x2 to 0x82 to 0x20ac.
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF.
    if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

std::string jsonString(const std::string& s, bool asciiOnly) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || (asciiOnly && c >= 0x7f)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string jsonNumber(double v) {
  // JSON has no way to write NaN or infinity.
  if (!std::isfinite(v)) return "null";
  char text[32];
  // Nine significant digits are enough to get a float back exactly.
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// The payload must have payloadByteCount(bits) readable bytes. A number ends at its first zero
// byte, so '4' '2' 0 0 becomes "42"; the other layouts keep their zero bytes, as those may be
// data.
std::string payloadText(const unsigned char* payload, int bits) {
  std::string text(reinterpret_cast<const char*>(payload),
                   static_cast<size_t>(rx::payloadByteCount(bits)));
  const PayloadLayout* layout = findPayloadLayout(static_cast<uint32_t>(bits));
  if (layout != nullptr && layout->kind == LayoutKind::kNumber)
    text.resize(std::find(text.begin(), text.end(), '\0') - text.begin());
  return text;
}

std::string outcomeJson(const DecodeOutcome& r, bool doppler, const std::string* file) {
  std::string json = "{";
  // A UTF-8 name as it is; other bytes each as the code point of that value.
  if (file != nullptr) json += "\"file\": " + jsonString(*file, !isUtf8(*file)) + ", ";
  json += std::string("\"decoded\": ") + (r.decoded ? "true" : "false");
  json += ", \"payload\": " + (r.decoded ? jsonString(r.payload) : std::string("null"));
  json += ", \"payloadHex\": " + (r.decoded ? jsonString(hexOf(r.payload)) : std::string("null"));
  // The keys stay in place with null when a value does not apply: speed needs doppler and an ok
  // result, levelDb an ok result without a decode. The file and error keys are left out instead.
  json += ", \"speed\": " + (doppler && r.ok ? jsonNumber(r.speed) : std::string("null"));
  json += ", \"levelDb\": " + (!r.decoded && r.ok ? jsonNumber(r.levelDb) : std::string("null"));
  json += ", \"sampleRate\": " + std::to_string(r.sampleRate);
  json += ", \"channels\": " + std::to_string(r.channels);
  json += ", \"result\": " + std::to_string(r.result);
  if (!r.error.empty()) json += ", \"error\": " + jsonString(r.error, false);
  json += "}";
  return json;
}

bool rateCarries(uint32_t deviceRate, int topHz) {
  // The tone must lie strictly below half the rate: 41000 Hz needs more than 82000, so 48000 fails
  // and 96000 passes. A rate of 0 counts as carrying, so it never leads to a refusal.
  return deviceRate == 0 || 2.0 * topHz < deviceRate;
}

std::string peakText(const short* samples, size_t count) {
  int peak = 0;
  // Widening to int first lets -32768 have the magnitude 32768, which no short can hold; it then
  // reads as 0.0 dBFS. A peak of 16384 gives -6.0.
  for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
  // The logarithm of 0 is minus infinity, so silence gets words of its own.
  if (peak == 0) return "peak silence (every sample 0)";
  char text[48];
  std::snprintf(text, sizeof text, "peak %.1f dBFS", 20.0 * std::log10(peak / 32768.0));
  return text;
}

std::string outcomeText(const DecodeOutcome& r, int bits, bool doppler) {
  std::string line;
  if (!r.decoded) {
    char level[48];
    std::snprintf(level, sizeof level, "not decoded, level %.1f dB", r.levelDb);
    line = std::isnan(r.levelDb) ? "not decoded" : level;
  } else if (isTextLayout(bits)) {
    line = r.payload;
  } else {
    // Raw bytes appear as hex, followed by the text in quotes if it is all printable: the bytes of
    // AB give 0x4142 "AB".
    line = "0x" + hexOf(r.payload);
    if (printable(r.payload)) line += " \"" + r.payload + "\"";
  }
  if (doppler) {
    char speed[48];
    std::snprintf(speed, sizeof speed, ", speed %.3f m/s", static_cast<double>(r.speed));
    line += speed;
  }
  return line;
}

}  // namespace tonebeacon::cli

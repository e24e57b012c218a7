// The command's rule for code texts: stricter than the library's, so that
// what a user types is exactly what a receiver hands back.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "codec/codec.h"

namespace tonebeacon::cli {

namespace {

// An empty string passes, since std::all_of is true for an empty range, so callers test the length
// as well.
bool allDigits(const std::string& s, const char* digits) {
  return std::all_of(s.begin(), s.end(), [digits](char c) {
    return c != '\0' && std::string(digits).find(c) != std::string::npos;
  });
}

// The layout of a supported length (the caller checked the length).
const PayloadLayout& layoutOf(uint32_t bits) {
  return *findPayloadLayout(bits);
}

bool isRawLength(uint32_t bits) {
  return layoutOf(bits).kind == LayoutKind::kBytes;
}

std::string plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// "N bits take ...": what the command accepts for a length.
std::string whatLengthTakes(uint32_t bits) {
  const std::string head = std::to_string(bits) + " bits take ";
  const PayloadLayout& layout = layoutOf(bits);
  // The unit of textLength depends on the layout: an exact count of characters for digit pairs and
  // binary digits, the most digits for a number, the most bytes for raw bytes.
  const size_t n = static_cast<size_t>(layout.textLength);
  switch (layout.kind) {
    // The six is fixed text here, while codeTextOption compares with textLength, so the two must
    // agree.
    case LayoutKind::kDigitPairs: return head + "exactly six digits (000000 to 999999)";
    case LayoutKind::kNumber: return head + "a number of 1 to " + std::to_string(n) + " digits";
    case LayoutKind::kBinaryDigits:
      return head + "exactly " + std::to_string(n) + " characters 0 or 1";
    case LayoutKind::kBytes: break;
  }
  return head + (n == 1 ? "1 character" : "1 to " + plural(n, "character")) + ", or --hex with " +
         (n == 1 ? "1 byte" : "1 to " + plural(n, "byte"));
}

// As decode and listen print the code when they receive it.
std::string shownAsReceived(const std::string& received, uint32_t bits) {
  // Fills in a successful decode by hand, so that outcomeText formats the code just as it does for
  // a real one; the false leaves the speed out.
  DecodeOutcome outcome;
  outcome.ok = true;
  outcome.decoded = true;
  outcome.payload = received;
  return outcomeText(outcome, static_cast<int>(bits), false);
}

// Returns 0 to 15, or -1 for anything that is not a hex digit: 'F' is lowered to 'f' and gives 15.
// The cast to unsigned char matters because std::tolower is undefined for negative values.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string quotedText(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned char, bytes from 0x80 up compare as 128 to 255 and print as two hex digits; a
  // signed char could be negative here.
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch >= 0x7F || ch == '"' || ch == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", ch);
      out += escaped;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

// Needs a supported length in bits and exactly one of code and hex. Either path checks the input
// first, then fills text, received and shown.
CodeText codeTextOption(const std::string* code, const std::string* hex, uint32_t bits) {
  if (code != nullptr && hex != nullptr) {
    throw UsageError{"--code and --hex cannot both be given; " + whatLengthTakes(bits)};
  }
  if (code == nullptr && hex == nullptr) {
    throw UsageError{"--code is required; " + whatLengthTakes(bits)};
  }
  CodeText t;
  if (hex != nullptr) {
    const std::string shown = "--hex " + *hex;
    if (!isRawLength(bits)) {
      throw UsageError{shown + " is not usable with --bits " + std::to_string(bits) + "; " +
                       whatLengthTakes(bits)};
    }
    std::string digits = *hex;
    // A bare "0x" keeps its x and is refused by hexValue below; "0x41" becomes "41".
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      digits.erase(0, 2);
    }
    const size_t bytes = static_cast<size_t>(layoutOf(bits).textLength);
    // An odd count is refused before the loop, so digits[i + 1] is in range.
    bool ok = !digits.empty() && digits.size() % 2 == 0 && digits.size() / 2 <= bytes;
    for (size_t i = 0; ok && i < digits.size(); i += 2) {
      const int high = hexValue(digits[i]);
      const int low = hexValue(digits[i + 1]);
      ok = high >= 0 && low >= 0;
      // "4142" gives 4 * 16 + 1 = 65, then 66: the text "AB".
      if (ok) t.text += static_cast<char>(high * 16 + low);
    }
    if (!ok) {
      throw UsageError{shown + " is not usable; " + std::to_string(bits) +
                       " bits take --hex with " +
                       (bytes == 1 ? "1 byte" : "1 to " + plural(bytes, "byte")) +
                       " as pairs of hex digits (as 41" + std::string(bytes > 1 ? "42" : "") + ")"};
    }
    // The beacon's text ends at its first zero byte (the bytes after it are
    // zero): a zero byte can be followed only by zero bytes.
    const size_t zero = t.text.find('\0');
    // "4100" passes, "410042" is refused.
    if (zero != std::string::npos && t.text.find_first_not_of('\0', zero) != std::string::npos) {
      throw UsageError{shown + " is not usable; a zero byte can be followed only by zero bytes"};
    }
    t.received.assign(t.text);
    // With a textLength of 4, "4100" is received as 41 00 00 00.
    t.received.resize(bytes, '\0');
    t.shown = shownAsReceived(t.received, bits);
    // Without a zero byte, zero is npos, the largest size_t, and the text keeps its size. Hex of
    // only zero bytes leaves the text empty.
    t.text.resize(std::min(t.text.size(), zero));
    return t;
  }

  const std::string& c = *code;
  const PayloadLayout& layout = layoutOf(bits);
  const size_t n = static_cast<size_t>(layout.textLength);
  bool ok = false;
  switch (layout.kind) {
    case LayoutKind::kDigitPairs: ok = c.size() == n && allDigits(c, "0123456789"); break;
    // Leading zeros count towards the digits allowed.
    case LayoutKind::kNumber: ok = !c.empty() && c.size() <= n && allDigits(c, "0123456789"); break;
    case LayoutKind::kBinaryDigits: ok = c.size() == n && allDigits(c, "01"); break;
    case LayoutKind::kBytes: ok = !c.empty() && c.size() <= n; break;
  }
  if (!ok) {
    throw UsageError{"--code " + quotedText(c) + " is not " +
                     std::string(bits == 8 ? "an " : "a ") + std::to_string(bits) + "-bit code; " +
                     whatLengthTakes(bits)};
  }
  t.text = c;
  if (layout.kind == LayoutKind::kNumber) {
    // The receiver hands back the number's digits.
    const size_t first = c.find_first_not_of('0');
    // "007" is received as "7" and "000" as "0", while text keeps what was typed.
    t.received = first == std::string::npos ? "0" : c.substr(first);
  } else {
    t.received = c;
    // Missing raw bytes are zero.
    if (isRawLength(bits)) t.received.resize(n, '\0');
  }
  t.shown = shownAsReceived(t.received, bits);
  return t;
}

}  // namespace tonebeacon::cli

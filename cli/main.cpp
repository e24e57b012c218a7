// tonebeacon: the command. Every refusal is one line on standard error in
// our own words, naming the argument and what it allows, with exit code 2.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "dsp/pool.h"
#include "tonebeacon.h"

namespace tonebeacon::cli {

namespace {

// Builds the tonebeacon command line with CLI11, runs the chosen subcommand and turns refused
// input into one line on standard error with exit code 2. main registers the subcommands first,
// then adds footers, --threads and placeholders to them, because those later steps look up what is
// already registered. The first word is checked before CLI11 parses, and CLI11's own exceptions
// pass through translate, which digs the option name out of the exception text and rebuilds the
// sentence from the option's help. The refusals therefore depend on the wording of CLI11's
// messages and on the descriptions and type names set on the options.
const char* const kTopFooter =
    "Examples:\n"
    "  tonebeacon encode --code 123456 --bits 20 -o beacon.wav\n"
    "  tonebeacon play beacon.wav\n"
    "  tonebeacon check\n"
    "  tonebeacon listen --bits 20\n"
    "  tonebeacon decode recording.wav --bits 20\n"
    "  tonebeacon plot recording.wav --bits 20 -o recording.png\n"
    "Run tonebeacon COMMAND --help for the options and examples of one command.";

// The placeholder of a value in every command's help.
struct Placeholder {
  // Matched with check_name, so it is written with its dashes for an option and bare for a
  // positional, as in "files".
  const char* option;
  const char* type;
};
constexpr Placeholder kPlaceholders[] = {
    {"--bits", "N"},   {"--mode", "M"},    {"--rate", "R"},
    {"--volume", "V"}, {"--code", "TEXT"}, {"files", "FILE"},
};

// A flag: an option that takes no value.
bool isFlag(const CLI::Option* opt) {
  // The second test catches a flag that has been given a type name but still accepts no items.
  return opt->get_type_name().empty() || opt->get_items_expected_max() == 0;
}

// Joins the names in registration order, with last before the final one: "a, b or c" for ", " and
// " or ". The filter that accepts everything matters, since get_subcommands() without one returns
// just the subcommands already parsed.
std::string commandNames(const CLI::App& app, const char* separator, const char* last) {
  const std::vector<const CLI::App*> subs =
      app.get_subcommands([](const CLI::App*) { return true; });
  std::string names;
  for (size_t i = 0; i < subs.size(); ++i) {
    if (i > 0) names += i + 1 == subs.size() ? last : separator;
    names += subs[i]->get_name();
  }
  return names;
}

// How a message names an option: -o rather than --output, a positional by
// its placeholder.
std::string shownName(const CLI::Option* opt) {
  // The positional test comes first because a positional may have no dashed name at all. CLI11
  // refuses an option without any name, so once the first two tests fail a long name must exist
  // and front() is valid.
  if (opt->get_positional()) return opt->get_type_name();
  if (!opt->get_snames().empty()) return "-" + opt->get_snames().front();
  return "--" + opt->get_lnames().front();
}

// The option's help line as the tail of a message: what it allows.
std::string allowed(const CLI::Option* opt) {
  std::string text = opt->get_description();
  // Lowers the first letter so the text reads on inside brackets: "Threads the" becomes "threads
  // the". Two capitals in a row are kept, so "WAV file" stays as it is. The casts are needed
  // because isupper and tolower are undefined for negative char values.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string optionList(const CLI::App* sub) {
  std::vector<std::string> names;
  for (const CLI::Option* opt : sub->get_options()) {
    // Help is left out, so a subcommand that has nothing else yields an empty list, which
    // unexpectedWord words as taking no arguments.
    if (opt == sub->get_help_ptr()) continue;
    names.push_back(shownName(opt));
  }
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += i + 1 == names.size() ? " or " : ", ";
    list += names[i];
  }
  return list;
}

// The first word CLI11 did not take, as one line; empty when there is none.
std::string unexpectedWord(const CLI::App* sub) {
  const std::vector<std::string> extras = sub->remaining();
  if (extras.empty()) return "";
  const std::string& word = extras.front();
  const std::string command = sub->get_name();
  const std::string options = optionList(sub);
  if (options.empty()) {
    // A word with a dash is cut at "=", so "--rate=5" is named as "--rate"; without "=" find gives
    // npos and the whole word stays. A lone "-" counts as a plain word and is quoted.
    return (word.size() > 1 && word[0] == '-' ? word.substr(0, word.find('='))
                                              : "\"" + word + "\"") +
           " is not expected by " + command + "; it takes no arguments (see tonebeacon " + command +
           " --help)";
  }
  if (word.size() > 1 && word[0] == '-') {
    std::string name = word.substr(0, word.find('='));
    return name + " is not an option of " + command + "; use " + options + " (see tonebeacon " +
           command + " --help)";
  }
  return "\"" + word + "\" is not expected by " + command + "; its options are " + options +
         " (see tonebeacon " + command + " --help)";
}

// The name CLI11 put at the start of its message, before the given marker.
std::string nameBefore(const std::string& message, const char* marker) {
  // A missing marker gives an empty name, which findOption answers with null, so a message of
  // another shape ends in the general refusal.
  const size_t at = message.find(marker);
  return at == std::string::npos ? std::string() : message.substr(0, at);
}

const CLI::Option* findOption(const CLI::App* sub, const std::string& name) {
  if (sub == nullptr || name.empty()) return nullptr;
  for (const CLI::Option* opt : sub->get_options()) {
    if (opt->check_name(name)) return opt;
  }
  return nullptr;
}

// One line in our words for what CLI11 refused.
std::string translate(const CLI::App& app, const CLI::ParseError& e) {
  // Without a filter this returns the subcommands met while parsing, which are recorded even when
  // the parse then failed.
  const std::vector<CLI::App*> parsed = app.get_subcommands();
  const CLI::App* sub = parsed.empty() ? nullptr : parsed.front();
  if (sub != nullptr) {
    // A leftover word is reported before the exception's type is looked at, since a mistyped
    // option can also surface as a required one that is missing.
    const std::string word = unexpectedWord(sub);
    if (!word.empty()) return word;
  }
  const std::string message = e.what();
  const std::string command = sub != nullptr ? sub->get_name() : "tonebeacon";
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
    const CLI::Option* opt = findOption(sub, nameBefore(message, " is required"));
    if (opt != nullptr && opt->get_positional()) {
      // The positional shows its placeholder here, so a missing "files" reads as "needs FILE".
      return command + " needs " + shownName(opt) + " (" + allowed(opt) + ")";
    }
    if (opt != nullptr) return shownName(opt) + " is required (" + allowed(opt) + ")";
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    std::string name = nameBefore(message, ":");
    // The name ends at a colon in some of these messages and at " was given" in others.
    if (name.empty()) name = nameBefore(message, " was given");
    const CLI::Option* opt = findOption(sub, name);
    if (opt != nullptr) {
      // Tested before the flag case, so a repeated flag is told it was repeated, not that it takes
      // no value.
      if (message.find("At Most") != std::string::npos) {
        return shownName(opt) + " is given more than once; give it once (" + allowed(opt) + ")";
      }
      if (isFlag(opt)) return name + " takes no value";
      const int count = opt->get_items_expected_min();
      return shownName(opt) +
             (count > 1 ? " needs " + std::to_string(count) + " values (" : " needs a value (") +
             allowed(opt) + ")";
    }
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) {
    std::string name = nameBefore(message, " =");
    const std::string prefix = "Could not convert: ";
    // From "Could not convert: --bits = abc" the cut at " =" leaves "Could not convert: --bits",
    // and erasing the prefix leaves "--bits". A message without " =" falls back to the text before
    // its colon.
    if (name.rfind(prefix, 0) == 0) name.erase(0, prefix.size());
    if (name.empty()) name = nameBefore(message, ":");
    const CLI::Option* opt = findOption(sub, name);
    if (opt != nullptr && isFlag(opt)) return name + " takes no value";
    if (opt != nullptr) return shownName(opt) + " cannot take that value (" + allowed(opt) + ")";
  }
  // Reached by other kinds of parse error and by messages whose option was not found.
  return "the arguments of " + command + " cannot be read; see tonebeacon " + command + " --help";
}

// Words before CLI11 sees them: no command, an unknown command or an
// unknown option in front of the command.
std::string checkCommandWord(const CLI::App& app, int argc, char** argv) {
  const std::string commands = commandNames(app, ", ", " or ");
  if (argc < 2) return "a command is required: " + commands + " (see tonebeacon --help)";
  const std::string word = argv[1];
  // An empty result means not refused; CLI11 handles these four itself.
  if (word == "--help" || word == "-h" || word == "--version" || word == "-V") return "";
  if (word.size() > 1 && word[0] == '-') {
    return word.substr(0, word.find('=')) + " is not an option of tonebeacon; use --help, " +
           "--version or a command: " + commands;
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == word) return "";
  }
  return "\"" + word + "\" is not a command; use " + commands + " (see tonebeacon --help)";
}

}  // namespace
}  // namespace tonebeacon::cli

int main(int argc, char** argv) {
  using namespace tonebeacon::cli;
  CLI::App app{"tonebeacon: short codes (8 to 64 bits) over near-ultrasonic sound", "tonebeacon"};
  app.require_subcommand(1);
  app.footer(kTopFooter);
  app.set_version_flag("-V,--version", std::string("tonebeacon ") + TonebeaconVersion(),
                       "Print the version and exit");
  // The braces evaluate left to right, so this order is also the order of the names in the
  // refusals.
  const Command commands[] = {addEncodeCommand(app),   addPlayCommand(app),   addCheckCommand(app),
                              addDecodeCommand(app),   addListenCommand(app), addPlotCommand(app),
                              addDurationCommand(app), addDevicesCommand(app)};
  app.get_subcommand("decode")->footer(
      "Examples:\n"
      "  tonebeacon decode recording.wav --bits 20\n"
      "  tonebeacon encode --code 12345678 --bits 27 -o - | tonebeacon decode - --bits 27\n"
      "  tonebeacon decode kiosk.wav desk.flac --bits N --mode M --doppler --json\n"
      "One line per beacon heard, with the seconds from its first to its last frame, or\n"
      "\"not decoded\" and the level. Exit code 0 when every file decoded, 1 when one did\n"
      "not, 2 on an error.");
  // The commands that decode take the limit of the library's threads; it is
  // applied before the command runs.
  for (const char* name : {"decode", "listen"}) {
    // get_subcommand throws for an unknown name, and this runs outside the try below, so both
    // commands must be registered by now.
    app.get_subcommand(name)
        ->add_option_function<std::string>(
            "--threads",
            [](const std::string& text) {
              char* end = nullptr;
              const long threads = std::strtol(text.c_str(), &end, 10);
              // *end rejects trailing text such as "4x", and a number too large for long is
              // clamped by strtol and fails the upper limit. The range also makes the cast to int
              // lossless.
              if (text.empty() || *end != '\0' || threads < 1 || threads > 64) {
                // The value is taken as a string so this message replaces CLI11's conversion
                // error. The callback runs inside app.parse, so the throw reaches the handlers at
                // the end of main.
                throw UsageError{
                    "--threads takes a whole number of threads from 1 to 64 (1 "
                    "keeps the work on one thread)"};
              }
              tonebeacon::setThreadLimit(static_cast<int>(threads));
            },
            "Threads the decoding may use, this one included (default: one per core, at most "
            "16; 1 keeps it on one thread)")
        ->type_name("N");
  }
  // Must follow the last added option and precede parsing, because both the help and shownName
  // read the type name. Options missing from the table keep the type they had.
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    for (CLI::Option* opt : sub->get_options([](CLI::Option*) { return true; })) {
      for (const Placeholder& p : kPlaceholders) {
        if (opt->check_name(p.option)) opt->type_name(p.type);
      }
    }
  }

  const std::string refused = checkCommandWord(app, argc, argv);
  if (!refused.empty()) {
    std::fprintf(stderr, "tonebeacon: %s\n", refused.c_str());
    return 2;
  }
  try {
    app.parse(argc, argv);
    // The one subcommand given runs, and its status is the command's.
    for (const Command& c : commands) {
      // Runs inside the try, so a UsageError thrown by the command itself also ends as one line
      // and exit code 2.
      if (c.app->parsed()) return c.run();
    }
    return 2;
  } catch (const CLI::Success& e) {  // --help, --version
    // Success derives from ParseError, so it has to be caught first; otherwise --help would be
    // reported as a refusal. exit prints the text and returns 0.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "tonebeacon: %s\n", translate(app, e).c_str());
    return 2;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tonebeacon: %s\n", e.message.c_str());
    return 2;
  }
}

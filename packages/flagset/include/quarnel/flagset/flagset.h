// The command-line option reader shared by both programs.
//
// An option is written with one or two dashes (-profile, --profile); its value follows
// after "=" in the same word or as the next word, whatever that word looks like. A
// yes/no option takes no next word, only an optional "=value". Reading stops at the
// first word that does not begin with "-", at a lone "-" (kept), or after "--"
// (dropped); every later word is an operand. An undefined -h or -help writes the usage
// listing and fails with ErrHelp. Any other failure writes its message, a line feed and
// the usage listing to the set's output and returns the message as the error's text.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarnel/base/error.h"

namespace quarnel {

// A help request: -h, -help or --help when the set defines no such option.
extern const ErrorKind ErrHelp;  // text "flag: help requested"

// An option with a value type of its own; each use is handed to set(), so a value that
// collects its uses is a repeatable option. Its kind word in the usage listing is "value".
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Takes one use of the option. The error's text becomes the reason of the
  // "invalid value" message.
  [[nodiscard]] virtual Result<void> set(std::string_view text) = 0;
  // The current value as text. Read once, when the option is defined, as its default.
  [[nodiscard]] virtual std::string string() const = 0;
};

class FlagSet {
 public:
  // `name` titles the usage listing; `output` receives messages and the listing.
  FlagSet(std::string name, std::ostream& output);

  // Each definition stores the default in the target at once. Targets must outlive
  // the set. Defining a name twice makes parse() fail.
  void stringVar(std::string* target, std::string name, std::string defaultValue,
                 std::string usage);
  void boolVar(bool* target, std::string name, bool defaultValue, std::string usage);
  // A signed 64-bit integer in decimal, or with the prefix 0x (hexadecimal), 0o or a
  // leading 0 (octal), or 0b (binary), after an optional sign.
  void intVar(std::int64_t* target, std::string name, std::int64_t defaultValue,
              std::string usage);
  void var(FlagValue* value, std::string name, std::string usage);

  // Words that, where an option could begin, end option reading and stay as the first
  // operand, as a word without a dash does.
  void setOperandWords(std::vector<std::string> words);

  // Reads the options from the front of `args` and keeps the rest as operands.
  [[nodiscard]] Result<void> parse(std::span<const std::string> args);

  [[nodiscard]] const std::string& name() const { return name_; }
  // The words after the options; empty until parse() succeeds.
  [[nodiscard]] const std::vector<std::string>& args() const { return operands_; }
  // "Usage of <name>:" and one entry per option in byte order of the names.
  [[nodiscard]] std::string usage() const;

 private:
  struct Option {
    std::variant<std::string*, bool*, std::int64_t*, FlagValue*> target;
    std::string usage;
    std::string defaultNote;  // " (default ...)", or empty when the default is zero
  };

  void define(std::string name, Option option);
  [[nodiscard]] Result<void> parseOption(std::string_view word,
                                         std::span<const std::string> args, std::size_t& next);
  [[nodiscard]] std::unexpected<Error> failure(std::string message);

  std::string name_;
  std::ostream& output_;
  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::string> operandWords_;
  std::vector<std::string> operands_;
  std::optional<Error> definitionError_;
};

}  // namespace quarnel

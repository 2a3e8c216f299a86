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

// The options of one program or command. Not safe to use from several threads at once.
class FlagSet {
 public:
  // `name` titles the usage listing; `output` receives messages and the listing and
  // must outlive the set.
  FlagSet(std::string name, std::ostream& output);

  // Each definition stores the default in the target at once. Targets must outlive
  // the set. `name` is written without dashes. Defining a name twice keeps the first
  // definition and makes parse() fail with "<set name> flag redefined: <name>", which
  // is not written to the output. The usage listing notes a default that is not the
  // zero value: " (default <quoted text>)", " (default true)", " (default <n>)", or
  // " (default <text>)" for a FlagValue.
  void stringVar(std::string* target, std::string name, std::string defaultValue,
                 std::string usage);
  // A yes/no option: "-name" alone sets true; "-name=v" takes v among 1 t T TRUE true
  // True and 0 f F FALSE false False.
  void boolVar(bool* target, std::string name, bool defaultValue, std::string usage);
  // A signed 64-bit integer in decimal, or with the prefix 0x (hexadecimal), 0o or a
  // leading 0 (octal), or 0b (binary), after an optional sign. Reasons of its "invalid
  // value" message: "parse error", "value out of range".
  void intVar(std::int64_t* target, std::string name, std::int64_t defaultValue,
              std::string usage);
  // An option of the value's own type; `value` keeps its current value as the default.
  void var(FlagValue* value, std::string name, std::string usage);

  // Words that, where an option could begin, end option reading and stay as the first
  // operand, as a word without a dash does.
  void setOperandWords(std::vector<std::string> words);

  // Reads the options from the front of `args` (the program's name not among them),
  // stores each in its target as it is read, and keeps the rest as operands; a later
  // use of an option overwrites an earlier one. Errors, each written to the output
  // with the usage listing: "bad flag syntax: <word>" (a name after the dashes that is
  // empty or begins with "-" or "="), "flag provided but not defined: -<name>", "flag
  // needs an argument: -<name>", "invalid boolean value <quoted> for -<name>: parse
  // error", "invalid value <quoted> for flag -<name>: <reason>"; ErrHelp as described
  // above. Options read before a failure stay stored.
  [[nodiscard]] Result<void> parse(std::span<const std::string> args);

  // The name given to the constructor.
  [[nodiscard]] const std::string& name() const { return name_; }
  // The words after the options; empty until parse() succeeds.
  [[nodiscard]] const std::vector<std::string>& args() const { return operands_; }
  // "Usage of <name>:" and one entry per option in byte order of the names: a line
  // "  -<option> <kind>" (kind "string", "int", "value", none for yes/no), then a line
  // of four spaces, a tab, the usage text and the default note. Each line ends in "\n".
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

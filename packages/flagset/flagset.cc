/*
 * Reads command-line options into variables that the caller owns, and writes errors and usage to
 * the caller's stream; the targets must outlive the parsing. Defining an option stores its default
 * in the target at once (a FlagValue keeps its own state) and fixes the default note of the
 * listing. parse then walks the words and hands each option to parseOption, which looks it up and
 * stores the value. A name defined twice is remembered and reported by parse. Values stored before
 * a failing word stay stored.
 */
#include "quarnel/flagset/flagset.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <ostream>
#include <utility>

#include "quarnel/base/text.h"

namespace quarnel {

// The kind of error that marks a request for help, so that callers can tell it from a bad option.
const ErrorKind ErrHelp{"flag: help requested"};

namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// The yes/no spellings: 1 t T TRUE true True, 0 f F FALSE false False.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == no) return false;
  }
  return std::nullopt;
}

// Splits off a base prefix: 0x/0X, 0o/0O, 0b/0B, or a leading 0 before more digits.
int takeBase(std::string_view& digits) {
  // A lone "0" stays decimal, and digits[1] exists below.
  if (digits.size() < 2 || digits[0] != '0') return 10;
  switch (digits[1]) {
    case 'x': case 'X': digits.remove_prefix(2); return 16;
    case 'o': case 'O': digits.remove_prefix(2); return 8;
    case 'b': case 'B': digits.remove_prefix(2); return 2;
    // The zero is dropped and the rest read as octal: "017" leaves "17", which is 15, while "08"
    // leaves "8", which is no octal digit.
    default: digits.remove_prefix(1); return 8;
  }
}

// A signed 64-bit integer: optional sign, optional base prefix, then digits only.
// The error is the reason of the "invalid value" message.
std::expected<std::int64_t, std::string_view> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const int base = takeBase(s);
  std::uint64_t magnitude = 0;
  // Unsigned parsing takes no sign, so "+-1" and "0x-1" stay errors.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Comes before the range check: from_chars passes over all the digits even when they overflow,
  // so "99999999999999999999x" is a parse error and not a range error.
  if (s.empty() || end != s.data() + s.size()) return std::unexpected(kParseError);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Negative numbers reach one further: 2^63 is accepted after a minus sign and refused without
  // one.
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return std::unexpected(kRangeError);
  }
  if (ec != std::errc()) return std::unexpected(kParseError);
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // -2^63 has no positive counterpart; negate in unsigned arithmetic.
  return static_cast<std::int64_t>(0 - magnitude);
}

// Stores one value in an option that takes one; the error is the message's reason.
Result<void> assign(std::variant<std::string*, bool*, std::int64_t*, FlagValue*>& target,
                    std::string_view text) {
  if (auto* s = std::get_if<std::string*>(&target)) {
    **s = text;
    return {};
  }
  if (auto* n = std::get_if<std::int64_t*>(&target)) {
    auto parsed = parseInt(text);
    if (!parsed) return fail(std::string(parsed.error()));
    **n = *parsed;
    return {};
  }
  // parseOption deals with yes/no options itself, so only a FlagValue* is left here; std::get
  // would throw on a bool*.
  return std::get<FlagValue*>(target)->set(text);
}

}  // namespace

FlagSet::FlagSet(std::string name, std::ostream& output)
    : name_(std::move(name)), output_(output) {}

void FlagSet::define(std::string name, Option option) {
  auto [it, added] = options_.try_emplace(std::move(name), std::move(option));
  // The first definition stays in the map, and only the first duplicate is recorded.
  if (!added && !definitionError_) {
    definitionError_ = Error(name_ + " flag redefined: " + it->first);
  }
}

void FlagSet::stringVar(std::string* target, std::string name, std::string defaultValue,
                        std::string usage) {
  // Built before defaultValue is moved into the target.
  std::string note = defaultValue.empty() ? "" : " (default " + quote(defaultValue) + ")";
  *target = std::move(defaultValue);
  define(std::move(name), {target, std::move(usage), std::move(note)});
}

void FlagSet::boolVar(bool* target, std::string name, bool defaultValue, std::string usage) {
  *target = defaultValue;
  define(std::move(name), {target, std::move(usage), defaultValue ? " (default true)" : ""});
}

void FlagSet::intVar(std::int64_t* target, std::string name, std::int64_t defaultValue,
                     std::string usage) {
  *target = defaultValue;
  std::string note =
      defaultValue == 0 ? "" : " (default " + std::to_string(defaultValue) + ")";
  define(std::move(name), {target, std::move(usage), std::move(note)});
}

void FlagSet::var(FlagValue* value, std::string name, std::string usage) {
  // Read once, so values set later do not appear as defaults in the usage.
  std::string text = value->string();
  std::string note = text.empty() ? "" : " (default " + text + ")";
  define(std::move(name), {value, std::move(usage), std::move(note)});
}

void FlagSet::setOperandWords(std::vector<std::string> words) {
  operandWords_ = std::move(words);
}

Result<void> FlagSet::parse(std::span<const std::string> args) {
  // Cleared first, so a failed parse leaves no operands from an earlier call.
  operands_.clear();
  if (definitionError_) return fail(*definitionError_);
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& word = args[next];
    if (word.size() < 2 || word[0] != '-') break;
    // Tested before next advances, so the operand word itself is kept; "--" is tested after, and
    // so is dropped.
    if (std::ranges::find(operandWords_, word) != operandWords_.end()) break;
    ++next;
    if (word == "--") break;
    QUARNEL_TRY(parseOption(word, args, next));
  }
  operands_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return {};
}

// Reads the option in `word`; `next` indexes the word after it and moves past a value
// taken from there.
Result<void> FlagSet::parseOption(std::string_view word, std::span<const std::string> args,
                                  std::size_t& next) {
  // parse passes only words of two or more characters, so word[1] exists. A third dash, as in
  // "---s", stays at the front of name and is refused.
  std::string_view name = word.substr(word[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return failure("bad flag syntax: " + std::string(word));
  }
  std::optional<std::string_view> value;
  // Only the first "=" splits: "-s=a=b" has the value "a=b", and "-s=" has an empty value, not a
  // missing one.
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  auto it = options_.find(name);
  if (it == options_.end()) {
    // Reached only when the name is not defined, so a program can have its own h or help option.
    if (name == "h" || name == "help") {
      output_ << usage();
      return fail(Error(ErrHelp, std::string(ErrHelp.name)));
    }
    return failure("flag provided but not defined: -" + std::string(name));
  }
  auto& target = it->second.target;
  if (auto* flag = std::get_if<bool*>(&target)) {
    // Without "=" the option is simply true and the next word is not consumed: "-b false" turns b
    // on and leaves "false" as an operand.
    std::optional<bool> on = value ? parseBool(*value) : true;
    if (!on) {
      return failure("invalid boolean value " + quote(*value) + " for -" + std::string(name) +
                     ": " + std::string(kParseError));
    }
    **flag = *on;
    return {};
  }
  if (!value) {
    if (next == args.size()) return failure("flag needs an argument: -" + std::string(name));
    // Taken whatever it looks like, which lets "-n -3" store a negative number.
    value = args[next++];
  }
  if (auto stored = assign(target, *value); !stored) {
    return failure("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " +
                   stored.error().text());
  }
  return {};
}

// Used for each failure in parseOption but the help request, which writes the usage without a
// message.
std::unexpected<Error> FlagSet::failure(std::string message) {
  output_ << message << '\n' << usage();
  return fail(std::move(message));
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [optionName, option] : options_) {
    // In the order of the alternatives of Option::target.
    static constexpr std::string_view kKindWords[] = {" string", "", " int", " value"};
    out += "  -" + optionName;
    out += kKindWords[option.target.index()];
    out += "\n    \t" + option.usage + option.defaultNote + "\n";
  }
  return out;
}

}  // namespace quarnel

// What a user types: the option reader on argv vectors (the words of the input,
// separated by NUL bytes) with the options of quarnel call, the --file bindings and
// --data parameters among them; service references; environment defaults.
//  - options reading stops where it is documented to: the operands are the last words
//    of argv, after a "--" that is dropped when one ended reading;
//  - a service reference that parses is given back by its key and version;
//  - an environment default is the fallback or the trimmed, non-blank value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "call_command.h"
#include "catalog/catalog.h"
#include "fuzz_support.h"
#include "quarnel/base/env.h"
#include "quarnel/flagset/flagset.h"
#include "quarnel/base/text.h"

namespace quarnel::fuzz {
namespace {

void checkOptions(const std::vector<std::string>& args) {
  std::ostringstream output;
  FlagSet flags("call", output);
  std::string data, dataFile, maxAmount, idempotencyKey;
  bool yes = false;
  std::int64_t limit = 0;
  cli::FileBindings files;
  flags.stringVar(&data, "data", "{}", "request parameters as a JSON object");
  flags.stringVar(&dataFile, "data-file", "", "read request parameters from a JSON file");
  flags.stringVar(&maxAmount, "max-amount-atomic", "", "hard payment limit in atomic units");
  flags.stringVar(&idempotencyKey, "idempotency-key", "", "idempotency key");
  flags.boolVar(&yes, "yes", false, "skip the terminal confirmation");
  flags.intVar(&limit, "limit", 20, "maximum number of rows");
  flags.var(&files, "file", "file binding in field=/path form; repeatable");
  flags.setOperandWords({"--help", "--version"});
  auto parsed = flags.parse(args);
  if (!parsed) {
    require(!output.str().empty() || parsed.error().is(ErrHelp),
            "a refused option line wrote no message");
    return;
  }
  const auto& operands = flags.args();
  require(operands.size() <= args.size(), "more operands than words");
  const std::size_t first = args.size() - operands.size();
  require(std::equal(operands.begin(), operands.end(), args.begin() + first),
          "the operands are not the last words");
  if (first > 0 && args[first - 1] == "--") {
    // Reading ended at "--" (or "--" was an option's value).
  } else if (first < args.size()) {
    const std::string& word = args[first];
    require(word.empty() || word[0] != '-' || word == "-" || word == "--help" ||
                word == "--version",
            "reading stopped at a word that looks like an option", word);
  }
  for (const auto& [field, path] : files.bindings()) {
    require(!field.empty() && !path.empty(), "a file binding has an empty side");
    require(trimSpace(field) == field && trimSpace(path) == path, "a file binding is untrimmed");
  }
  // --data as the command reads it when no file is named; never a file from fuzz input.
  auto params = cli::requestParams(data, "");
  (void)params;
}

void checkServiceRef(std::string_view reference) {
  auto parsed = parseServiceRef(reference);
  if (!parsed) return;
  require(!parsed->key.empty(), "a service reference with an empty key");
  require(trimSpace(parsed->key) == parsed->key, "a service reference key is untrimmed");
  require(parsed->hasVersion == (parsed->version > 0), "version and hasVersion disagree");
  if (parsed->hasVersion) {
    auto again = parseServiceRef(parsed->key + "@" + std::to_string(parsed->version));
    require(again.has_value() && *again == *parsed, "key@version does not read back");
  } else if (parsed->key.find('@') == std::string::npos) {
    auto again = parseServiceRef(parsed->key);
    require(again.has_value() && *again == *parsed, "a bare key does not read back");
  }
}

void checkEnvironmentDefault(std::string_view value) {
  const std::string text(value.substr(0, value.find('\0')));
  ::setenv("QUARNEL_FUZZ_OPTION", text.c_str(), 1);
  const std::string got = envOr("QUARNEL_FUZZ_OPTION", "fallback");
  if (got != "fallback") {
    require(!got.empty() && trimSpace(got) == got && text.find(got) != std::string::npos,
            "an environment default is not the trimmed value", got);
  } else {
    require(isBlank(text) || trimSpace(text) == "fallback", "a set value was ignored", text);
  }
}

}  // namespace
}  // namespace quarnel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::fuzz;
  const std::string_view text = asText(data, size);
  std::vector<std::string> args;
  for (std::string_view word : splitInput(text, std::string_view("\0", 1), 64)) {
    args.emplace_back(word);
  }
  checkOptions(args);
  checkServiceRef(text);
  if (!args.empty()) checkEnvironmentDefault(args.front());
  return 0;
}

// The inputs of quarnel call: file bindings from the repeatable --file option and the
// request parameters from --data or --data-file.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "quarnel/base/error.h"
#include "quarnel/flagset/flagset.h"

namespace quarnel::cli {

// The --file option: input field name to local file path, each field at most once.
class FileBindings final : public FlagValue {
 public:
  // Splits "field=path" at the first "=" and trims both sides; the path may hold "=".
  // Errors: "--file must use field=/path form"; "file field %q was provided more than
  // once".
  [[nodiscard]] Result<void> set(std::string_view text) override;
  // field=path pairs joined with ","; empty without bindings.
  [[nodiscard]] std::string string() const override;

  [[nodiscard]] const std::map<std::string, std::string>& bindings() const { return bindings_; }

 private:
  std::map<std::string, std::string> bindings_;
};

// The request parameters: the file at dataFile (untrimmed) when its trimmed path is
// not blank, else the data text as typed; either must hold one JSON object. A data
// file together with inline data other than blank or "{}" is refused. Errors: "--data
// and --data-file cannot be used together"; "read --data-file: %w"; "request data
// must be a JSON object".
[[nodiscard]] Result<boost::json::object> requestParams(std::string_view data,
                                                        std::string_view dataFile);

}  // namespace quarnel::cli

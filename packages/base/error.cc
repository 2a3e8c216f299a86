/*
 * Builds errors and searches their cause chains. Each constructor and wrap fills a newly allocated
 * state before handing the error out, so copies made later share a finished state.
 */
#include "quarnel/base/error.h"

namespace quarnel {

Error::Error(std::string text) : state_(std::make_shared<State>()) {
  state_->text = std::move(text);
}

Error::Error(const ErrorKind& kind, std::string text) : Error(std::move(text)) {
  state_->kind = &kind;
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  Error e(std::string(prefix) + cause.text());
  // The copy shares the cause's state, so the wrapper does not need the caller's object to live
  // on.
  e.state_->cause = std::make_shared<const Error>(cause);
  return e;
}

Error Error::wrap(const ErrorKind& kind, std::string_view prefix, const Error& cause) {
  Error e = wrap(prefix, cause);
  e.state_->kind = &kind;
  return e;
}

bool Error::is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind() == &kind) return true;
  }
  return false;
}

}  // namespace quarnel

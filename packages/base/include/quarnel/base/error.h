// Errors as values: a text, an optional identity, an optional wrapped cause and an
// optional structured payload. Copying is cheap; an Error never changes once made.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quarnel {

// The identity of a kind of error. Callers recognise an error by comparing the
// address of its kind, never its text.
// A kind is a namespace-scope constant (extern const ErrorKind ErrX{"..."}) that
// lives as long as the program; `name` is for people reading a debugger, not a text
// that callers see.
struct ErrorKind {
  std::string_view name;
};

// Copies share one immutable state; any number of threads may use one at once.
// Precondition of every kind argument: it outlives every error that names it.
class Error {
 public:
  // An error with this text and no kind, cause or payload.
  explicit Error(std::string text);
  // An error of `kind` with this text; the text is not taken from the kind.
  Error(const ErrorKind& kind, std::string text);

  // An error with a structured payload that callers can read back with as<T>(). T must
  // be copyable (it is held in a std::any).
  template <class T>
  [[nodiscard]] static Error withPayload(const ErrorKind& kind, std::string text, T payload) {
    Error e(kind, std::move(text));
    e.state_->payload = std::move(payload);
    return e;
  }

  // The format "<prefix>%w": the text is prefix + cause.text(), and the cause
  // stays attached so that is(), find() and as() still find it. The first form has no
  // kind of its own; the second gives the new error `kind`.
  [[nodiscard]] static Error wrap(std::string_view prefix, const Error& cause);
  [[nodiscard]] static Error wrap(const ErrorKind& kind, std::string_view prefix,
                                  const Error& cause);

  // wrap(kind, prefix, cause) that also carries a payload.
  template <class T>
  [[nodiscard]] static Error wrapWithPayload(const ErrorKind& kind, std::string_view prefix,
                                             const Error& cause, T payload) {
    Error e = wrap(kind, prefix, cause);
    e.state_->payload = std::move(payload);
    return e;
  }

  // The first error in the chain (this one included) of the given kind, or nullptr.
  [[nodiscard]] const Error* find(const ErrorKind& kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind() == &kind) return e;
    }
    return nullptr;
  }

  // The whole message, a wrapped cause's text included.
  [[nodiscard]] const std::string& text() const { return state_->text; }
  // The kind of this error alone (not of its causes), or nullptr.
  [[nodiscard]] const ErrorKind* kind() const { return state_->kind; }
  // The error this one wraps, or nullptr; valid as long as this error (or a copy) lives.
  [[nodiscard]] const Error* cause() const { return state_->cause.get(); }

  // True when this error or any error it wraps has the given kind.
  [[nodiscard]] bool is(const ErrorKind& kind) const;

  // The payload of the first error in the chain that carries a T (exactly T, no base or
  // conversion), or nullptr; valid as long as this error (or a copy) lives.
  template <class T>
  [[nodiscard]] const T* as() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* p = std::any_cast<T>(&e->state_->payload)) return p;
    }
    return nullptr;
  }

 private:
  struct State {
    std::string text;
    const ErrorKind* kind = nullptr;
    std::shared_ptr<const Error> cause;
    std::any payload;
  };
  std::shared_ptr<State> state_;
};

template <class T>
using Result = std::expected<T, Error>;


// Shorthand for returning an error from a function that returns a Result: fail("text")
// makes an Error with no kind, fail(error) passes one on unchanged.
[[nodiscard]] inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace quarnel

// Passes a failed Result on to the caller, whose own return type is a Result. The
// standard library of g++ 12 has no and_then/transform on std::expected, so this is
// the one form of "if (!x) return fail(x.error());" in the tree:
//   QUARNEL_TRY(expr);              // expr is a Result of any type; its value is dropped
//   QUARNEL_TRY(auto name, expr);   // declares name as the value of expr
//   QUARNEL_TRY(target, expr);      // assigns the value to an existing target
// expr is evaluated once; a comma in it must stand inside parentheses.
#define QUARNEL_TRY(...) \
  QUARNEL_TRY_PICK_(__VA_ARGS__, QUARNEL_TRY_ASSIGN_, QUARNEL_TRY_CHECK_, )(__VA_ARGS__)
#define QUARNEL_TRY_PICK_(a, b, name, ...) name
#define QUARNEL_TRY_CAT_(a, b) a##b
#define QUARNEL_TRY_TMP_(line) QUARNEL_TRY_CAT_(quarnel_try_, line)
#define QUARNEL_TRY_CHECK_(expr)                                                    \
  if (auto&& QUARNEL_TRY_TMP_(__LINE__) = (expr); !QUARNEL_TRY_TMP_(__LINE__))      \
  return ::quarnel::fail(std::move(QUARNEL_TRY_TMP_(__LINE__)).error())
#define QUARNEL_TRY_ASSIGN_(decl, expr)                                                 \
  auto&& QUARNEL_TRY_TMP_(__LINE__) = (expr);                                           \
  if (!QUARNEL_TRY_TMP_(__LINE__))                                                      \
    return ::quarnel::fail(std::move(QUARNEL_TRY_TMP_(__LINE__)).error());              \
  decl = std::move(*QUARNEL_TRY_TMP_(__LINE__))

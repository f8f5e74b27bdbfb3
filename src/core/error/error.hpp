// The error value every command returns: its own message and the chain of causes below it, outermost
// first. Components keep their own error types; a command wraps them here with its context, and the
// program entry is the one place that prints the chain.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/error/message.hpp"

namespace carrivo {

class Error;

namespace error_detail {

template <class E>
concept HasTextMember = requires(const E& e) {
  { e.text() } -> std::convertible_to<std::string>;
};
// A component error names what it carries inside by `cause()`: a pointer (null when there is none),
// an optional, a plain error value, or a variant of those (std::monostate when there is none).
template <class E>
concept HasCause = requires(const E& e) {
  e.cause();
};

template <class E>
std::string text_of(const E& e) {
  if constexpr (carrivo::HasMessage<E>) {
    return std::string(e.message());
  } else if constexpr (HasTextMember<E>) {
    return std::string(e.text());
  } else {
    return fmt::format("{}", e);
  }
}

template <class E>
void append_chain(const E& e, std::vector<std::string>& out);

template <class T>
inline constexpr bool kIsVariant = false;
template <class... T>
inline constexpr bool kIsVariant<std::variant<T...>> = true;

template <class C>
void append_cause(const C& c, std::vector<std::string>& out) {
  if constexpr (kIsVariant<C>) {
    std::visit(
        [&out](const auto& inner) {
          if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(inner)>, std::monostate>)
            append_cause(inner, out);
        },
        c);
  } else if constexpr (std::is_pointer_v<C>) {
    if (c) append_chain(*c, out);
  } else if constexpr (requires {
                         c.has_value();
                         *c;
                       }) {
    if (c.has_value()) append_chain(*c, out);
  } else {
    append_chain(c, out);
  }
}

}  // namespace error_detail

class Error {
 public:
  Error() = default;
  // An error made from text alone: no cause.
  static Error msg(std::string message) {
    Error e;
    e.message_ = std::move(message);
    return e;
  }
  // `message`, caused by `cause` and everything that caused it.
  template <class E>
  static Error context(std::string message, const E& cause) {
    Error e;
    e.message_ = std::move(message);
    error_detail::append_chain(cause, e.causes_);
    return e;
  }
  // A component error as a command error of its own: its text is the message, its causes follow.
  template <class E>
  static Error from(const E& error) {
    std::vector<std::string> chain;
    error_detail::append_chain(error, chain);
    Error e;
    e.message_ = std::move(chain.front());
    e.causes_.assign(std::make_move_iterator(chain.begin() + 1), std::make_move_iterator(chain.end()));
    return e;
  }
  // The same error with `outer` on top; the old message becomes the first cause.
  Error with_context(std::string outer) && {
    causes_.insert(causes_.begin(), std::move(message_));
    message_ = std::move(outer);
    return std::move(*this);
  }

  const std::string& message() const { return message_; }
  // The causes, outermost first (innermost last).
  const std::vector<std::string>& causes() const { return causes_; }

  // The text that follows "Error: " when the program ends with this error, line end included.
  std::string report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

namespace error_detail {

template <class E>
void append_chain(const E& e, std::vector<std::string>& out) {
  if constexpr (std::is_same_v<E, Error>) {
    out.push_back(e.message());
    out.insert(out.end(), e.causes().begin(), e.causes().end());
  } else {
    out.push_back(text_of(e));
    if constexpr (HasCause<E>) append_cause(e.cause(), out);
  }
}

}  // namespace error_detail

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

}  // namespace carrivo

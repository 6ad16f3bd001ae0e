/*
 * ErrorChain keeps its messages outermost first: context() puts a message in front, and one_line()
 * and report() format the whole list for the console. Every constructor shown gives at least one
 * message, which report() relies on when it reads front().
 */
#include "error_chain.h"

#include <exception>

#include <fmt/format.h>

#include "text.h"

namespace tallowmere_cli {

// A CoreError with a source becomes a chain of two, its message over the source's text.
ErrorChain::ErrorChain(const tallowmere_core::CoreError& error) : messages_{error.message()} {
  if (auto source = error.source()) messages_.push_back(std::move(*source));
}

ErrorChain ErrorChain::context(std::string message) && {
  messages_.insert(messages_.begin(), std::move(message));
  // told_ travels with the moved object, so a context put on top keeps the mark.
  return std::move(*this);
}

ErrorChain ErrorChain::told() && {
  told_ = true;
  return std::move(*this);
}

ErrorChain ErrorChain::context(std::string message) const& {
  // The lvalue form works on a copy, so the original chain is left unchanged.
  ErrorChain copy = *this;
  return std::move(copy).context(std::move(message));
}

std::string ErrorChain::one_line() const {
  std::string out;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    if (i) out += ": ";
    // A message may quote what a file or a client held; the chain stays one line.
    out += tallowmere_core::text::escape_control(messages_[i]);
  }
  return out;
}

namespace {
// Continuation lines of a multi-line message line up under its first character.
std::string indent_continuations(const std::string& message, std::size_t width) {
  std::string out;
  for (char c : message) {
    out += c;
    if (c == '\n') out.append(width, ' ');
  }
  return out;
}
}  // namespace

std::string ErrorChain::report() const {
  std::string out = messages_.front();
  if (messages_.size() == 1) return out;
  out += "\n\nCaused by:";
  const bool numbered = messages_.size() > 2;
  for (std::size_t i = 1; i < messages_.size(); ++i) {
    if (numbered) {
      // "{:>5}: " right-aligns the cause's index in 5 columns and then adds two more, so
      // continuation lines are indented by 7. Numbering starts at 0 with the first cause.
      out += fmt::format("\n{:>5}: {}", i - 1, indent_continuations(messages_[i], 7));
    } else {
      // With a single cause there is no index, and its lines are indented by 4.
      out += "\n    " + indent_continuations(messages_[i], 4);
    }
  }
  return out;
}

ErrorChain os_error(std::string context, int error_number) {
  return ErrorChain(tallowmere_core::os_error_text(error_number)).context(std::move(context));
}

std::string current_exception_text() noexcept {
  try {
    // Rethrows the exception currently being handled so that its type can be matched. Called
    // outside a handler, the rethrow ends the program.
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace tallowmere_cli

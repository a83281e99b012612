// Failures of the system and their rendering as human-readable S-expressions.
//
// Every step that "fails" throws a `failure` (or a type derived from it) with a fixed
// message. Callers tell failures apart by their text, except the level table's three
// kinds, which have types of their own. The run's single boundary renders whatever it
// caught with `render_failure`.
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvo {

// An S-expression: an atom or a list.
struct sexp {
  std::variant<std::string, std::vector<sexp>> value;

  static sexp atom(std::string text) { return sexp{std::move(text)}; }
  static sexp list(std::vector<sexp> items) { return sexp{std::move(items)}; }
  // (name value)
  static sexp field(std::string name, std::string text) {
    return list({atom(std::move(name)), atom(std::move(text))});
  }
};

// One line when it fits in 80 columns, else one element per line, indented two blanks
// per level. Atoms that hold blanks, parentheses, quotes or control characters are quoted.
std::string to_string_hum(const sexp& s);

// The text with its control bytes (0x00-0x1F and 0x7F) written as a quoted atom writes them:
// \n, \t, \r, and \DDD (three decimal digits) for the others; every other byte as it is.
// For texts from the MPD or a server that are printed outside an S-expression, so that no
// terminal control sequence reaches the user's terminal.
std::string escape_controls(std::string_view text);

class failure : public std::runtime_error {
 public:
  explicit failure(const std::string& message) : std::runtime_error(message), full_(keep_whole(message)) {}
  // A failure that carries named parts besides its message (rendered as a list after it).
  failure(const std::string& message, sexp details)
      : std::runtime_error(message),
        full_(keep_whole(message)),
        details_(std::make_shared<sexp>(std::move(details))) {}

  const sexp* details() const noexcept { return details_.get(); }
  // The whole message, also past a NUL byte, where what() ends.
  std::string_view message() const noexcept { return full_ ? std::string_view(*full_) : std::string_view(what()); }

 private:
  // what() is a C string: a message with a NUL byte is also kept whole.
  static std::shared_ptr<const std::string> keep_whole(const std::string& message) {
    return message.find('\0') == std::string::npos ? nullptr : std::make_shared<const std::string>(message);
  }

  std::shared_ptr<const std::string> full_;
  std::shared_ptr<const sexp> details_;
};

// The three kinds of failure of the level table.
// A number attribute that is not an integer ("int_of_string"), or an accepted
// Representation without any child ("hd").
struct format_failure : failure {
  using failure::failure;
};
// A required MPD attribute is absent ("Not_found").
struct missing_attribute : failure {
  using failure::failure;
};
// A text child directly inside the selected Period.
struct structure_failure : failure {
  using failure::failure;
};

// The S-expression of any exception: (Failure "message"), or ("message" details) for a
// failure with parts, the whole message; exceptions that are not the system's own keep their
// what() text.
sexp to_sexp(const std::exception& e);
std::string render_failure(const std::exception& e);
std::string render_failure(const std::exception_ptr& e);

}  // namespace kelvo

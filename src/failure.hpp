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

class failure : public std::runtime_error {
 public:
  explicit failure(const std::string& message) : std::runtime_error(message) {}
  // A failure that carries named parts besides its message (rendered as a list after it).
  failure(const std::string& message, sexp details)
      : std::runtime_error(message), details_(std::make_shared<sexp>(std::move(details))) {}

  const sexp* details() const noexcept { return details_.get(); }

 private:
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
// failure with parts; exceptions that are not the system's own keep their what() text.
sexp to_sexp(const std::exception& e);
std::string render_failure(const std::exception& e);
std::string render_failure(const std::exception_ptr& e);

}  // namespace kelvo

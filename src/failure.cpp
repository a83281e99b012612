/*
 * Turns exceptions into S-expression text that people can read. An exception becomes a tree in
 * to_sexp, and to_string_hum lays the tree out, choosing for each list between one line and a
 * broken form. Quoted atoms and escape_controls share one escaping routine, so both write control
 * bytes alike.
 */
#include "failure.hpp"

#include <cstdio>
#include <system_error>

namespace kelvo {
namespace {

constexpr std::size_t line_width = 80;

bool needs_quotes(const std::string& text) {
  // Unquoted, an empty atom would leave no trace in the output.
  if (text.empty()) return true;
  for (unsigned char c : text) {
    if (c <= ' ' || c == '(' || c == ')' || c == '"' || c == ';' || c == '\\' || c >= 0x7f) return true;
  }
  return false;
}

// Appends the text with its control bytes escaped, and with quotes and backslashes escaped
// too when it goes inside a quoted atom.
void append_escaped(std::string& out, std::string_view text, bool in_quotes) {
  // The unsigned type keeps bytes from 0x80 up, such as UTF-8 text, out of the control-byte test
  // below; a negative char would pass as smaller than a blank.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += in_quotes ? "\\\"" : "\""; break;
      case '\\': out += in_quotes ? "\\\\" : "\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < ' ' || c == 0x7f) {
          char buf[8];
          // The number is decimal: byte 0x1B becomes \027 and 0x7F becomes \127.
          std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

std::string quote(const std::string& text) {
  std::string out = "\"";
  append_escaped(out, text, true);
  out += '"';
  return out;
}

std::string one_line(const sexp& s) {
  if (const auto* a = std::get_if<std::string>(&s.value)) return needs_quotes(*a) ? quote(*a) : *a;
  const auto& items = std::get<std::vector<sexp>>(s.value);
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += one_line(items[i]);
  }
  return out + ")";
}

// A list of 79 characters stays whole at indent 0 but is broken at indent 2, where it would reach
// column 81. Atoms and empty lists cannot be broken, so a long atom runs past the width. The first
// element follows the parenthesis directly; the others each start a line.
void render(const sexp& s, std::size_t indent, std::string& out) {
  std::string flat = one_line(s);
  const auto* items = std::get_if<std::vector<sexp>>(&s.value);
  if (items == nullptr || items->empty() || indent + flat.size() <= line_width) {
    out += flat;
    return;
  }
  out += '(';
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) {
      out += '\n';
      out.append(indent + 2, ' ');
    }
    render((*items)[i], indent + 2, out);
  }
  out += ')';
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string to_string_hum(const sexp& s) {
  std::string out;
  render(s, 0, out);
  return out;
}

sexp to_sexp(const std::exception& e) {
  // The cast also matches types derived from failure, and gives null for other exceptions.
  if (const auto* f = dynamic_cast<const failure*>(&e)) {
    if (f->details() != nullptr) return sexp::list({sexp::atom(std::string(f->message())), *f->details()});
    return sexp::list({sexp::atom("Failure"), sexp::atom(std::string(f->message()))});
  }
  return sexp::list({sexp::atom("Failure"), sexp::atom(e.what())});
}

std::string render_failure(const std::exception& e) { return to_string_hum(to_sexp(e)); }

// Rethrowing is how the stored exception's type is reached. The pointer must not be null, and a
// thrown value that is not a std::exception gets a fixed text.
std::string render_failure(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return render_failure(ex);
  } catch (...) {
    return to_string_hum(sexp::list({sexp::atom("Failure"), sexp::atom("unknown exception")}));
  }
}

}  // namespace kelvo

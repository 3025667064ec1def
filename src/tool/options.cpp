/*
 * Sorts the command line into options and operands in one pass from left to right, guided by the
 * caller's option specs. An earlier scan looks for a help or version request, which returns before
 * any option is checked and so wins over a usage error. Otherwise the first bad argument ends the
 * pass, and its message is returned as a value.
 */
#include "tool/options.hpp"

#include "tool/quote.hpp"

namespace railroad::tool {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_option(std::string_view text) noexcept {
  // A lone "-" and a negative number such as "-5" count as operands; "--" passes this test, so the
  // parser must handle it before looking for a matching spec.
  return text.size() > 1 && text[0] == '-' && !is_digit(text[1]);
}

// Whether `a` is option `s`, and its value if `a` carries one ("--name=V",
// "-nV").
bool matches(const option_spec_t& s, std::string_view a, std::string_view& value,
             bool& has_value) noexcept {
  if (a == s.name || (!s.letter.empty() && a == s.letter)) return true;
  // An option that takes no value does not match with one attached, as in "--name=V".
  if (s.value_needed.empty()) return false;
  // "--name=" gives an empty value but still sets has_value, so the argument after it is not
  // consumed.
  if (a.size() > s.name.size() && a.starts_with(s.name) && a[s.name.size()] == '=') {
    value = a.substr(s.name.size() + 1);
    has_value = true;
    return true;
  }
  if (!s.letter.empty() && a.size() > s.letter.size() && a.starts_with(s.letter)) {
    value = a.substr(s.letter.size());
    has_value = true;
    return true;
  }
  return false;
}

// --help or --version, the first of them before any "--".
request_t request_of(int argc, const char* const* argv) noexcept {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") break;
    if (a == "--help" || a == "-h") return request_t::help;
    if (a == "--version") return request_t::version;
  }
  return request_t::run;
}

}  // namespace

std::string argument(std::string_view text) { return quoted(text, '\''); }

std::variant<command_line_t, usage_error_t> parse_command_line(
    int argc, const char* const* argv, std::span<const option_spec_t> specs) {
  command_line_t line;
  line.request = request_of(argc, argv);
  if (line.request != request_t::run) return line;
  bool operands_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (operands_only || !is_option(a)) {
      line.operands.push_back(a);
      continue;
    }
    if (a == "--") {
      operands_only = true;
      continue;
    }
    const option_spec_t* option = nullptr;
    std::string_view value;
    bool has_value = false;
    for (const option_spec_t& s : specs) {
      if (matches(s, a, value, has_value)) {
        option = &s;
        break;
      }
    }
    if (option == nullptr) {
      return usage_error_t{"unknown option " + argument(a)};
    }
    if (option->value_needed.empty()) {
      line.options.push_back({option->name, {}});
      continue;
    }
    if (!has_value) {
      if (i + 1 == argc) {
        return usage_error_t{std::string(option->name) + " needs " +
                             std::string(option->value_needed)};
      }
      // The next argument is taken as it stands, even when it starts with "-"; the increment keeps
      // the loop from reading it again.
      value = argv[++i];
    }
    // The spec's name is stored even when the letter form matched, so both spellings give the same
    // entry.
    line.options.push_back({option->name, value});
  }
  return line;
}

}  // namespace railroad::tool

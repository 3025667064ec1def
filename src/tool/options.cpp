#include "tool/options.hpp"

#include "tool/quote.hpp"

namespace railroad::tool {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_option(std::string_view text) noexcept {
  return text.size() > 1 && text[0] == '-' && !is_digit(text[1]);
}

}  // namespace

std::string argument(std::string_view text) { return quoted(text, '\''); }

std::variant<command_line_t, usage_error_t> parse_command_line(
    int argc, const char* const* argv, std::span<const option_spec_t> specs) {
  command_line_t line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") break;
    if (a == "--help" || a == "-h") return command_line_t{request_t::help, {}, {}};
    if (a == "--version") return command_line_t{request_t::version, {}, {}};
  }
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
    const option_spec_t* spec = nullptr;
    std::string_view value;
    bool has_value = false;
    for (const option_spec_t& s : specs) {
      if (a == s.name || (!s.letter.empty() && a == s.letter)) {
        spec = &s;
      } else if (!s.value_needed.empty() && a.size() > s.name.size() && a.starts_with(s.name) &&
                 a[s.name.size()] == '=') {
        spec = &s;
        value = a.substr(s.name.size() + 1);
        has_value = true;
      } else if (!s.value_needed.empty() && !s.letter.empty() && a.size() > s.letter.size() &&
                 a.starts_with(s.letter)) {
        spec = &s;
        value = a.substr(s.letter.size());
        has_value = true;
      }
      if (spec != nullptr) break;
    }
    if (spec == nullptr) {
      return usage_error_t{"unknown option " + argument(a)};
    }
    if (spec->value_needed.empty()) {
      line.options.push_back({spec->name, {}});
      continue;
    }
    if (!has_value) {
      if (i + 1 == argc) {
        return usage_error_t{std::string(spec->name) + " needs " + std::string(spec->value_needed)};
      }
      value = argv[++i];
    }
    line.options.push_back({spec->name, value});
  }
  return line;
}

}  // namespace railroad::tool

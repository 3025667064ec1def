#include "sim/schedule.hpp"

#include "sim/sim_platform.hpp"

namespace railroad::sim {

std::string object_name(std::size_t i) {
  if (i < max_monitors) {
    const sim_platform_t* const p = sim_platform_t::installed();
    const char* const name = p != nullptr ? p->monitor_name(i) : nullptr;
    if (name != nullptr && std::string_view(name) != "monitor") return name;
    return "monitor " + std::to_string(i);
  }
  const sim_platform_t* const p = sim_platform_t::installed();
  const concurrency::shared_variable_t* const v =
      p != nullptr && i < object_count ? p->shared_variable(i - max_monitors) : nullptr;
  if (v == nullptr) return "object " + std::to_string(i);
  if (v->index() == concurrency::shared_variable_t::no_index) return v->name();
  return std::string(v->name()) + "[" + std::to_string(v->index()) + "]";
}

std::optional<schedule_t> parse_schedule(std::string_view text, std::string& error) {
  schedule_t schedule;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '#') continue;
    while (!line.empty()) {
      const std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::string_view word = line.substr(0, line.find_first_of(" \t"));
      line.remove_prefix(word.size());
      unsigned value = 0;
      bool ok = word.size() <= 3;
      for (const char c : word) {
        ok = ok && c >= '0' && c <= '9';
        value = value * 10 + static_cast<unsigned>(c - '0');
      }
      if (!ok || value >= sim_platform_t::max_threads) {
        error = "line " + std::to_string(number) + ": \"" + std::string(word) +
                "\" is not a thread slot (0 .. " + std::to_string(sim_platform_t::max_threads - 1) +
                ")";
        return std::nullopt;
      }
      schedule.choices.push_back(static_cast<std::uint8_t>(value));
    }
  }
  return schedule;
}

std::string format_schedule(const schedule_t& schedule, std::string_view comment) {
  std::string text;
  while (!comment.empty()) {
    const std::size_t end = comment.find('\n');
    text += "# ";
    text += comment.substr(0, end);
    text += '\n';
    comment = end == std::string_view::npos ? std::string_view() : comment.substr(end + 1);
  }
  std::size_t on_line = 0;
  for (const std::uint8_t choice : schedule.choices) {
    if (on_line != 0) text += ' ';
    text += std::to_string(choice);
    if (++on_line == 32) {
      text += '\n';
      on_line = 0;
    }
  }
  if (on_line != 0) text += '\n';
  return text;
}

}  // namespace railroad::sim

#include "check/system_program.hpp"

#include <optional>

#include "check/invariants.hpp"
#include "check/table_rules.hpp"
#include "railroad.hpp"
#include "startup.hpp"
#include "table/table.hpp"

namespace railroad::check {
namespace {

[[noreturn]] void system_body() { run(); }

const char* system_end_check(std::string_view table) noexcept {
  // Once per run, at its end: the message of a bad table may allocate.
  static std::string why;
  try {
    return check_table_and_rules(table, system_rules(), why) ? nullptr : why.c_str();
  } catch (...) {
    return "the table could not be checked";
  }
}

// The end check read as the tables are written (explore_states).
class system_checker_t final : public explore::table_checker_t {
 public:
  system_checker_t() : reader_(system_rules()) {}
  explicit system_checker_t(table_and_rules_reader_t reader) : reader_(std::move(reader)) {}

  [[nodiscard]] std::unique_ptr<explore::table_checker_t> copy() const override {
    return std::make_unique<system_checker_t>(reader_.copy());
  }
  [[nodiscard]] bool take(std::string_view lines) override { return reader_.take(lines); }
  [[nodiscard]] bool finish() override { return reader_.finish(); }
  [[nodiscard]] const std::string& why() const noexcept override { return reader_.error(); }
  [[nodiscard]] std::string key() const override { return reader_.key(); }

 private:
  table_and_rules_reader_t reader_;
};

std::unique_ptr<explore::table_checker_t> system_checker() {
  return std::make_unique<system_checker_t>();
}

void outcome_of_system(std::string_view table, char* out, std::size_t size) noexcept {
  std::string text;
  try {
    text = padova_boarders(table);
  } catch (...) {
    text.clear();
  }
  std::size_t i = 0;
  for (; i < text.size() && i + 1 < size; ++i) out[i] = text[i];
  out[i] = '\0';
}

}  // namespace

sim::replay_program_t replay_program() noexcept {
  sim::replay_program_t p;
  p.body = system_body;
  p.threads = system_threads;
  p.check_step = check_system_invariants;
  p.check_end = system_end_check;
  return p;
}

explore::program_t explore_program() noexcept {
  explore::program_t p;
  p.check_step = check_system_invariants;
  p.check_after = check_system_invariants_after;
  p.check_end = system_end_check;
  p.table_checker = system_checker;
  p.outcome = outcome_of_system;
  return p;
}

explore::explored_program_t explored_system() noexcept {
  explore::explored_program_t p;
  p.program = explore_program();
  p.outcome_title = outcome_title;
  p.outcome_settled = padova_settled;
  p.longest = concurrency::milliseconds(longest_explored_ms);
  return p;
}

namespace {

// What the table says of the first call at PADOVA: its number, and who
// boarded there once the next status line has told it.
struct padova_call_t {
  std::optional<long> number;
  std::optional<table::traveler_set_t> boarded;

  void take(const std::vector<table::event_t>& events) {
    for (const table::event_t& e : events) {
      const bool call = e.kind == table::event_kind_t::call;
      if (call && !number && e.call.station == address_t::PADOVA) number = e.call.number;
      if (!number) continue;
      if (call && e.call.number == *number + 1 && !boarded) boarded.emplace();
      if (e.kind == table::event_kind_t::boarded && e.call.number == *number) {
        if (!boarded) boarded.emplace();
        boarded->insert(e.traveler);
      }
    }
  }
};

// Reads whole lines of `table` until who boarded at the first call at PADOVA
// is known or the lines run out; false for a table the reader refuses.
bool read_padova(std::string_view table, table::table_reader_t& reader, padova_call_t& padova) {
  try {
    while (!table.empty() && !padova.boarded) {
      const std::size_t end = table.find('\n');
      if (end == std::string_view::npos) break;  // a line cut short
      reader.take(table.substr(0, end));
      table.remove_prefix(end + 1);
      padova.take(reader.events());
    }
  } catch (const table::table_error_t&) {
    return false;
  }
  return true;
}

}  // namespace

bool padova_settled(std::string_view table) {
  table::table_reader_t reader;
  padova_call_t padova;
  return read_padova(table, reader, padova) && padova.boarded.has_value();
}

std::string padova_boarders(std::string_view table) {
  table::table_reader_t reader;
  padova_call_t padova;
  if (!read_padova(table, reader, padova)) return "";
  if (!padova.number) return "";
  if (!padova.boarded) {
    // The run ends before the next call: those aboard now, not listed at PADOVA.
    padova.boarded.emplace();
    const table::traveler_set_t at_padova = reader.last_call()->aboard;
    for (int id = 1; id <= population; ++id) {
      if (en_route[traveler_id_t{id}] && !at_padova.contains(id)) padova.boarded->insert(id);
    }
  }
  std::string text;
  for (const table::traveler_number_t t : *padova.boarded) {
    if (!text.empty()) text += ' ';
    text += std::to_string(t);
  }
  return text.empty() ? "nobody" : text;
}

}  // namespace railroad::check

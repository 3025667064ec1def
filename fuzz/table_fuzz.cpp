// The table reader on any input, whole: read_table through the line splitter
// as the tools read it, with trimmed lines taken and refused. Whatever the
// input, the reader either reads it or throws table_error_t (or, for a
// failed read, std::runtime_error); anything else is a finding, as is any
// sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "table/table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace railroad::table;
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const trimmed_t how : {trimmed_t::accepted, trimmed_t::refused}) {
    table_reader_t reader(how);
    std::istringstream in(input);
    long lines = 0;
    try {
      read_table(in, reader, [&](const table_reader_t& r) {
        // What the state offers is consistent with itself.
        if (r.lines_read() != ++lines) std::abort();
        if (r.free_places() < 0 || r.riding().size() > 4) std::abort();
        (void)r.pending();
        for (const auto a : railroad::running_order) (void)r.waiting(a);
      });
    } catch (const table_error_t& e) {
      if (e.line_number() < 1 || e.reason().empty()) std::abort();
      // A spent reader keeps failing.
      try {
        reader.take(std::string_view("x"));
        std::abort();
      } catch (const table_error_t&) {
      }
    }
  }
  return 0;
}

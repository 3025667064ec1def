// The train graph of a simulated day's table (railroad-sim 86400, about
// 28 000 lines, made once and held in memory): the whole day read and its
// last 400 s drawn, against a budget of 1 s; the reader against the bare
// splitting of the day into lines; and the heap a graph holds for a window of
// 400 s at the start and at the end of the day, which must be alike, since a
// graph keeps what its window shows and not what it has read; and labels
// placed in time in proportion to their number, however crowded.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "src/graph/train_graph.hpp"

namespace railroad::bench {
namespace {

const std::string& day_table() {
  static const std::string text = [] {
    std::string out;
    FILE* pipe = popen(RAILROAD_SIM " 86400", "r");
    if (pipe == nullptr) return out;
    std::array<char, 1 << 16> chunk{};
    std::size_t got = 0;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
      out.append(chunk.data(), got);
    pclose(pipe);
    return out;
  }();
  return text;
}

void graph_day_last_400_s(benchmark::State& state) {
  if (day_table().empty()) {
    state.SkipWithError("railroad-sim 86400 gave no table");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::istringstream in(day_table());
    const std::string svg = graph::draw(in, {86'000, 86'400});
    bytes = svg.size();
    benchmark::DoNotOptimize(svg.data());
  }
  state.counters["svg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(graph_day_last_400_s)->UseRealTime()->Unit(benchmark::kMillisecond);

void table_day_read(benchmark::State& state) {
  for (auto _ : state) {
    table::line_splitter_t lines;
    table::table_reader_t reader;
    lines.append(day_table());
    while (const auto line = lines.next()) reader.take(*line);
    benchmark::DoNotOptimize(reader.lines_read());
  }
}
BENCHMARK(table_day_read)->UseRealTime()->Unit(benchmark::kMillisecond);

void table_day_split(benchmark::State& state) {
  for (auto _ : state) {
    table::line_splitter_t lines;
    lines.append(day_table());
    std::size_t count = 0;
    while (const auto line = lines.next()) count += line->size();
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(table_day_split)->UseRealTime()->Unit(benchmark::kMillisecond);

// The heap the graph holds once the day is read, for a window of 400 s.
void graph_heap(benchmark::State& state, graph::stamp_t from) {
  double held = 0;
  for (auto _ : state) {
    table::line_splitter_t lines;
    lines.append(day_table());
    const auto before = ::mallinfo2().uordblks;
    graph::train_graph_t graph({from, from + 400});
    table::table_reader_t reader;
    while (const auto line = lines.next()) {
      reader.take(*line);
      graph.take(reader);
    }
    reader.finish();
    graph.finish(reader);
    held = static_cast<double>(::mallinfo2().uordblks - before);
    benchmark::DoNotOptimize(graph.calls().data());
  }
  state.counters["held_bytes"] = held;
}
void graph_heap_first_400_s(benchmark::State& state) { graph_heap(state, 0); }
void graph_heap_last_400_s(benchmark::State& state) { graph_heap(state, 86'000); }
BENCHMARK(graph_heap_first_400_s)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);
BENCHMARK(graph_heap_last_400_s)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

// A hostile table's shape: every call at one stamp, so that every call mark
// and its number crowd one spot per station. Placing the labels must take
// time in proportion to their number: the time per line of 10^6 such lines
// against 10^4 (each the best of a few runs) must stay flat.
std::string one_stamp_table(std::size_t calls) {
  static constexpr std::array<const char*, 5> lines = {
      "      0 VERONA    [ ]          |\n", "      0 VICENZA   [ ]          |\n",
      "      0 PADOVA    [ ]          |\n", "      0 MESTRE    [ ]          |\n",
      "      0 VENEZIA   [ ]          |\n"};
  std::string text =
      "   TIME CALLING @ ABOARD       | TRAVELER FROM    TO\n"
      "   ----------------------------+-------------------------\n";
  text.reserve(text.size() + calls * 33);
  for (std::size_t i = 0; i < calls; ++i) text += lines[i % lines.size()];
  return text;
}

double ns_per_line(const std::string& table, std::size_t calls, int runs) {
  double best = 0;
  for (int run = 0; run < runs; ++run) {
    std::istringstream in(table);
    const auto start = std::chrono::steady_clock::now();
    const std::string svg = graph::draw(in, {});
    const auto took = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(svg.data());
    const double ns = std::chrono::duration<double, std::nano>(took).count();
    if (run == 0 || ns < best) best = ns;
  }
  return best / static_cast<double>(calls);
}

void graph_one_stamp(benchmark::State& state) {
  constexpr std::size_t small = 10'000;
  constexpr std::size_t large = 1'000'000;
  static const std::string small_table = one_stamp_table(small);
  static const std::string large_table = one_stamp_table(large);
  double small_ns = 0;
  double large_ns = 0;
  for (auto _ : state) {
    small_ns = ns_per_line(small_table, small, 5);
    large_ns = ns_per_line(large_table, large, 1);
  }
  state.counters["small_ns"] = small_ns;
  state.counters["large_ns"] = large_ns;
  state.counters["ratio"] = large_ns / small_ns;
}
BENCHMARK(graph_one_stamp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace railroad::bench

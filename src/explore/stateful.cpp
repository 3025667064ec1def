#include "explore/stateful.hpp"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <boost/context/detail/fcontext.hpp>
#include <boost/multiprecision/cpp_int.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "concurrency/platform.hpp"
#include "explore/state.hpp"
#include "output/text_output.hpp"
#include "sim/sim_platform.hpp"
#include "startup.hpp"

namespace railroad::explore {
namespace {

namespace fcontext = boost::context::detail;
using big_t = boost::multiprecision::cpp_int;

constexpr std::size_t max_steps = 1U << 15;  // in one instant
constexpr std::size_t max_out = 1U << 20;    // written in one instant
constexpr std::uint32_t no_slot = 0xffffffffU;
constexpr std::size_t slot_count = 2048;
constexpr std::size_t driver_stack_size = std::size_t{256} << 10;
constexpr std::size_t scratch_room = std::size_t{256} << 20;
constexpr std::size_t max_books = 8;

// How a run of one instant ended.
enum class result_t : std::uint8_t { jumped, span_over, ended, deadlock, blocked, diverged, unset };

// The job of one run and its result; shared by the coordinator and the worker.
struct control_t {
  std::uint32_t from = no_slot;  // the state to resume; no_slot: the start
  std::uint32_t to = no_slot;    // where the state at the next jump goes
  std::uint32_t prefix_size = 0;
  std::uint32_t sleep_size = 0;
  sleeper_t sleep[max_threads];
  std::uint8_t prefix[max_steps] = {};

  result_t result = result_t::unset;
  std::int32_t status = 0;
  std::int64_t clock_ns = 0;  // at the jump
  std::uint32_t n_steps = 0;
  std::uint8_t violated = 0;
  std::uint8_t full = 0;
  char message[256] = {};
  std::uint32_t out_size = 0;
  std::uint8_t out_full = 0;
  char out[max_out] = {};
  step_t steps[max_steps];
  // With late threads: each step's limit for the race analysis (dpor.hpp).
  std::int64_t limits[max_steps] = {};

  // What the worker tells the coordinator once: the bookkeeping ranges.
  std::uint32_t n_books = 0;
  std::uintptr_t books[max_books][2] = {};

  // The worker's own, across restores.
  void* worker_ctx = nullptr;
  // The step chosen last, while it runs: a step that ends the program is
  // kept as touching everything (what it touched is not known).
  std::uint8_t in_step = 0;
  std::uint8_t pending_thread = 0;
  thread_set_t pending_enabled = 0;
};

// ------------------------------------------------------------- in the worker

class observer_t final : public sim::schedule_observer_t {
 public:
  observer_t(control_t& c, const program_t& program, time_span_t late) noexcept
      : c_(c),
        program_(program),
        late_(late >= time_span_t::from_nanoseconds(0)),
        late_ns_(late.nanoseconds()),
        follower_(c.prefix, c.prefix_size, c.sleep, c.sleep_size, c.steps, max_steps) {}

  std::uint8_t choose(const std::uint8_t* runnable, std::size_t n) noexcept override {
    thread_set_t enabled = 0;
    for (std::size_t i = 0; i < n; ++i) enabled |= bit(runnable[i]);
    const int t = follower_.choose(enabled);
    if (t == follower_t::none) {
      c_.full = follower_.full() ? 1 : 0;
      c_.n_steps = static_cast<std::uint32_t>(follower_.size());
      c_.result = follower_.diverged() || follower_.full() ? result_t::diverged : result_t::blocked;
      return stop;
    }
    c_.in_step = 1;
    c_.pending_thread = static_cast<std::uint8_t>(t);
    c_.pending_enabled = enabled;
    if (late_) note_late_choice(t, enabled);
    return static_cast<std::uint8_t>(t);
  }

  void step_done(const sim::step_record_t& step) noexcept override {
    c_.in_step = 0;
    follower_.step_done(step.touched, step.woke);
    c_.n_steps = static_cast<std::uint32_t>(follower_.size());
    if (c_.violated == 0 && program_.check_step != nullptr) {
      if (const char* why = program_.check_step()) {
        c_.violated = 1;
        std::snprintf(c_.message, sizeof c_.message, "%s", why);
      }
    }
  }

  // The system is at rest: back to the worker, which takes the state; this
  // returns when some run resumes from an image of it.
  void clock_jumped(std::int64_t clock_ns, std::uint32_t woken) noexcept override {
    // With late threads a move chosen while threads could run is a step of
    // the instant, and so is a move where none can if a step of the instant
    // could have waited past it (its limit reaches the new time): a race
    // may reverse that step across the move. Only past every limit is the
    // system at rest with nothing of the instant able to move after it.
    if (late_ && (moved_on_ || latest_limit_ >= clock_ns)) {
      c_.limits[follower_.size()] = clock_ns;
      c_.in_step = 0;
      // A step that writes the clock (explorer.cpp).
      follower_.step_done(sim::sim_platform_t::installed()->move_footprint(), woken);
      c_.n_steps = static_cast<std::uint32_t>(follower_.size());
      return;
    }
    c_.in_step = 0;
    c_.clock_ns = clock_ns;
    c_.result = result_t::jumped;
    sim::sim_platform_t::installed()->sort_queues();
    const fcontext::transfer_t t = fcontext::jump_fcontext(c_.worker_ctx, nullptr);
    // `this` is a fresh observer now, made for the job that resumes here.
    control_of(t)->worker_ctx = t.fctx;
  }

  static control_t* control_of(const fcontext::transfer_t& t) noexcept {
    return static_cast<control_t*>(t.data);
  }

 private:
  // With late threads: the limit of a thread's step (when it became ready,
  // plus the lateness), and whether a move of the clock is one of the
  // instant's steps (threads could run) or its end.
  void note_late_choice(int t, thread_set_t enabled) noexcept {
    if (t == sim::clock_move) {
      moved_on_ = enabled != bit(sim::clock_move);
      return;
    }
    const sim::sim_platform_t* const p = sim::sim_platform_t::installed();
    const std::int64_t limit =
        (p->ready_since(static_cast<std::size_t>(t)) - sim::sim_platform_t::origin).nanoseconds() +
        late_ns_;
    c_.limits[follower_.size()] = limit;
    latest_limit_ = std::max(latest_limit_, limit);
  }

  control_t& c_;
  const program_t& program_;
  bool late_;
  std::int64_t late_ns_;
  bool moved_on_ = false;
  std::int64_t latest_limit_ = std::numeric_limits<std::int64_t>::min();
  follower_t follower_;
};

struct worker_t {
  control_t* control = nullptr;
  observer_t* observer = nullptr;  // in shared memory, made anew for every job
  const program_t* program = nullptr;
  sim::sim_platform_t* platform = nullptr;
};
worker_t the_worker;  // set before the snapshot, the same in every image

void worker_line(std::string_view line) noexcept {
  control_t& c = *the_worker.control;
  const std::size_t room = max_out - c.out_size;
  if (line.size() > room) {
    c.out_full = 1;
    return;
  }
  std::memcpy(c.out + c.out_size, line.data(), line.size());
  c.out_size += static_cast<std::uint32_t>(line.size());
}

// The scheduler's own fiber: runs the program from its start.
void driver_main(fcontext::transfer_t t) noexcept {
  observer_t::control_of(t)->worker_ctx = t.fctx;
  auto body = [] {
    if (the_worker.program->body != nullptr) {
      the_worker.program->body();
    } else {
      start_up();
    }
  };
  const sim::sim_outcome_t o = the_worker.platform->run(body);
  control_t& c = *the_worker.control;
  if (c.result == result_t::unset) {
    switch (o.end) {
      case sim::sim_end_t::span_over:
      case sim::sim_end_t::all_done:
        c.result = result_t::span_over;
        break;
      case sim::sim_end_t::deadlock:
        c.result = result_t::deadlock;
        break;
      case sim::sim_end_t::process_ended:
        c.result = result_t::ended;
        break;
      case sim::sim_end_t::stopped:
        c.result = result_t::diverged;
        break;
    }
  }
  c.status = o.status;
  if (c.result == result_t::ended && c.in_step != 0 && c.n_steps < max_steps) {
    step_t& last = c.steps[c.n_steps++];
    last.touched = footprint_t{~std::uint64_t{0}, ~std::uint64_t{0}};
    last.enabled = c.pending_enabled;
    last.woke = 0;
    last.thread = c.pending_thread;
    last.jumped = 0;
  }
  fcontext::jump_fcontext(c.worker_ctx, nullptr);
  std::abort();  // never resumed
}

bool read_byte(int fd) noexcept {
  char b = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}
void write_byte(int fd) noexcept {
  const char b = 1;
  while (::write(fd, &b, 1) < 0 && errno == EINTR) {
  }
}

// Takes what the run wrote on standard error: its last line into the
// message of a run that ended the program, the rest to the real standard error.
void pass_on_stderr(control_t& c, int real_err) noexcept {
  const off_t size = ::lseek(STDERR_FILENO, 0, SEEK_CUR);
  if (size <= 0) return;
  char text[4096];
  // The last of it: where the line that ended the program is.
  const auto whole = static_cast<std::size_t>(size);
  const std::size_t take = std::min(sizeof text, whole);
  const auto n = ::pread(STDERR_FILENO, text, take, static_cast<off_t>(whole - take));
  if (n > 0) {
    const std::string_view w(text, static_cast<std::size_t>(n));
    if (c.result == result_t::ended && c.violated == 0) {
      std::string_view last = w.substr(0, w.size() - (w.back() == '\n' ? 1 : 0));
      const std::size_t cut = last.rfind('\n');
      if (cut != std::string_view::npos) last = last.substr(cut + 1);
      std::snprintf(c.message, sizeof c.message, "%.*s", static_cast<int>(last.size()),
                    last.data());
    } else {
      // Passed on as it came; nothing to do if standard error is gone.
      [[maybe_unused]] const ssize_t passed = ::write(real_err, w.data(), w.size());
    }
  }
  [[maybe_unused]] const int cut_back = ::ftruncate(STDERR_FILENO, 0);
  (void)::lseek(STDERR_FILENO, 0, SEEK_SET);
}

[[noreturn]] void worker_main(control_t& c, image_t* slots, unsigned char* observer_room,
                              const program_t& program, time_span_t length, time_span_t late,
                              int in, int out) noexcept {
  the_worker.control = &c;
  the_worker.program = &program;
  output::use_line_sink(worker_line);
  if (program.lateness != nullptr) program.lateness(late);
  static sim::sim_platform_t platform(
      sim::sim_options_t{.length = length,
                         .seed = 1,
                         .at_end = nullptr,
                         .observer = reinterpret_cast<observer_t*>(observer_room),
                         .late = late});
  the_worker.platform = &platform;
  void* const driver_stack = ::mmap(nullptr, driver_stack_size, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  void* const scratch = ::mmap(nullptr, scratch_room, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (driver_stack == MAP_FAILED || scratch == MAP_FAILED) ::_exit(1);
  auto* const driver_top = static_cast<unsigned char*>(driver_stack) + driver_stack_size;

  // What the scheduler keeps only to count, and its own stack, which holds
  // nothing the next steps read (its decisions live in the platform).
  const sim::sim_platform_t::bookkeeping_t counters = platform.counters();
  const sim::sim_platform_t::bookkeeping_t record = platform.step_record();
  const sim::sim_platform_t::bookkeeping_t last = platform.last_running();
  const sim::sim_platform_t::bookkeeping_t end = platform.last_end();
  const byte_range_t kernel = kernel_written_area();
  const auto kernel_size = static_cast<std::size_t>(kernel.end - kernel.begin);
  const std::pair<const void*, std::size_t> books[] = {{counters.begin, counters.size},
                                                       {record.begin, record.size},
                                                       {last.begin, last.size},
                                                       {end.begin, end.size},
                                                       {driver_stack, driver_stack_size},
                                                       // the worker's own system calls set it
                                                       {&errno, sizeof errno},
                                                       {kernel.begin, kernel_size}};
  bookkeeping_t bookkeeping;
  c.n_books = 0;
  for (const auto& [b, n] : books) {
    bookkeeping.add(b, n);
    c.books[c.n_books][0] = reinterpret_cast<std::uintptr_t>(b);
    c.books[c.n_books][1] = n;
    ++c.n_books;
  }

  // What the program writes on standard error goes to a file of memory, read
  // after each run: the line with which the program ends itself is kept for
  // the report, anything else is passed on.
  const int real_err = ::dup(STDERR_FILENO);
  const int err_file = ::memfd_create("railroad-explore-stderr", 0);
  if (real_err < 0 || err_file < 0 || ::dup2(err_file, STDERR_FILENO) < 0) ::_exit(1);

  snapshot_t base({{scratch, scratch_room}});
  if (state_memory_t::scratch_size(base) > scratch_room) ::_exit(1);
  state_memory_t memory(base, static_cast<unsigned char*>(scratch), bookkeeping);
  write_byte(out);

  byte_range_t dead[sim::sim_platform_t::max_threads + 1];
  while (read_byte(in)) {
    void* resume = nullptr;
    if (c.from == no_slot) {
      base.restore();
      resume = fcontext::make_fcontext(driver_top, driver_stack_size, driver_main);
    } else {
      memory.put_back(slots[c.from]);
      resume = slots[c.from].resume;
    }
    c.result = result_t::unset;
    c.status = 0;
    c.n_steps = 0;
    c.violated = 0;
    c.full = 0;
    c.in_step = 0;
    c.message[0] = '\0';
    c.out_size = 0;
    c.out_full = 0;
    ::new (observer_room) observer_t(c, program, late);
    const fcontext::transfer_t back = fcontext::jump_fcontext(resume, &c);
    if (c.result == result_t::jumped) {
      std::size_t n_dead = 0;
      for (std::size_t s = 0; s < sim::sim_platform_t::max_threads; ++s) {
        const auto d = platform.dead_stack(s);
        if (d.low < d.live) dead[n_dead++] = {d.low, d.live};
      }
      dead[n_dead++] = {static_cast<const unsigned char*>(driver_stack),
                        static_cast<const unsigned char*>(back.fctx)};
      image_t& into = slots[c.to];
      memory.take(into, dead, n_dead);
      into.resume = back.fctx;
    }
    pass_on_stderr(c, real_err);
    write_byte(out);
  }
  ::_exit(0);
}

// ------------------------------------------------------------- the coordinator

constexpr std::uint64_t end_span = ~std::uint64_t{0};  // a run that reached the end of the span
constexpr std::uint64_t end_exit = end_span - 1;       // a run whose program ended itself

struct state_t {
  std::uint32_t slot = no_slot;
  std::int64_t clock_ns = 0;
  big_t classes;
  std::vector<std::uint8_t> choices;  // a schedule from the start that leads here
};

struct edge_t {
  std::uint64_t to = 0;
  std::string chunk;  // what the instant wrote
  std::uint64_t runs = 0;
  std::vector<std::uint8_t> more;  // the choices of one of those runs
};

struct member_t {
  std::uint64_t state = 0;
  std::string tail;       // written after the node's root
  std::uint32_t tag = 0;  // the outcome, once settled; 0: not yet
  big_t classes;
  // A schedule from the start that writes one of the node's roots, then the
  // tail, and reaches the state: kept only where the tables are checked.
  std::vector<std::uint8_t> path;
};

// A group of paths written as root . tail: all the paths whose tables
// extend one root, none of the roots a prefix of another (see the docs).
struct node_t {
  std::vector<member_t> members;
  big_t count;       // roots with these members
  std::string root;  // kept while some outcome is not settled
  // The end check of the table, having read a root: the same verdicts for
  // every root of the node (its key is part of the node's). Shared, never
  // changed once made; null where the tables are not checked.
  std::shared_ptr<const table_checker_t> checker;
  std::string checker_key;
};

class coordinator_t {
 public:
  explicit coordinator_t(const stateful_options_t& o) : options_(o) {}
  ~coordinator_t() { stop_worker(); }
  coordinator_t(const coordinator_t&) = delete;
  coordinator_t& operator=(const coordinator_t&) = delete;

  stateful_report_t run();

 private:
  void start_worker();
  void stop_worker() noexcept;
  bool run_job(std::uint32_t from, std::uint32_t to, const job_t& job);
  void explore_instant(std::uint64_t id, std::vector<edge_t>& edges);
  void found(result_t how, const state_t& s, const std::vector<std::uint8_t>& more,
             const char* message);
  void update_nodes(const std::unordered_set<std::uint64_t>& done,
                    const std::unordered_map<std::uint64_t, std::vector<edge_t>>& edges);
  // The checker of `parent` having read `text` too; a table fault found
  // on the way is reported with `path`.
  void read_on(const node_t& parent, const std::string& text, const std::vector<std::uint8_t>& path,
               node_t& into);
  void table_fault(const std::string& why, const std::vector<std::uint8_t>& path);
  std::uint32_t tag_of(const std::string& text, bool at_end);
  void check_merge(std::uint32_t a, std::uint32_t b);
  std::uint32_t take_slot();
  // Gives the tree a run of an instant back (with late threads, its races
  // found with the steps' limits).
  void complete_run(tree_t& tree, std::uint64_t id, const control_t& c, run_end_t end);

  const stateful_options_t& options_;
  stateful_report_t report_;
  control_t* control_ = nullptr;
  image_t* slots_ = nullptr;
  unsigned char* observer_room_ = nullptr;
  std::size_t shared_size_ = 0;
  void* shared_ = nullptr;
  pid_t worker_ = -1;
  int to_worker_ = -1;
  int from_worker_ = -1;
  bookkeeping_t books_;

  std::vector<std::uint32_t> free_slots_;
  std::unordered_map<std::uint64_t, state_t> states_;
  std::map<std::int64_t, std::vector<std::uint64_t>> frontier_;
  std::unordered_multimap<std::uint64_t, std::uint64_t> by_hash_;  // states not yet explored
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::string, node_t> nodes_;
  std::vector<std::string> tag_names_{""};
  // Scratch for the races of late runs, kept between runs.
  std::vector<vector_clock_t> race_clocks_;
  std::vector<vector_clock_t::count_t> race_local_;
  std::vector<std::uint32_t> race_later_;
  std::vector<race_t> races_;
  std::map<std::string, std::uint32_t> tag_ids_;
  big_t deadlock_classes_;
  std::vector<std::uint64_t> states_after_;
};

void coordinator_t::start_worker() {
  shared_size_ = sizeof(control_t) + slot_count * sizeof(image_t) + (std::size_t{1} << 16);
  shared_ = ::mmap(nullptr, shared_size_, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (shared_ == MAP_FAILED) throw std::runtime_error("no shared memory for the worker");
  auto* base = static_cast<unsigned char*>(shared_);
  slots_ = reinterpret_cast<image_t*>(base);
  control_ = ::new (base + slot_count * sizeof(image_t)) control_t();
  observer_room_ = base + slot_count * sizeof(image_t) + sizeof(control_t);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): aligned within the mapping
  observer_room_ = reinterpret_cast<unsigned char*>(
      (reinterpret_cast<std::uintptr_t>(observer_room_) + 63) & ~std::uintptr_t{63});
  int down[2];
  int up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("no pipes for the worker");
  std::fflush(nullptr);
  worker_ = ::fork();
  if (worker_ < 0) throw std::runtime_error("cannot fork the worker");
  if (worker_ == 0) {
    ::close(down[1]);
    ::close(up[0]);
    worker_main(*control_, slots_, observer_room_, options_.program, options_.length, options_.late,
                down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  to_worker_ = down[1];
  from_worker_ = up[0];
  if (!read_byte(from_worker_)) throw std::runtime_error("the worker did not start");
  for (std::uint32_t i = 0; i < control_->n_books; ++i) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the worker's addresses, the same here
    books_.add(reinterpret_cast<const void*>(control_->books[i][0]), control_->books[i][1]);
  }
  for (std::uint32_t i = slot_count; i-- > 0;) free_slots_.push_back(i);
}

void coordinator_t::stop_worker() noexcept {
  if (worker_ > 0) {
    ::close(to_worker_);
    ::close(from_worker_);
    int status = 0;
    ::waitpid(worker_, &status, 0);
    worker_ = -1;
  }
  if (shared_ != nullptr) ::munmap(shared_, shared_size_);
  shared_ = nullptr;
}

bool coordinator_t::run_job(std::uint32_t from, std::uint32_t to, const job_t& job) {
  control_t& c = *control_;
  c.from = from;
  c.to = to;
  if (job.prefix.size() > max_steps) throw std::runtime_error("a job longer than an instant holds");
  c.prefix_size = static_cast<std::uint32_t>(job.prefix.size());
  std::copy(job.prefix.begin(), job.prefix.end(), c.prefix);
  c.sleep_size = static_cast<std::uint32_t>(job.sleep.size());
  std::copy(job.sleep.begin(), job.sleep.end(), c.sleep);
  write_byte(to_worker_);
  return read_byte(from_worker_);
}

// Follows the two states of a merge on, instant by instant, each time
// taking the lowest runnable thread, to the end of the span: they must write
// the same lines, end alike and reach equal states at every jump.
void coordinator_t::check_merge(std::uint32_t a, std::uint32_t b) {
  if (free_slots_.size() < 6) throw std::runtime_error("no slots left to check a merge");
  // Slots of our own for the way on, two per side, used in turn.
  const std::uint32_t own[2][2] = {{free_slots_[0], free_slots_[1]},
                                   {free_slots_[2], free_slots_[3]}};
  std::uint32_t at[2] = {a, b};
  const job_t lowest;
  for (std::uint64_t instant = 0;; ++instant) {
    std::string out[2];
    result_t how[2] = {result_t::unset, result_t::unset};
    std::int64_t clock[2] = {0, 0};
    std::uint32_t next[2] = {no_slot, no_slot};
    for (int side = 0; side < 2; ++side) {
      next[side] = own[side][instant % 2];
      if (!run_job(at[side], next[side], lowest)) throw std::runtime_error("the worker died");
      out[side].assign(control_->out, control_->out_size);
      how[side] = control_->result;
      clock[side] = control_->clock_ns;
    }
    const auto apart = [&](const std::string& why) {
      report_.merge_error = why + " at " + std::to_string(static_cast<double>(clock[0]) / 1e9) +
                            " s, after " + std::to_string(instant + 1) + " instants";
    };
    if (out[0] != out[1]) return apart("they wrote different lines");
    if (how[0] != how[1] || clock[0] != clock[1]) return apart("they ended differently");
    if (how[0] != result_t::jumped) break;
    if (!same_state(slots_[next[0]], slots_[next[1]], books_)) {
      return apart("they reached different states");
    }
    at[0] = next[0];
    at[1] = next[1];
  }
  ++report_.merges_checked;
}

void coordinator_t::complete_run(tree_t& tree, std::uint64_t id, const control_t& c,
                                 run_end_t end) {
  if (options_.late < time_span_t::from_nanoseconds(0) || c.n_steps == 0) {
    tree.complete(id, c.steps, c.n_steps, end);
    return;
  }
  // With late threads the races are found here, with each step's limit, so
  // that those the clock cannot reverse are left out (dpor.hpp).
  const std::size_t n = c.n_steps;
  race_clocks_.resize(std::max(race_clocks_.size(), n));
  race_local_.resize(std::max(race_local_.size(), n));
  race_later_.resize(std::max(race_later_.size(), n));
  if (races_.empty()) races_.resize(256);
  const std::size_t from = c.prefix_size == 0 ? 0 : c.prefix_size - 1;
  std::size_t count = 0;
  while (!find_races(c.steps, n, from,
                     {race_clocks_.data(), race_local_.data(), race_later_.data(), n},
                     races_.data(), races_.size(), count, c.limits)) {
    races_.resize(races_.size() * 2);
  }
  tree.complete(id, c.steps, n, end, races_.data(), count);
}

std::uint32_t coordinator_t::take_slot() {
  if (free_slots_.empty()) throw std::runtime_error("more distinct states than slots");
  return free_slots_.back();
}

std::uint32_t coordinator_t::tag_of(const std::string& text, bool at_end) {
  if (options_.program.outcome == nullptr) return 0;
  if (!at_end && options_.outcome_settled != nullptr && !options_.outcome_settled(text)) return 0;
  char out[64] = {};
  options_.program.outcome(text, out, sizeof out);
  const std::string name(out);
  const auto [it, added] =
      tag_ids_.try_emplace(name, static_cast<std::uint32_t>(tag_names_.size()));
  if (added) tag_names_.push_back(name);
  return it->second;
}

void coordinator_t::table_fault(const std::string& why, const std::vector<std::uint8_t>& path) {
  ++report_.table_faults;
  std::size_t same = 0;
  for (const found_t& f : report_.found) same += f.end == run_end_t::deadlock ? 0 : 1;
  if (same >= options_.max_reported) return;
  found_t f;
  f.end = run_end_t::violation;
  f.message = "the table is not well formed: " + why;
  f.schedule.choices = path;
  report_.found.push_back(std::move(f));
}

void coordinator_t::read_on(const node_t& parent, const std::string& text,
                            const std::vector<std::uint8_t>& path, node_t& into) {
  if (parent.checker == nullptr || text.empty()) {
    into.checker = parent.checker;
    into.checker_key = parent.checker_key;
    return;
  }
  std::unique_ptr<table_checker_t> c = parent.checker->copy();
  if (!c->take(text)) {
    // Reported once: every table of the node is wrong, nothing more to check.
    table_fault(c->why(), path);
    into.checker_key = "\x01";
    return;
  }
  into.checker_key = '\0' + c->key();
  into.checker = std::move(c);
}

void coordinator_t::found(result_t how, const state_t& s, const std::vector<std::uint8_t>& more,
                          const char* message) {
  const bool dl = how == result_t::deadlock;
  std::size_t same = 0;
  for (const found_t& f : report_.found) same += (f.end == run_end_t::deadlock) == dl ? 1 : 0;
  if (same >= options_.max_reported) return;
  found_t f;
  f.end = dl ? run_end_t::deadlock : run_end_t::violation;
  f.message = message;
  f.schedule.choices = s.choices;
  f.schedule.choices.insert(f.schedule.choices.end(), more.begin(), more.end());
  if (options_.late >= time_span_t::from_nanoseconds(0)) f.schedule.late = options_.late;
  report_.found.push_back(std::move(f));
}

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one pass, kept whole
void coordinator_t::explore_instant(std::uint64_t id, std::vector<edge_t>& edges) {
  const state_t& s = states_.at(id);
  tree_t tree;
  job_t job;
  // Runs and the choices of the first, by where they went and what they wrote.
  std::map<std::pair<std::uint64_t, std::string>,
           std::pair<std::uint64_t, std::vector<std::uint8_t>>>
      out;
  while (tree.next_job(job)) {
    const std::uint32_t to = take_slot();
    if (!run_job(s.slot, to, job)) throw std::runtime_error("the worker died");
    control_t& c = *control_;
    run_end_t end = run_end_t::complete;
    if (c.result == result_t::blocked) end = run_end_t::blocked;
    if (c.result == result_t::deadlock) end = run_end_t::deadlock;
    if (c.result == result_t::diverged || c.result == result_t::unset) {
      throw std::runtime_error(c.full != 0 ? "an instant took more steps than a run holds"
                                           : "a run did not follow its job");
    }
    if (c.out_full != 0) throw std::runtime_error("an instant wrote more than a run holds");
    if (c.violated != 0) end = run_end_t::violation;
    complete_run(tree, job.id, c, end);
    ++report_.runs;
    if (end == run_end_t::blocked) {
      ++report_.blocked;
      continue;
    }
    std::vector<std::uint8_t> more;
    for (std::uint32_t k = 0; k < c.n_steps; ++k) {
      if (std::popcount(static_cast<unsigned>(c.steps[k].enabled)) >= 2) {
        more.push_back(c.steps[k].thread);
      }
    }
    if (c.violated != 0) {
      ++report_.violations;
      found(result_t::unset, s, more, c.message);
    }
    if (c.result == result_t::deadlock) {
      ++report_.deadlocks;
      deadlock_classes_ += s.classes;
      found(result_t::deadlock, s, more, "deadlock: no thread can run");
      continue;
    }
    std::uint64_t dest = end_span;
    if (c.result == result_t::jumped) {
      const image_t& image = slots_[to];
      dest = 0;
      const auto [b, e] = by_hash_.equal_range(image.hash);
      for (auto it = b; it != e; ++it) {
        if (same_state(slots_[states_.at(it->second).slot], image, books_)) {
          dest = it->second;
          break;
        }
      }
      if (dest != 0 && report_.merges_checked < options_.check_merges &&
          report_.merge_error.empty()) {
        check_merge(states_.at(dest).slot, to);
      }
      if (dest == 0) {
        dest = next_id_++;
        free_slots_.pop_back();
        state_t n;
        n.slot = to;
        n.clock_ns = c.clock_ns;
        n.choices = s.choices;
        n.choices.insert(n.choices.end(), more.begin(), more.end());
        by_hash_.emplace(image.hash, dest);
        frontier_[c.clock_ns].push_back(dest);
        states_.emplace(dest, std::move(n));
      }
      states_.at(dest).classes += states_.at(id).classes;
    } else if (c.result == result_t::ended) {
      dest = end_exit - static_cast<std::uint64_t>(c.status);
      if (report_.ended_line.empty()) report_.ended_line = c.message;
    }
    auto [at, added] = out.try_emplace({dest, std::string(control_->out, control_->out_size)});
    ++at->second.first;
    if (added && options_.program.table_checker != nullptr) at->second.second = std::move(more);
  }
  edges.clear();
  for (auto& [k, n] : out) edges.push_back(edge_t{k.first, k.second, n.first, std::move(n.second)});
}

// Serialises the members (not their counts), the checker's key and, if
// kept, the root.
std::string key_of(const node_t& n) {
  std::string k;
  // Every part with its size: no two nodes' keys run into each other.
  const auto members = static_cast<std::uint32_t>(n.members.size());
  k.append(reinterpret_cast<const char*>(&members), sizeof members);
  for (const member_t& m : n.members) {
    k.append(reinterpret_cast<const char*>(&m.state), sizeof m.state);
    k.append(reinterpret_cast<const char*>(&m.tag), sizeof m.tag);
    const auto len = static_cast<std::uint32_t>(m.tail.size());
    k.append(reinterpret_cast<const char*>(&len), sizeof len);
    k += m.tail;
  }
  const auto checker_len = static_cast<std::uint32_t>(n.checker_key.size());
  k.append(reinterpret_cast<const char*>(&checker_len), sizeof checker_len);
  k += n.checker_key;
  k += n.root;
  return k;
}

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one pass, kept whole
void coordinator_t::update_nodes(
    const std::unordered_set<std::uint64_t>& done,
    const std::unordered_map<std::uint64_t, std::vector<edge_t>>& edges) {
  std::unordered_map<std::string, node_t> next;
  const auto merge = [&next](node_t&& n) {
    std::string k = key_of(n);
    auto [it, added] = next.try_emplace(std::move(k));
    if (added) {
      it->second = std::move(n);
      return;
    }
    it->second.count += n.count;
    for (std::size_t i = 0; i < n.members.size(); ++i) {
      it->second.members[i].classes += n.members[i].classes;
    }
  };
  for (auto& [key, node] : nodes_) {
    bool touched = false;
    for (const member_t& m : node.members) touched = touched || done.contains(m.state);
    if (!touched) {
      merge(std::move(node));
      continue;
    }
    std::vector<member_t> grown;
    for (member_t& m : node.members) {
      if (!done.contains(m.state)) {
        grown.push_back(std::move(m));
        continue;
      }
      const auto e = edges.find(m.state);
      if (e == edges.end()) continue;  // every class of it deadlocked
      for (const edge_t& x : e->second) {
        member_t g;
        g.state = x.to;
        g.tail = m.tail + x.chunk;
        g.tag = m.tag != 0 ? m.tag : tag_of(node.root + g.tail, false);
        g.classes = m.classes * x.runs;
        if (node.checker != nullptr) {
          g.path = m.path;
          g.path.insert(g.path.end(), x.more.begin(), x.more.end());
        }
        grown.push_back(std::move(g));
      }
    }
    // Components: a string and every string that extends it. Sorted, each
    // component's strings follow its shortest one.
    std::sort(grown.begin(), grown.end(), [](const member_t& a, const member_t& b) {
      if (a.tail != b.tail) return a.tail < b.tail;
      if (a.state != b.state) return a.state < b.state;
      return a.tag < b.tag;
    });
    std::size_t i = 0;
    while (i < grown.size()) {
      const std::string root = grown[i].tail;
      node_t n;
      n.count = node.count;
      read_on(node, root, grown[i].path, n);
      std::size_t j = i;
      for (; j < grown.size() && grown[j].tail.compare(0, root.size(), root) == 0; ++j) {
        member_t m = std::move(grown[j]);
        m.tail.erase(0, root.size());
        if (!n.members.empty() && n.members.back().state == m.state &&
            n.members.back().tag == m.tag && n.members.back().tail == m.tail) {
          n.members.back().classes += m.classes;
        } else {
          n.members.push_back(std::move(m));
        }
      }
      std::sort(n.members.begin(), n.members.end(), [](const member_t& a, const member_t& b) {
        if (a.state != b.state) return a.state < b.state;
        if (a.tag != b.tag) return a.tag < b.tag;
        return a.tail < b.tail;
      });
      // Equal members side by side now: fold them.
      std::vector<member_t> folded;
      for (member_t& m : n.members) {
        if (!folded.empty() && folded.back().state == m.state && folded.back().tag == m.tag &&
            folded.back().tail == m.tail) {
          folded.back().classes += m.classes;
        } else {
          folded.push_back(std::move(m));
        }
      }
      n.members = std::move(folded);
      bool unsettled = false;
      for (const member_t& m : n.members) unsettled = unsettled || m.tag == 0;
      if (unsettled) n.root = node.root + root;
      merge(std::move(n));
      i = j;
    }
  }
  nodes_ = std::move(next);
}

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one pass, kept whole
stateful_report_t coordinator_t::run() {
  const auto started = std::chrono::steady_clock::now();
  start_worker();
  {
    // The start: a state of its own, resumed by starting the program.
    state_t s;
    s.slot = no_slot;
    s.classes = 1;
    states_.emplace(0, std::move(s));
    node_t n;
    n.count = 1;
    n.members.push_back(member_t{0, "", 0, 1, {}});
    if (options_.program.table_checker != nullptr) {
      n.checker = options_.program.table_checker();
      n.checker_key = '\0' + n.checker->key();
    }
    nodes_.emplace(key_of(n), std::move(n));
  }
  std::vector<std::uint64_t> now{0};
  std::int64_t clock_ns = 0;
  for (;;) {
    ++report_.instants;
    std::unordered_map<std::uint64_t, std::vector<edge_t>> edges;
    std::unordered_set<std::uint64_t> done;
    for (const std::uint64_t id : now) {
      explore_instant(id, edges[id]);
      done.insert(id);
    }
    update_nodes(done, edges);
    for (const std::uint64_t id : now) {
      const state_t& s = states_.at(id);
      if (s.slot != no_slot) {
        free_slots_.push_back(s.slot);
        const auto [b, e] = by_hash_.equal_range(slots_[s.slot].hash);
        for (auto it = b; it != e; ++it) {
          if (it->second == id) {
            by_hash_.erase(it);
            break;
          }
        }
      }
      states_.erase(id);
    }
    if (frontier_.empty()) break;
    clock_ns = frontier_.begin()->first;
    now = std::move(frontier_.begin()->second);
    frontier_.erase(frontier_.begin());
    states_after_.push_back(now.size());
    if (options_.progress) {
      std::fprintf(stderr, "\r%.1f of %.1f simulated seconds, %zu states   ",
                   static_cast<double>(clock_ns) / 1e9,
                   static_cast<double>(options_.length.nanoseconds()) / 1e9, now.size());
    }
  }
  if (options_.progress) std::fputs("\r\033[K", stderr);

  // Every path has ended: count the tables and classes of each ending.
  big_t classes = deadlock_classes_;
  big_t tables = 0;
  big_t span_over = 0;
  std::map<int, big_t> ended;
  std::map<std::string, std::pair<big_t, big_t>> outcomes;
  for (auto& [key, node] : nodes_) {
    std::map<std::uint32_t, std::set<std::string>> tails;  // by tag
    for (const member_t& m : node.members) {
      const std::uint32_t tag = m.tag != 0 ? m.tag : tag_of(node.root + m.tail, true);
      tails[tag].insert(m.tail);
      classes += m.classes;
      if (m.state == end_span) {
        span_over += m.classes;
      } else {
        ended[static_cast<int>(end_exit - m.state)] += m.classes;
      }
      if (options_.program.outcome != nullptr && !tag_names_[tag].empty()) {
        outcomes[tag_names_[tag]].first += m.classes;
      }
    }
    if (node.checker != nullptr) {
      // Each distinct end of the tables of this node, checked once.
      std::set<std::string> checked;
      for (const member_t& m : node.members) {
        if (!checked.insert(m.tail).second) continue;
        std::unique_ptr<table_checker_t> c = node.checker->copy();
        if (!c->take(m.tail) || !c->finish()) table_fault(c->why(), m.path);
      }
    }
    for (const auto& [tag, set] : tails) {
      tables += node.count * set.size();
      if (options_.program.outcome != nullptr && !tag_names_[tag].empty()) {
        outcomes[tag_names_[tag]].second += node.count * set.size();
      }
    }
  }
  report_.classes = classes.str();
  report_.tables = tables.str();
  report_.span_over = span_over.str();
  for (const auto& [status, n] : ended) report_.ended[status] = n.str();
  for (const auto& [name, n] : outcomes) report_.outcomes[name] = {n.first.str(), n.second.str()};
  std::vector<std::uint64_t> sorted = states_after_;
  std::sort(sorted.begin(), sorted.end());
  if (!sorted.empty()) {
    report_.max_states = sorted.back();
    report_.median_states = sorted[sorted.size() / 2];
    report_.last_states = states_after_.back();
  }
  std::stable_sort(report_.found.begin(), report_.found.end(),
                   [](const found_t& a, const found_t& b) {
                     return a.end == run_end_t::deadlock && b.end != run_end_t::deadlock;
                   });
  stop_worker();
  report_.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return report_;
}

}  // namespace

stateful_report_t explore_states(const stateful_options_t& options) {
  if (!snapshot_t::supported()) throw std::runtime_error("the stateful mode needs no sanitizer");
  // The outcomes are read here too.
  if (options.program.lateness != nullptr) options.program.lateness(options.late);
  coordinator_t coordinator(options);
  return coordinator.run();
}

}  // namespace railroad::explore

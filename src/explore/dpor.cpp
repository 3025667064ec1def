#include "explore/dpor.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace railroad::explore {
namespace {

[[nodiscard]] std::size_t lowest(thread_set_t s) noexcept {
  return static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(s)));
}

[[nodiscard]] bool dependent(const step_t& a, const step_t& b) noexcept {
  return a.thread != b.thread && conflict(a.touched, b.touched);
}

}  // namespace

// ---------------------------------------------------------------- follower_t

follower_t::follower_t(const std::uint8_t* prefix, std::size_t prefix_size, const sleeper_t* sleep,
                       std::size_t sleep_size, step_t* steps, std::size_t capacity) noexcept
    : prefix_(prefix),
      prefix_size_(prefix_size),
      sleep_size_(std::min(sleep_size, max_threads)),
      steps_(steps),
      capacity_(capacity) {
  for (std::size_t i = 0; i < sleep_size_; ++i) sleep_[i] = sleep[i];
}

int follower_t::choose(thread_set_t enabled) noexcept {
  if (size_ == capacity_) {
    full_ = true;
    return none;
  }
  std::size_t t = 0;
  if (size_ < prefix_size_) {
    t = prefix_[size_];
    if (t >= max_threads || (enabled & bit(t)) == 0) {
      diverged_ = true;
      return none;
    }
  } else {
    thread_set_t asleep = 0;
    for (std::size_t i = 0; i < sleep_size_; ++i) asleep |= bit(sleep_[i].thread);
    const auto awake = static_cast<thread_set_t>(enabled & ~asleep);
    if (awake == 0) return none;
    t = lowest(awake);
  }
  step_t& e = steps_[size_];
  e.touched = {};
  e.enabled = enabled;
  e.woke = 0;
  e.thread = static_cast<std::uint8_t>(t);
  e.jumped = jumped_ ? 1 : 0;
  e.checked = 0;
  e.takes_lock = step_t::no_lock;
  jumped_ = false;
  return static_cast<int>(t);
}

void follower_t::step_done(const footprint_t& touched, std::uint32_t woke,
                           std::uint8_t takes_lock) noexcept {
  step_t& e = steps_[size_];
  e.touched = touched;
  e.woke = static_cast<thread_set_t>(woke & ~std::uint32_t{bit(e.thread)});
  e.takes_lock = takes_lock;
  ++size_;
  if (size_ < prefix_size_) return;  // the sleep set holds from the branch on
  std::size_t kept = 0;
  for (std::size_t i = 0; i < sleep_size_; ++i) {
    if (!conflict(sleep_[i].next, touched)) sleep_[kept++] = sleep_[i];
  }
  sleep_size_ = kept;
}

void follower_t::clock_jumped() noexcept {
  // Nothing that could run was left, so nothing is asleep either; a new
  // instant starts with every thread awake. A jump within the prefix comes
  // before the branch point, where the job's sleep set holds.
  jumped_ = true;
  if (size_ >= prefix_size_) sleep_size_ = 0;
}

// --------------------------------------------------------------- normal_form

namespace {

// The threads each step of an instant [s, e) made runnable: for each
// step, the earlier step of the instant that made its thread runnable
// (-1: none), as offsets from s.
void wakers(const step_t* steps, std::size_t s, std::size_t e, std::vector<std::int32_t>& out) {
  out.assign(e - s, -1);
  std::array<std::int32_t, max_threads> pending{};
  pending.fill(-1);
  for (std::size_t k = s; k < e; ++k) {
    const std::size_t t = steps[k].thread;
    out[k - s] = pending.at(t);
    pending.at(t) = -1;
    for (std::size_t u = 0; u < max_threads; ++u) {
      if ((steps[k].woke & bit(u)) != 0) pending.at(u) = static_cast<std::int32_t>(k - s);
    }
  }
}

// Whether step s + k of an instant waits for nothing not yet placed.
bool ready(const step_t* steps, std::size_t s, std::size_t k, const std::vector<char>& done,
           const std::vector<std::int32_t>& waker) {
  if (waker[k] >= 0 && done[static_cast<std::size_t>(waker[k])] == 0) return false;
  for (std::size_t m = 0; m < k; ++m) {
    if (done[m] == 0 && dependent(steps[s + m], steps[s + k])) return false;
  }
  return true;
}

// Appends the instant [s, e) in lexicographic normal form.
void normal_instant(const step_t* steps, std::size_t s, std::size_t e,
                    std::vector<std::uint8_t>& out) {
  const std::size_t len = e - s;
  std::vector<std::int32_t> waker;
  wakers(steps, s, e, waker);
  std::vector<char> done(len, 0);
  for (std::size_t placed = 0; placed < len; ++placed) {
    // The lowest thread whose first step not yet placed waits for nothing.
    std::size_t pick = len;
    thread_set_t tried = 0;
    for (std::size_t k = 0; k < len; ++k) {
      const std::size_t t = steps[s + k].thread;
      if (done[k] != 0 || (tried & bit(t)) != 0) continue;
      tried |= bit(t);
      if (!ready(steps, s, k, done, waker)) continue;
      if (pick == len || t < steps[s + pick].thread) pick = k;
    }
    assert(pick < len);
    done[pick] = 1;
    out.push_back(steps[s + pick].thread);
  }
}

}  // namespace

std::vector<std::uint8_t> normal_form(const step_t* steps, std::size_t n) {
  std::vector<std::uint8_t> out;
  out.reserve(n);
  for (std::size_t s = 0; s < n;) {
    std::size_t e = s + 1;
    while (e < n && steps[e].jumped == 0) ++e;
    normal_instant(steps, s, e, out);
    s = e;
  }
  return out;
}

// -------------------------------------------------------------------- tree_t

struct tree_t::node_t {
  node_t* parent = nullptr;
  node_t* child[max_threads] = {};
  footprint_t next[max_threads] = {};  // the step of each thread here, where known
  std::uint32_t depth = 0;
  thread_set_t enabled = 0;
  thread_set_t backtrack = 0;   // threads to run from here
  thread_set_t dispatched = 0;  // of them, handed out
  thread_set_t returned = 0;    // of those, taken back (next[] known)
  thread_set_t sleep = 0;       // asleep here (next[] known)
  std::uint8_t via = 0;         // the thread whose step led here
  std::uint8_t children = 0;
  std::uint8_t guess = 1;  // branches this point will likely have, for progress
  bool queued = false;
  bool checked = false;  // of the step that led here (step_t)

  [[nodiscard]] thread_set_t pending() const noexcept {
    return static_cast<thread_set_t>(backtrack & ~dispatched & ~sleep);
  }
};

tree_t::tree_t() = default;

tree_t::~tree_t() {
  // Every node still alive hangs from the root; free them depth first.
  std::vector<node_t*> stack;
  if (root_ != nullptr) stack.push_back(root_);
  while (!stack.empty()) {
    node_t* n = stack.back();
    stack.pop_back();
    for (node_t* c : n->child) {
      if (c != nullptr) stack.push_back(c);
    }
    delete n;
  }
  for (node_t* n : free_) delete n;
}

tree_t::node_t* tree_t::new_node(node_t* parent, std::uint8_t via, std::size_t depth) {
  node_t* n = nullptr;
  if (free_.empty()) {
    n = new node_t;
  } else {
    n = free_.back();
    free_.pop_back();
    // Field by field: next[] is read only where known, so it is left as it
    // was (a whole node_t{} is a 400-byte temporary copied in, at every node
    // of every run); parent, via and depth are set below.
    std::fill(std::begin(n->child), std::end(n->child), nullptr);
    n->enabled = n->backtrack = n->dispatched = n->returned = n->sleep = 0;
    n->children = 0;
    n->guess = 1;
    n->queued = false;
    n->checked = false;
  }
  n->parent = parent;
  n->via = via;
  n->depth = static_cast<std::uint32_t>(depth);
  if (parent != nullptr) {
    assert(parent->child[via] == nullptr);
    parent->child[via] = n;
    ++parent->children;
  }
  ++counts_.nodes;
  return n;
}

void tree_t::free_node(node_t* n) {
  if (n->parent != nullptr) {
    n->parent->child[n->via] = nullptr;
    --n->parent->children;
  } else {
    root_ = nullptr;
  }
  --counts_.nodes;
  free_.push_back(n);
}

void tree_t::push_pending(node_t* n) {
  if (n->queued) return;
  n->queued = true;
  pending_.push_back(n);
}

void tree_t::prune(node_t* n) {
  while (n != nullptr && !n->queued && n->pending() == 0 && n->dispatched == n->returned &&
         n->children == 0) {
    // What finished points of each depth had, the best guess for the open ones.
    if (n->depth >= finished_branches_.size()) finished_branches_.resize(n->depth + 1);
    auto& [sum, count] = finished_branches_[n->depth];
    sum += static_cast<double>(std::popcount(static_cast<unsigned>(n->backtrack & ~n->sleep)));
    ++count;
    node_t* parent = n->parent;
    free_node(n);
    n = parent;
  }
}

bool tree_t::finished() const noexcept {
  return started_ && pending_.empty() && in_flight_.empty();
}

double tree_t::done_fraction() const noexcept {
  if (!started_) return 0;
  if (root_ == nullptr) return 1;
  // Each point shares its weight among its branches; a finished branch
  // counts whole, one still open passes its share on to its subtree.
  double done = 0;
  std::vector<std::pair<const node_t*, double>> stack;
  try {
    stack.emplace_back(root_, 1.0);
    while (!stack.empty()) {
      const auto [n, weight] = stack.back();
      stack.pop_back();
      const auto branches = static_cast<thread_set_t>(n->backtrack & ~n->sleep);
      double b = std::max<double>(std::popcount(static_cast<unsigned>(branches)), n->guess);
      if (n->depth < finished_branches_.size() && finished_branches_[n->depth].second > 0) {
        const auto& [sum, count] = finished_branches_[n->depth];
        b = std::max(b, sum / static_cast<double>(count));
      }
      for (std::size_t t = 0; t < max_threads; ++t) {
        if ((branches & bit(t)) == 0) continue;
        if (n->child[t] != nullptr) {
          stack.emplace_back(n->child[t], weight / b);
        } else if ((n->returned & bit(t)) != 0) {
          done += weight / b;
        }
      }
    }
  } catch (...) {
    return 0;
  }
  return done;
}

bool tree_t::next_job(job_t& job) {
  job.prefix.clear();
  job.sleep.clear();
  job.check_from = 0;
  if (!started_) {
    started_ = true;
    job.id = next_id_++;
    in_flight_.push_back({job.id, nullptr, 0, 0});
    return true;
  }
  while (!pending_.empty()) {
    node_t* n = pending_.back();
    pending_.pop_back();
    n->queued = false;
    const thread_set_t todo = n->pending();
    if (todo == 0) {
      prune(n);
      continue;
    }
    // The sleep set of a new branch holds the steps of its siblings handed
    // out before it, so their footprints must be known: wait for them.
    if (n->dispatched != n->returned) continue;  // pushed again as they return
    const std::size_t q = lowest(todo);
    const auto asleep = static_cast<thread_set_t>((n->sleep | n->dispatched) & ~bit(q));
    n->dispatched |= bit(q);
    job.id = next_id_++;
    job.prefix.resize(n->depth + 1);
    job.prefix[n->depth] = static_cast<std::uint8_t>(q);
    bool check_found = false;
    for (node_t* a = n; a->parent != nullptr; a = a->parent) {
      job.prefix[a->depth - 1] = a->via;
      if (!check_found && a->checked) {
        check_found = true;
        job.check_from = a->depth - 1;
      }
    }
    for (std::size_t r = 0; r < max_threads; ++r) {
      if ((asleep & bit(r)) != 0) job.sleep.push_back({n->next[r], static_cast<std::uint8_t>(r)});
    }
    in_flight_.push_back({job.id, n, static_cast<std::uint8_t>(q), asleep});
    return true;
  }
  return false;
}

void tree_t::add_nodes(const step_t* steps, std::size_t n, std::size_t d, thread_set_t asleep) {
  // The new nodes below the branch point, each with its sleep set: the
  // sleepers' steps are still the ones they would take at the branch point.
  const node_t* branch = path_[d];
  for (std::size_t k = d + 1; k < n; ++k) {
    const step_t& before = steps[k - 1];
    for (std::size_t r = 0; r < max_threads; ++r) {
      if ((asleep & bit(r)) != 0 && conflict(branch->next[r], before.touched)) {
        asleep = static_cast<thread_set_t>(asleep & ~bit(r));
      }
    }
    if (steps[k].jumped != 0) asleep = 0;
    node_t* node = new_node(path_[k - 1], before.thread, k);
    const std::size_t t = steps[k].thread;
    if ((asleep & bit(t)) != 0) throw std::logic_error("explore: a run woke a sleeping thread");
    node->enabled = steps[k].enabled;
    node->sleep = asleep;
    for (std::size_t r = 0; r < max_threads; ++r) {
      if ((asleep & bit(r)) != 0) node->next[r] = branch->next[r];
    }
    node->backtrack = node->dispatched = node->returned = bit(t);
    node->next[t] = steps[k].touched;
    node->guess = guess_branches(steps, n, k, asleep);
    node->checked = before.checked != 0;
    path_[k] = node;
  }
}

std::uint8_t tree_t::guess_branches(const step_t* steps, std::size_t n, std::size_t k,
                                    thread_set_t asleep) noexcept {
  // Each awake thread whose next step, later in this instant, conflicts with
  // the step taken here will likely become a branch here.
  auto open = static_cast<thread_set_t>(steps[k].enabled & ~asleep & ~bit(steps[k].thread));
  std::uint8_t guess = 1;
  for (std::size_t m = k + 1; m < n && open != 0 && steps[m].jumped == 0; ++m) {
    const std::size_t t = steps[m].thread;
    if ((open & bit(t)) == 0) continue;
    open = static_cast<thread_set_t>(open & ~bit(t));
    if (dependent(steps[k], steps[m])) ++guess;
  }
  return guess;
}

void tree_t::complete(std::uint64_t id, const step_t* steps, std::size_t n, run_end_t end) {
  complete(id, steps, n, end, nullptr, 0);
}

void tree_t::complete(std::uint64_t id, const step_t* steps, std::size_t n, run_end_t end,
                      const race_t* races, std::size_t n_races) {
  const auto f = std::find_if(in_flight_.begin(), in_flight_.end(),
                              [id](const flight_t& x) { return x.id == id; });
  if (f == in_flight_.end()) throw std::logic_error("explore: a run came back twice");
  const flight_t flight = *f;
  in_flight_.erase(f);
  ++counts_.runs;
  if (end == run_end_t::blocked) ++counts_.blocked;

  std::size_t d = 0;  // the branch point
  node_t* branch = flight.node;
  if (branch == nullptr) {
    if (n == 0) throw std::logic_error("explore: the first run took no step");
    root_ = new_node(nullptr, 0, 0);
    root_->enabled = steps[0].enabled;
    root_->backtrack = root_->dispatched = bit(steps[0].thread);
    branch = root_;
  } else {
    d = branch->depth;
    if (n <= d || steps[d].thread != flight.thread) {
      throw std::logic_error("explore: a run did not take its branch");
    }
  }
  const std::size_t q = steps[d].thread;
  branch->returned |= bit(q);
  branch->next[q] = steps[d].touched;

  path_.resize(n);
  for (node_t* a = branch; a != nullptr; a = a->parent) path_[a->depth] = a;
  add_nodes(steps, n, d, flight.sleep);

  if (races != nullptr) {
    for (std::size_t r = 0; r < n_races; ++r) {
      if (races[r].at >= n) throw std::logic_error("explore: a race past the run's end");
    }
    apply_races(races, n_races);
  } else {
    analyse(steps, n, d);
  }

  if (branch->pending() != 0) push_pending(branch);
  prune(path_[n - 1]);
  if (root_ == nullptr) path_.clear();
}

namespace {

// The vector clocks of one stretch of a run, instant by instant: a step's
// clock counts the steps of each thread in its instant that happen before
// it, the step itself included. Works in the scratch it is given.
class clocks_t {
 public:
  clocks_t(const step_t* steps, std::size_t s, std::size_t n, const race_scratch_t& scratch)
      : steps_(steps), s_(s), rows_(scratch.clocks), local_(scratch.local), later_(scratch.later) {
    std::fill(rows_, rows_ + (n - s), vector_clock_t{});
    std::fill(local_, local_ + (n - s), 0);
    new_instant(s);
  }

  void new_instant(std::size_t k) noexcept {
    instant_ = k;
    last_.fill(-1);
    count_.fill(0);
    waker_.fill(-1);
  }
  [[nodiscard]] std::size_t instant() const noexcept { return instant_; }

  [[nodiscard]] vector_clock_t& clock(std::size_t k) noexcept { return rows_[k - s_]; }
  [[nodiscard]] const vector_clock_t& clock(std::size_t k) const noexcept { return rows_[k - s_]; }
  // Whether step i happens before the step whose clock is `c`.
  [[nodiscard]] bool in_past(const vector_clock_t& c, std::size_t i) const noexcept {
    return c.has_seen(steps_[i].thread, local_[i - s_]);
  }

  // Starts step k's clock from its thread's previous step and its waker.
  // The waker of a step that begins by taking a lock (the lock's release)
  // is left to the caller, in `deferred` (else -1), to join once k's races
  // are found.
  vector_clock_t& begin(std::size_t k, std::int32_t& deferred) noexcept {
    const std::size_t t = steps_[k].thread;
    vector_clock_t& c = clock(k);
    if (last_.at(t) >= 0) c.join(clock(static_cast<std::size_t>(last_.at(t))));
    deferred = -1;
    if (waker_.at(t) >= 0) {
      if (steps_[k].takes_lock == step_t::no_lock) {
        c.join(clock(static_cast<std::size_t>(waker_.at(t))));
      } else {
        deferred = waker_.at(t);
      }
    }
    waker_.at(t) = -1;
    return c;
  }
  // Ends step k: counts it and notes the threads it made runnable.
  void end(std::size_t k) noexcept {
    const step_t& e = steps_[k];
    const std::size_t t = e.thread;
    local_[k - s_] = count_.at(t);
    clock(k).see(t, count_.at(t)++);
    last_.at(t) = static_cast<std::int32_t>(k);
    for (std::size_t u = 0; u < max_threads; ++u) {
      if ((e.woke & bit(u)) != 0) waker_.at(u) = static_cast<std::int32_t>(k);
    }
  }

  // For the race of i before k (c: k's clock so far): the threads whose
  // first step among those after i that do not wait for i (then k) waits for
  // none of the others: the threads that can lead a run reversing the race.
  [[nodiscard]] thread_set_t initials(std::size_t i, std::size_t k, const vector_clock_t& c) {
    thread_set_t initials = 0;
    thread_set_t seen = 0;
    std::size_t kept = 0;
    for (std::size_t m = i + 1; m <= k; ++m) {
      const vector_clock_t& cm = m == k ? c : clock(m);
      if (m < k && in_past(cm, i)) continue;  // waits for i
      const std::size_t tm = steps_[m].thread;
      if ((seen & bit(tm)) == 0) {
        seen |= bit(tm);
        bool first = true;
        for (std::size_t x = 0; x < kept; ++x) first = first && !in_past(cm, later_[x]);
        if (first) initials |= bit(tm);
      }
      later_[kept++] = static_cast<std::uint32_t>(m);
    }
    return initials;
  }

 private:
  const step_t* steps_;
  std::size_t s_;
  std::size_t instant_ = 0;
  vector_clock_t* rows_;
  vector_clock_t::count_t* local_;
  std::uint32_t* later_;
  std::array<std::int32_t, max_threads> last_{};
  std::array<vector_clock_t::count_t, max_threads> count_{};
  std::array<std::int32_t, max_threads> waker_{};
};

// Whether the race of i before k can be reversed as far as the clock goes:
// k and what it waits for would come before i, the last move of the clock
// among them included, while i's thread waits. A move comes no earlier with
// fewer steps run (the clock moves to the earliest deadline; fewer steps set
// no earlier one), so a move past the limit of i's thread rules it out.
// Moves are one thread's steps, in order: the last in k's past is the latest.
// Without limits (nullptr) every race can.
bool clock_allows(const step_t* steps, std::size_t i, std::size_t k, const vector_clock_t& c,
                  const clocks_t& clocks, const std::int64_t* limits_ns) noexcept {
  if (limits_ns == nullptr) return true;  // no thread is ever late
  for (std::size_t m = k + 1; m-- > i + 1;) {
    if (steps[m].thread != sim::clock_move || (m != k && !clocks.in_past(c, m))) continue;
    return limits_ns[m] <= limits_ns[i];
  }
  return true;
}

// For a step k that begins by taking a lock, which it could not do while
// another thread held it: the releases of that lock before it, as
// find_races walks back from k. A release (a read of the lock without a
// write) comes before k in every order, and so does what comes before the
// release, which k cannot pass without passing the step that took the lock:
// that step, not the release, is k's race. The releases join k's past once
// its races are found.
class releases_t {
 public:
  explicit releases_t(std::uint8_t lock) noexcept
      : bit_(lock < sim::max_monitors ? std::uint64_t{1} << lock : 0) {}

  // Whether step i, dependent on k and not in its past so far, comes
  // before k by a release of its lock (and so races with nothing).
  [[nodiscard]] bool orders(const step_t* steps, std::size_t i, const clocks_t& clocks) noexcept {
    if (bit_ == 0 || (steps[i].touched.writes & bit_) != 0) return false;
    if ((steps[i].touched.reads & bit_) != 0) {
      past_.join(clocks.clock(i));
      any_ = true;
      return true;
    }
    return any_ && clocks.in_past(past_, i);
  }
  void join_into(vector_clock_t& c) const noexcept {
    if (any_) c.join(past_);
  }

 private:
  std::uint64_t bit_;
  vector_clock_t past_;
  bool any_ = false;
};

// A run whose last step ended the run: that step races with the next step
// of every other thread that could run before it, which never ran (reversed,
// that step runs before the end). Appends them; false without room.
bool end_races(const step_t* steps, std::size_t n, race_t* out, std::size_t capacity,
               std::size_t& count) noexcept {
  const step_t& last = steps[n - 1];
  if (!ends_the_run(last.touched)) return true;
  const auto others = static_cast<thread_set_t>(last.enabled & ~bit(last.thread));
  for (std::size_t t = 0; t < max_threads; ++t) {
    if ((others & bit(t)) == 0) continue;
    if (count == capacity) return false;
    out[count++] = race_t{static_cast<std::uint32_t>(n - 1), bit(t)};
  }
  return true;
}

}  // namespace

race_room_t::race_room_t(std::size_t steps)
    : bytes_(steps *
             (sizeof(vector_clock_t) + sizeof(vector_clock_t::count_t) + sizeof(std::uint32_t))) {
  void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("explore: no memory for the races");
  memory_ = p;
  auto* const base = static_cast<unsigned char*>(p);
  const std::size_t clocks = steps * sizeof(vector_clock_t);
  const std::size_t local = steps * sizeof(vector_clock_t::count_t);
  scratch_ = {reinterpret_cast<vector_clock_t*>(base),
              reinterpret_cast<vector_clock_t::count_t*>(base + clocks),
              reinterpret_cast<std::uint32_t*>(base + clocks + local), steps};
}

race_room_t::~race_room_t() { ::munmap(memory_, bytes_); }

std::size_t race_stretch(const step_t* steps, std::size_t from) noexcept {
  std::size_t s = from;
  while (s > 0 && steps[s].jumped == 0) --s;
  return s;
}

bool find_races(const step_t* steps, std::size_t n, std::size_t from, const race_scratch_t& scratch,
                race_t* out, std::size_t capacity, std::size_t& count) noexcept {
  return find_races(steps, n, from, scratch, out, capacity, count, nullptr);
}

bool find_races(const step_t* steps, std::size_t n, std::size_t from, const race_scratch_t& scratch,
                race_t* out, std::size_t capacity, std::size_t& count,
                const std::int64_t* limits_ns) noexcept {
  count = 0;
  const std::size_t s = race_stretch(steps, from);
  if (n - s > scratch.capacity) return false;
  clocks_t clocks(steps, s, n, scratch);
  for (std::size_t k = s; k < n; ++k) {
    if (steps[k].jumped != 0 && k != s) clocks.new_instant(k);
    std::int32_t waker = -1;
    vector_clock_t& c = clocks.begin(k, waker);
    releases_t releases(steps[k].takes_lock);
    // Later steps first: a step already in k's past has its own past there
    // too, so only the ones not yet in it can race with k.
    for (std::size_t i = k; i-- > clocks.instant();) {
      if (!dependent(steps[i], steps[k]) || clocks.in_past(c, i)) continue;
      if (releases.orders(steps, i, clocks)) continue;
      if (k >= from && clock_allows(steps, i, k, c, clocks, limits_ns)) {
        if (count == capacity) return false;
        out[count++] = race_t{static_cast<std::uint32_t>(i), clocks.initials(i, k, c)};
      }
      c.join(clocks.clock(i));
    }
    releases.join_into(c);
    if (waker >= 0) c.join(clocks.clock(static_cast<std::size_t>(waker)));
    clocks.end(k);
  }
  return n <= from || end_races(steps, n, out, capacity, count);
}

void tree_t::analyse(const step_t* steps, std::size_t n, std::size_t from) {
  const std::size_t stretch = n - race_stretch(steps, from);
  clocks_.resize(std::max(clocks_.size(), stretch));
  local_.resize(std::max(local_.size(), stretch));
  later_.resize(std::max(later_.size(), stretch));
  const race_scratch_t scratch{clocks_.data(), local_.data(), later_.data(), stretch};
  // Races are at most one per pair of steps; grow until they fit.
  if (races_.empty()) races_.resize(256);
  std::size_t count = 0;
  while (!find_races(steps, n, from, scratch, races_.data(), races_.size(), count)) {
    races_.resize(races_.size() * 2);
  }
  apply_races(races_.data(), count);
}

void tree_t::apply_races(const race_t* races, std::size_t count) {
  for (std::size_t r = 0; r < count; ++r) {
    ++counts_.races;
    add_backtrack(path_[races[r].at], races[r].initials);
  }
}

void tree_t::add_backtrack(node_t* at, thread_set_t initials) {
  if ((initials & (at->backtrack | at->sleep)) != 0) return;
  const auto runnable = static_cast<thread_set_t>(initials & at->enabled);
  if (runnable == 0) {
    ++counts_.unplaceable;
    return;
  }
  at->backtrack |= bit(lowest(runnable));
  push_pending(at);
}

}  // namespace railroad::explore

// The reduction on an in-memory model: threads as fixed sequences of steps
// with given footprints, parking and waking, sleeps that end in later
// instants, and locks (a step that begins by taking one cannot run while
// another thread holds it). Counts of classes are checked against hand counts and against
// brute force over every interleaving.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "explore/dpor.hpp"

namespace railroad::explore {
namespace {

struct model_step_t {
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  thread_set_t wakes = 0;  // unparks these threads (or leaves them a wake)
  bool parks = false;      // then waits for a wake, unless one is left already
  int sleep_until = 0;     // then sleeps until this instant, if later than now
  int takes = -1;          // begins by taking this lock (an object), held from then on
  int releases = -1;       // then releases this lock
};
using model_t = std::vector<std::vector<model_step_t>>;

constexpr std::size_t wake_object = 40;  // + thread: its wake word

footprint_t footprint_of(const model_step_t& s, std::size_t thread) {
  footprint_t f{s.reads, s.writes};
  for (std::size_t u = 0; u < max_threads; ++u) {
    if ((s.wakes & bit(u)) != 0) f.writes |= std::uint64_t{1} << (wake_object + u);
  }
  if (s.parks) f.writes |= std::uint64_t{1} << (wake_object + thread);
  // As the simulated platform records them: taking a lock writes it; a
  // release where the step did not take it reads it.
  if (s.takes >= 0) f.writes |= std::uint64_t{1} << s.takes;
  if (s.releases >= 0 && s.releases != s.takes) f.reads |= std::uint64_t{1} << s.releases;
  return f;
}

std::uint8_t lock_of(const model_step_t& s) {
  return s.takes >= 0 ? static_cast<std::uint8_t>(s.takes) : step_t::no_lock;
}

class model_run_t {
 public:
  explicit model_run_t(const model_t& m) : m_(m), pc_(m.size()), state_(m.size()) {
    holder_.fill(-1);
  }

  [[nodiscard]] thread_set_t enabled() const {
    thread_set_t s = 0;
    for (std::size_t t = 0; t < m_.size(); ++t) {
      if (pc_[t] < m_[t].size() && state_[t].parked == 0 && state_[t].until <= now_ &&
          !locked_out(t)) {
        s |= bit(t);
      }
    }
    return s;
  }
  // The step thread `t` takes next.
  [[nodiscard]] const model_step_t& next(std::size_t t) const { return m_[t][pc_[t]]; }
  // Moves the clock when nothing can run; false if nothing ever will.
  bool jump() {
    int next = -1;
    for (std::size_t t = 0; t < m_.size(); ++t) {
      if (pc_[t] < m_[t].size() && state_[t].parked == 0 && state_[t].until > now_) {
        if (next < 0 || state_[t].until < next) next = state_[t].until;
      }
    }
    if (next < 0) return false;
    now_ = next;
    return true;
  }
  [[nodiscard]] bool deadlocked() const {
    for (std::size_t t = 0; t < m_.size(); ++t) {
      if (pc_[t] < m_[t].size() && (state_[t].parked != 0 || locked_out(t))) return true;
    }
    return false;
  }
  footprint_t step(std::size_t t) {
    const model_step_t& s = m_[t][pc_[t]++];
    if (s.takes >= 0) holder_.at(static_cast<std::size_t>(s.takes)) = static_cast<int>(t);
    if (s.releases >= 0) holder_.at(static_cast<std::size_t>(s.releases)) = -1;
    for (std::size_t u = 0; u < m_.size(); ++u) {
      if ((s.wakes & bit(u)) == 0) continue;
      if (state_[u].parked != 0) {
        state_[u].parked = 0;
      } else {
        state_[u].wake_left = 1;
      }
    }
    if (s.parks) {
      if (state_[t].wake_left != 0) {
        state_[t].wake_left = 0;
      } else {
        state_[t].parked = 1;
      }
    }
    state_[t].until = std::max(state_[t].until, s.sleep_until);
    return footprint_of(s, t);
  }

 private:
  struct thread_state_t {
    int parked = 0;
    int wake_left = 0;
    int until = 0;
  };
  [[nodiscard]] bool locked_out(std::size_t t) const {
    if (pc_[t] >= m_[t].size()) return false;
    const int lock = m_[t][pc_[t]].takes;
    return lock >= 0 && holder_.at(static_cast<std::size_t>(lock)) >= 0;
  }

  const model_t& m_;
  std::vector<std::size_t> pc_;
  std::vector<thread_state_t> state_;
  std::array<int, 64> holder_{};  // by object: the thread that holds it as a lock, or -1
  int now_ = 0;
};

// The threads that a step of `thread` made runnable: those that can run
// after it and could not before, as the simulated platform records them.
thread_set_t woken(const model_run_t& after, thread_set_t before, std::size_t thread) {
  return static_cast<thread_set_t>(after.enabled() & ~before & ~bit(thread));
}

// One run of the model under a job.
run_end_t run_job(const model_t& m, const job_t& job, std::vector<step_t>& steps) {
  steps.assign(512, {});
  follower_t f(job.prefix.data(), job.prefix.size(), job.sleep.data(), job.sleep.size(),
               steps.data(), steps.size());
  model_run_t run(m);
  for (;;) {
    thread_set_t en = run.enabled();
    if (en == 0) {
      if (!run.jump()) {
        steps.resize(f.size());
        return run.deadlocked() ? run_end_t::deadlock : run_end_t::complete;
      }
      f.clock_jumped();
      en = run.enabled();
    }
    const int t = f.choose(en);
    if (t == follower_t::none) {
      EXPECT_FALSE(f.diverged());
      steps.resize(f.size());
      return run_end_t::blocked;
    }
    const std::uint8_t lock = lock_of(run.next(static_cast<std::size_t>(t)));
    const footprint_t touched = run.step(static_cast<std::size_t>(t));
    f.step_done(touched, woken(run, en, static_cast<std::size_t>(t)), lock);
  }
}

// Whether the model can take the steps of `order` one after the other, the
// clock moving on where none can run: a schedule that replays.
bool replays(const model_t& m, const std::vector<std::uint8_t>& order) {
  model_run_t run(m);
  for (const std::uint8_t t : order) {
    if (run.enabled() == 0 && !run.jump()) return false;
    if ((run.enabled() & bit(t)) == 0) return false;
    (void)run.step(t);
  }
  return true;
}

// The class of a run: in each instant, the order of every dependent pair of
// steps of different threads, the steps named by thread and index.
std::string class_key(const std::vector<step_t>& steps) {
  std::string key;
  std::vector<std::size_t> index(max_threads, 0);
  std::vector<std::pair<std::size_t, std::size_t>> names;
  for (const step_t& e : steps) names.emplace_back(e.thread, index[e.thread]++);
  std::size_t s = 0;
  for (std::size_t k = 0; k <= steps.size(); ++k) {
    if (k == steps.size() || (k > s && steps[k].jumped != 0)) {
      std::set<std::string> pairs;
      for (std::size_t i = s; i < k; ++i) {
        pairs.insert("e" + std::to_string(names[i].first) + "." + std::to_string(names[i].second));
        for (std::size_t j = i + 1; j < k; ++j) {
          if (steps[i].thread != steps[j].thread && steps[i].touched.depends_on(steps[j].touched)) {
            pairs.insert(std::to_string(names[i].first) + "." + std::to_string(names[i].second) +
                         "<" + std::to_string(names[j].first) + "." +
                         std::to_string(names[j].second));
          }
        }
      }
      for (const std::string& p : pairs) key += p + " ";
      key += "| ";
      s = k;
    }
  }
  return key;
}

struct tally_t {
  std::size_t complete = 0;
  std::size_t deadlock = 0;
  std::size_t blocked = 0;
  std::set<std::string> keys;  // of complete and deadlocked runs
  bool twice = false;          // a class ran twice
};

// Up to `width` jobs in flight, taken back in an order of `seed`'s choosing,
// as workers return them.
// With `races_outside`, each run's races are found beside it (find_races),
// as a worker does, and handed to the tree with the run.
tally_t explore_model(const model_t& m, std::size_t width = 1, std::uint64_t seed = 0,
                      bool races_outside = false) {
  tree_t tree;
  tally_t tally;
  std::vector<job_t> flying;
  std::mt19937_64 g(seed);
  std::vector<step_t> steps;
  for (;;) {
    job_t job;
    while (flying.size() < width && tree.next_job(job)) flying.push_back(job);
    if (flying.empty()) break;
    const std::size_t pick = static_cast<std::size_t>(g() % flying.size());
    job = flying[pick];
    flying.erase(flying.begin() + static_cast<std::ptrdiff_t>(pick));
    const run_end_t end = run_job(m, job, steps);
    if (end == run_end_t::complete || end == run_end_t::deadlock) {
      (end == run_end_t::complete ? tally.complete : tally.deadlock) += 1;
      if (!tally.keys.insert(class_key(steps)).second) tally.twice = true;
      // A fault is replayed from its class's normal form.
      EXPECT_TRUE(replays(m, normal_form(steps.data(), steps.size())));
    } else {
      ++tally.blocked;
    }
    if (races_outside && !steps.empty()) {
      const std::size_t from = job.prefix.empty() ? 0 : job.prefix.size() - 1;
      std::vector<vector_clock_t> clocks(steps.size());
      std::vector<vector_clock_t::count_t> local(steps.size());
      std::vector<std::uint32_t> later(steps.size());
      std::vector<race_t> races(steps.size() * steps.size());
      std::size_t count = 0;
      EXPECT_TRUE(find_races(steps.data(), steps.size(), from,
                             {clocks.data(), local.data(), later.data(), steps.size()},
                             races.data(), races.size(), count));
      tree.complete(job.id, steps.data(), steps.size(), end, races.data(), count);
    } else {
      tree.complete(job.id, steps.data(), steps.size(), end);
    }
  }
  EXPECT_TRUE(tree.finished());
  EXPECT_EQ(tree.counts().nodes, 0U);
  return tally;
}

// Every interleaving, by brute force: the classes of complete and of
// deadlocked runs.
void brute_force(const model_t& m, model_run_t run, std::vector<step_t>& trace, bool jumped,
                 std::set<std::string>& complete, std::set<std::string>& deadlock) {
  thread_set_t en = run.enabled();
  if (en == 0) {
    if (!run.jump()) {
      (run.deadlocked() ? deadlock : complete).insert(class_key(trace));
      return;
    }
    jumped = true;
    en = run.enabled();
  }
  for (std::size_t t = 0; t < m.size(); ++t) {
    if ((en & bit(t)) == 0) continue;
    model_run_t next = run;
    step_t e;
    e.thread = static_cast<std::uint8_t>(t);
    e.enabled = en;
    e.jumped = jumped ? 1 : 0;
    e.touched = next.step(t);
    e.woke = woken(next, en, t);
    trace.push_back(e);
    brute_force(m, next, trace, false, complete, deadlock);
    trace.pop_back();
  }
}

struct counted_t {
  std::size_t complete;
  std::size_t deadlock;
};

counted_t brute_force(const model_t& m) {
  std::set<std::string> complete;
  std::set<std::string> deadlock;
  std::vector<step_t> trace;
  brute_force(m, model_run_t(m), trace, false, complete, deadlock);
  return {complete.size(), deadlock.size()};
}

constexpr std::uint64_t obj(std::size_t i) { return std::uint64_t{1} << i; }
model_step_t on(std::size_t monitor) { return {0, obj(monitor)}; }

TEST(ExploreModel, HandCountedClasses) {
  struct case_t {
    const char* what;
    model_t model;
    std::size_t classes;
  };
  const model_step_t read_x{obj(5), 0};
  const model_step_t write_x{0, obj(5)};
  const std::vector<case_t> cases = {
      // aabb, abab, abba, baab, baba, bbaa: every order of the four calls.
      {"two threads, two calls each, one monitor", {{on(0), on(0)}, {on(0), on(0)}}, 6},
      {"two threads, two calls each, two monitors", {{on(0), on(0)}, {on(1), on(1)}}, 1},
      // Only the order of the two calls on monitor 1 matters.
      {"a shared second call", {{on(0), on(1)}, {on(2), on(1)}}, 2},
      {"three threads, one call each", {{on(0)}, {on(0)}, {on(0)}}, 6},
      // Readers commute; each is before or after the writer on its own.
      {"two readers and a writer", {{read_x}, {read_x}, {write_x}}, 4},
      // Each thread's steps stay in order: 4! / (2! 2!) * 1.
      {"a third thread alone", {{on(0), on(0)}, {on(0), on(0)}, {on(3), on(3)}}, 6},
  };
  for (const case_t& c : cases) {
    const tally_t t = explore_model(c.model);
    EXPECT_EQ(t.complete, c.classes) << c.what;
    EXPECT_FALSE(t.twice) << c.what;
    EXPECT_EQ(brute_force(c.model).complete, c.classes) << c.what;
  }
}

TEST(ExploreModel, WakesOrderStepsAndAreNoRaces) {
  // Thread 0 parks on monitor 0; thread 1 wakes it from monitor 0. If the
  // wake comes first, the park returns at once: two classes. Thread 0's step
  // after the park follows the wake in both and adds nothing.
  model_step_t park = on(0);
  park.parks = true;
  model_step_t wake = on(0);
  wake.wakes = bit(0);
  const model_t m = {{park, on(1)}, {wake, on(1)}};
  const tally_t t = explore_model(m);
  const counted_t b = brute_force(m);
  EXPECT_EQ(b.complete, 4U);  // wake or park first, then either order on monitor 1
  EXPECT_EQ(t.complete, b.complete);
  EXPECT_FALSE(t.twice);
}

TEST(ExploreModel, AClockJumpOrdersEverythingBeforeIt) {
  // Both threads call monitor 0 at instant 0 and again at instant 1: the
  // orders multiply, but no call moves across the jump.
  model_step_t first = on(0);
  first.sleep_until = 1;
  const model_t m = {{first, on(0)}, {first, on(0)}};
  const tally_t t = explore_model(m);
  EXPECT_EQ(t.complete, 4U);
  EXPECT_EQ(brute_force(m).complete, 4U);
  EXPECT_FALSE(t.twice);
}

model_t random_model(std::mt19937_64& g) {
  std::uniform_int_distribution<int> threads(2, 3);
  std::uniform_int_distribution<int> steps(1, 3);
  std::uniform_int_distribution<int> object(0, 3);
  std::uniform_int_distribution<int> kind(0, 9);
  model_t m(static_cast<std::size_t>(threads(g)));
  for (std::size_t t = 0; t < m.size(); ++t) {
    const int n = steps(g);
    for (int i = 0; i < n; ++i) {
      model_step_t s;
      const auto o = static_cast<std::size_t>(object(g));
      const int k = kind(g);
      if (k < 5) {
        s.writes = obj(o);
      } else if (k < 7) {
        s.reads = obj(o);
      } else if (k == 7) {
        s.writes = obj(o);
        s.parks = true;
      } else if (k == 8) {
        s.writes = obj(o);
        s.wakes = bit((t + 1 + static_cast<std::size_t>(object(g)) % (m.size() - 1)) % m.size());
      } else {
        s.writes = obj(o);
        s.sleep_until = 1 + object(g) % 2;
      }
      m[t].push_back(s);
    }
  }
  return m;
}

TEST(ExploreModel, EveryClassOnceAgainstBruteForce) {
  std::mt19937_64 g(20261222);
  for (int i = 0; i < 400; ++i) {
    const model_t m = random_model(g);
    const tally_t t = explore_model(m);
    const counted_t b = brute_force(m);
    ASSERT_EQ(t.complete, b.complete) << "model " << i;
    ASSERT_EQ(t.deadlock, b.deadlock) << "model " << i;
    ASSERT_FALSE(t.twice) << "model " << i;
    // Runs in flight side by side, taken back out of order: the same classes.
    const tally_t w = explore_model(m, 4, static_cast<std::uint64_t>(i));
    ASSERT_EQ(w.complete, b.complete) << "model " << i << " in parallel";
    ASSERT_EQ(w.deadlock, b.deadlock) << "model " << i << " in parallel";
    ASSERT_FALSE(w.twice) << "model " << i << " in parallel";
    // Races found beside the runs, as workers find them: the same classes.
    const tally_t o = explore_model(m, 4, static_cast<std::uint64_t>(i), true);
    ASSERT_EQ(o.complete, b.complete) << "model " << i << " races found outside";
    ASSERT_EQ(o.deadlock, b.deadlock) << "model " << i << " races found outside";
    ASSERT_FALSE(o.twice) << "model " << i << " races found outside";
  }
}

// Threads of one to four steps on objects 0 .. 3 (reads, writes, now and
// then a sleep), some of whose runs of steps hold a lock (object 6 or 7)
// from the step that takes it to the one that releases it, and with
// `nested` a second lock taken inside the first, as a step begins.
model_t random_lock_model(std::mt19937_64& g, bool nested) {
  std::uniform_int_distribution<int> threads(2, 3);
  std::uniform_int_distribution<int> steps(1, 4);
  std::uniform_int_distribution<int> object(0, 3);
  std::uniform_int_distribution<int> kind(0, 9);
  model_t m(static_cast<std::size_t>(threads(g)));
  for (auto& t : m) {
    const int n = steps(g);
    for (int i = 0; i < n; ++i) {
      model_step_t s;
      const auto o = static_cast<std::size_t>(object(g));
      const int k = kind(g);
      if (k < 4) {
        s.writes = obj(o);
      } else if (k < 8) {
        s.reads = obj(o);
      } else if (k == 8) {
        s.writes = obj(o);
        s.sleep_until = 1;
      }
      t.push_back(s);
    }
    if (kind(g) < 3) continue;  // holds no lock
    const int lock = 6 + object(g) % 2;
    const auto first = static_cast<std::size_t>(g() % t.size());
    const std::size_t last = first + static_cast<std::size_t>(g() % (t.size() - first));
    t[first].takes = lock;
    t[last].releases = lock;
    // No thread sleeps holding a lock: the simulated platform stops one that does.
    for (std::size_t i = first; i < last; ++i) t[i].sleep_until = 0;
    if (nested && last > first) {
      // The other lock, taken inside as a step begins, released where it is taken.
      const std::size_t inner = first + 1 + static_cast<std::size_t>(g() % (last - first));
      if (inner != last) {
        t[inner].takes = 13 - lock;
        t[inner].releases = 13 - lock;
      }
    }
  }
  return m;
}

TEST(ExploreModel, LocksAgainstBruteForce) {
  std::mt19937_64 g(20270103);
  for (const bool nested : {false, true}) {
    for (int i = 0; i < 300; ++i) {
      const model_t m = random_lock_model(g, nested);
      const counted_t b = brute_force(m);
      for (const std::size_t width : {std::size_t{1}, std::size_t{4}}) {
        const tally_t t = explore_model(m, width, static_cast<std::uint64_t>(i), width != 1);
        ASSERT_EQ(t.complete, b.complete) << "model " << i << " nested " << nested;
        ASSERT_EQ(t.deadlock, b.deadlock) << "model " << i << " nested " << nested;
        ASSERT_FALSE(t.twice) << "model " << i << " nested " << nested;
      }
    }
  }
}

TEST(ExploreModel, LargerModelsAgainstBruteForce) {
  std::mt19937_64 g(7);
  for (int i = 0; i < 40; ++i) {
    model_t m = random_model(g);
    while (m.size() < 3) m.push_back({});
    for (auto& t : m) {
      while (t.size() < 4) t.push_back(on(static_cast<std::size_t>(g() % 4)));
    }
    const counted_t b = brute_force(m);
    for (const std::size_t width : {std::size_t{1}, std::size_t{8}}) {
      const tally_t t = explore_model(m, width, static_cast<std::uint64_t>(i));
      ASSERT_EQ(t.complete, b.complete) << "model " << i << " width " << width;
      ASSERT_EQ(t.deadlock, b.deadlock) << "model " << i << " width " << width;
      ASSERT_FALSE(t.twice) << "model " << i << " width " << width;
    }
  }
}

TEST(ExploreModel, NormalFormIsTheSameForEveryMemberOfAClass) {
  // Two independent threads and one that conflicts with the first: every
  // interleaving maps to the lowest one of its class.
  const model_t m = {{on(0), on(1)}, {on(2)}, {on(0)}};
  std::map<std::string, std::set<std::vector<std::uint8_t>>> forms;
  std::vector<std::uint8_t> order = {0, 0, 1, 2};
  do {
    model_run_t run(m);
    std::vector<step_t> steps;
    bool possible = true;
    for (std::uint8_t t : order) {
      const thread_set_t en = run.enabled();
      if ((en & bit(t)) == 0) possible = false;
      if (!possible) break;
      step_t e;
      e.thread = t;
      e.enabled = en;
      e.touched = run.step(t);
      e.woke = woken(run, en, t);
      steps.push_back(e);
    }
    if (possible) forms[class_key(steps)].insert(normal_form(steps.data(), steps.size()));
  } while (std::next_permutation(order.begin(), order.end()));
  ASSERT_EQ(forms.size(), 2U);
  std::set<std::vector<std::uint8_t>> lowest;
  for (const auto& [key, f] : forms) {
    ASSERT_EQ(f.size(), 1U) << key;
    lowest.insert(*f.begin());
  }
  // Thread 0 first where it can be; else thread 1, which nothing waits for.
  const std::set<std::vector<std::uint8_t>> expected = {{0, 0, 1, 2}, {1, 2, 0, 0}};
  EXPECT_EQ(lowest, expected);
}

// ------------------------------------------------------------ late threads
//
// The clock may move on while threads can run, as a choice of its own: the
// pseudo-thread `clock_thread`, at a point where the next due time is at
// most `late` after the moment each runnable thread became ready (woken,
// its sleep over, or started; a step that does not block keeps it ready).
// Its step writes the clock; a step of a thread reads the clock when it
// sleeps, wakes a thread or reads the time, and commutes with the move
// otherwise. With a grid of `unit` instants (cell k: k unit .. (k + 1) unit
// - 1), calls on monitor 2 read the time through it: only its cell, which
// a move reads and, where it changes the cell, writes.

constexpr std::uint8_t clock_thread = max_threads - 1;
constexpr std::uint64_t clock_object = obj(63);
constexpr std::uint64_t grid_object = obj(62);
constexpr footprint_t clock_footprint{0, clock_object};

class late_run_t {
 public:
  late_run_t(const model_t& m, int late, int unit = 0)
      : m_(m), late_(late), unit_(unit), pc_(m.size()), state_(m.size()) {}

  [[nodiscard]] thread_set_t threads() const {
    thread_set_t s = 0;
    for (std::size_t t = 0; t < m_.size(); ++t) {
      if (can_run(t)) s |= bit(t);
    }
    return s;
  }
  // The threads, and the clock where it may move on.
  [[nodiscard]] thread_set_t enabled() const {
    const int next = next_due();
    if (next < 0) return threads();
    for (std::size_t t = 0; t < m_.size(); ++t) {
      if (can_run(t) && next - state_[t].since > late_) return threads();
    }
    return static_cast<thread_set_t>(threads() | bit(clock_thread));
  }
  [[nodiscard]] bool deadlocked() const {
    for (std::size_t t = 0; t < m_.size(); ++t) {
      if (pc_[t] < m_[t].size() && state_[t].parked != 0) return true;
    }
    return false;
  }
  // The limit of a step of `t` (when it became ready, plus the lateness),
  // or where the clock moves to, as the explorer's workers record them.
  [[nodiscard]] std::int64_t limit(std::size_t t) const {
    return t == clock_thread ? next_due() : state_[t].since + late_;
  }
  // What the run's steps saw of the time (exact readings, cells of the
  // grid), each named by its step, and where the clock ended: the same for
  // every schedule of a class if the footprints tell every conflict.
  [[nodiscard]] std::string seen() const {
    std::string all;
    for (const std::string& s : seen_) all += s + " ";
    return all + "end " + std::to_string(now_);
  }
  footprint_t step(std::size_t t) {
    if (t == clock_thread) {
      const int next = next_due();
      footprint_t f = clock_footprint;
      if (unit_ > 0) {
        f.reads |= grid_object;
        if (next / unit_ != now_ / unit_) f.writes |= grid_object;
      }
      now_ = next;
      for (std::size_t u = 0; u < m_.size(); ++u) {
        if (state_[u].until == now_ && state_[u].parked == 0) state_[u].since = now_;
      }
      return f;
    }
    const std::string name = std::to_string(t) + "." + std::to_string(pc_[t]);
    const model_step_t& s = m_[t][pc_[t]++];
    for (std::size_t u = 0; u < m_.size(); ++u) {
      if ((s.wakes & bit(u)) == 0) continue;
      if (state_[u].parked != 0) {
        state_[u].parked = 0;
        state_[u].since = std::max(now_, state_[u].until);
      } else {
        state_[u].wake_left = 1;
      }
    }
    if (s.parks) {
      if (state_[t].wake_left != 0) {
        state_[t].wake_left = 0;
      } else {
        state_[t].parked = 1;
      }
    }
    state_[t].until = std::max(state_[t].until, s.sleep_until);
    // What reads the clock, as the platform records it: sleeps, wakes, and
    // (standing for steps that read the time) calls on monitor 3.
    footprint_t f = footprint_of(s, t);
    if (s.sleep_until != 0 || s.wakes != 0 || ((s.reads | s.writes) & obj(3)) != 0) {
      f.reads |= clock_object;
      seen_.insert(name + "@" + std::to_string(now_));
    }
    if (unit_ > 0 && ((s.reads | s.writes) & obj(2)) != 0) {
      f.reads |= grid_object;
      seen_.insert(name + " in cell " + std::to_string(now_ / unit_));
    }
    return f;
  }

 private:
  [[nodiscard]] bool can_run(std::size_t t) const {
    return pc_[t] < m_[t].size() && state_[t].parked == 0 && state_[t].until <= now_;
  }
  [[nodiscard]] int next_due() const {
    int next = -1;
    for (std::size_t t = 0; t < m_.size(); ++t) {
      if (pc_[t] < m_[t].size() && state_[t].parked == 0 && state_[t].until > now_) {
        if (next < 0 || state_[t].until < next) next = state_[t].until;
      }
    }
    return next;
  }
  struct thread_state_t {
    int parked = 0;
    int wake_left = 0;
    int until = 0;
    int since = 0;  // runnable since
  };
  const model_t& m_;
  int late_;
  int unit_;
  std::vector<std::size_t> pc_;
  std::vector<thread_state_t> state_;
  int now_ = 0;
  std::set<std::string> seen_;
};

step_t late_step(late_run_t& run, thread_set_t en, std::size_t t) {
  step_t e;
  e.thread = static_cast<std::uint8_t>(t);
  e.enabled = en;
  const thread_set_t before = run.threads();
  e.touched = run.step(t);
  e.woke = static_cast<thread_set_t>(run.threads() & ~before & ~bit(t));
  return e;
}

run_end_t run_late_job(const model_t& m, int late, int unit, const job_t& job,
                       std::vector<step_t>& steps, std::vector<std::int64_t>& limits) {
  steps.assign(512, {});
  limits.assign(512, 0);
  follower_t f(job.prefix.data(), job.prefix.size(), job.sleep.data(), job.sleep.size(),
               steps.data(), steps.size());
  late_run_t run(m, late, unit);
  for (;;) {
    const thread_set_t en = run.enabled();
    if (en == 0) {
      steps.resize(f.size());
      return run.deadlocked() ? run_end_t::deadlock : run_end_t::complete;
    }
    const int t = f.choose(en);
    if (t == follower_t::none) {
      EXPECT_FALSE(f.diverged());
      steps.resize(f.size());
      return run_end_t::blocked;
    }
    limits[f.size()] = run.limit(static_cast<std::size_t>(t));
    const step_t e = late_step(run, en, static_cast<std::size_t>(t));
    f.step_done(e.touched, e.woke);
  }
}

// With `limits`, races are found beside the runs with each step's limit, as
// the workers find them, and those the clock cannot reverse are left out.
tally_t explore_late_model(const model_t& m, int late, std::size_t width = 1,
                           std::uint64_t seed = 0, bool limits = false, int unit = 0) {
  tree_t tree;
  tally_t tally;
  std::vector<job_t> flying;
  std::mt19937_64 g(seed);
  std::vector<step_t> steps;
  for (;;) {
    job_t job;
    while (flying.size() < width && tree.next_job(job)) flying.push_back(job);
    if (flying.empty()) break;
    const std::size_t pick = static_cast<std::size_t>(g() % flying.size());
    job = flying[pick];
    flying.erase(flying.begin() + static_cast<std::ptrdiff_t>(pick));
    std::vector<std::int64_t> limit_of;
    const run_end_t end = run_late_job(m, late, unit, job, steps, limit_of);
    if (end == run_end_t::complete || end == run_end_t::deadlock) {
      (end == run_end_t::complete ? tally.complete : tally.deadlock) += 1;
      if (!tally.keys.insert(class_key(steps)).second) tally.twice = true;
    } else {
      ++tally.blocked;
    }
    if (limits && !steps.empty()) {
      const std::size_t from = job.prefix.empty() ? 0 : job.prefix.size() - 1;
      std::vector<vector_clock_t> clocks(steps.size());
      std::vector<vector_clock_t::count_t> local(steps.size());
      std::vector<std::uint32_t> later(steps.size());
      std::vector<race_t> races(steps.size() * steps.size());
      std::size_t count = 0;
      EXPECT_TRUE(find_races(steps.data(), steps.size(), from,
                             {clocks.data(), local.data(), later.data(), steps.size()},
                             races.data(), races.size(), count, limit_of.data()));
      tree.complete(job.id, steps.data(), steps.size(), end, races.data(), count);
    } else {
      tree.complete(job.id, steps.data(), steps.size(), end);
    }
  }
  EXPECT_TRUE(tree.finished());
  EXPECT_EQ(tree.counts().nodes, 0U);
  return tally;
}

// Every schedule's class, and what each saw (late_run_t::seen).
void brute_force_late(const late_run_t& run, std::vector<step_t>& trace,
                      std::map<std::string, std::set<std::string>>& complete,
                      std::map<std::string, std::set<std::string>>& deadlock) {
  const thread_set_t en = run.enabled();
  if (en == 0) {
    (run.deadlocked() ? deadlock : complete)[class_key(trace)].insert(run.seen());
    return;
  }
  for (std::size_t t = 0; t < max_threads; ++t) {
    if ((en & bit(t)) == 0) continue;
    late_run_t next = run;
    trace.push_back(late_step(next, en, t));
    brute_force_late(next, trace, complete, deadlock);
    trace.pop_back();
  }
}

// The classes of every schedule; fails the test if two schedules of one
// class saw different times or cells, or ended at different times: the
// footprints left a conflict out, and the steps they count as commuting
// do not.
counted_t brute_force_late(const model_t& m, int late, int unit = 0) {
  std::map<std::string, std::set<std::string>> complete;
  std::map<std::string, std::set<std::string>> deadlock;
  std::vector<step_t> trace;
  brute_force_late(late_run_t(m, late, unit), trace, complete, deadlock);
  for (const auto* classes : {&complete, &deadlock}) {
    for (const auto& [key, seen] : *classes) {
      EXPECT_EQ(seen.size(), 1U) << "one class, schedules that saw different times: " << key << "\n"
                                 << *seen.begin() << "\n"
                                 << *seen.rbegin();
    }
  }
  return {complete.size(), deadlock.size()};
}

TEST(ExploreModel, LateThreadsHandCounted) {
  // Thread 0 calls a monitor at instant 0; thread 1 sleeps until instant 1,
  // then calls it. On time, thread 0's call comes first: one class. Up to
  // one instant late, thread 0 may call after the clock moved on, so before
  // or after thread 1's call: two classes. If the calls read the time
  // (monitor 3), thread 0's call before the move and after it differ too:
  // three (before the move; after it, before thread 1's; after both). If
  // they read it through a grid (monitor 2), the move differs only where it
  // changes the cell: two with cells of two instants (0 and 1 share one),
  // three with cells of one.
  model_step_t nap;
  nap.sleep_until = 1;
  struct case_t {
    std::size_t monitor;
    int late;
    int unit;
    std::size_t classes;
  };
  for (const case_t c :
       {case_t{0, 0, 0, 1}, case_t{0, 1, 0, 2}, case_t{3, 0, 0, 1}, case_t{3, 1, 0, 3},
        case_t{2, 0, 2, 1}, case_t{2, 1, 2, 2}, case_t{2, 1, 1, 3}}) {
    const model_t m = {{on(c.monitor)}, {nap, on(c.monitor)}};
    const std::string what = "monitor " + std::to_string(c.monitor) + " late " +
                             std::to_string(c.late) + " unit " + std::to_string(c.unit);
    if (c.late == 0) {
      EXPECT_EQ(explore_model(m).complete, c.classes) << what;
    }
    const tally_t t = explore_late_model(m, c.late, 1, 0, false, c.unit);
    EXPECT_EQ(t.complete, c.classes) << what;
    EXPECT_EQ(brute_force_late(m, c.late, c.unit).complete, c.classes) << what;
    EXPECT_FALSE(t.twice);
  }
}

// The explorer against every schedule on model `i`, at widths 1 and 4, its
// races found with and without the steps' limits: each class once, the same
// deadlocks. Adds each side's sleep-set blocked runs to blocked[limits].
void expect_the_brute_force_classes(const model_t& m, int i, int late, int unit, const counted_t& b,
                                    std::size_t (&blocked)[2]) {
  for (const std::size_t width : {std::size_t{1}, std::size_t{4}}) {
    for (const bool limits : {false, true}) {
      const tally_t t =
          explore_late_model(m, late, width, static_cast<std::uint64_t>(i), limits, unit);
      const std::string what = "model " + std::to_string(i) + " late " + std::to_string(late) +
                               " width " + std::to_string(width) + (limits ? " with limits" : "");
      ASSERT_EQ(t.complete, b.complete) << what;
      ASSERT_EQ(t.deadlock, b.deadlock) << what;
      ASSERT_FALSE(t.twice) << what;
      blocked[limits ? 1 : 0] += t.blocked;
    }
  }
}

TEST(ExploreModel, LateThreadsEveryClassOnceAgainstBruteForce) {
  std::mt19937_64 g(20261224);
  int changed = 0;                  // models where lateness adds classes
  std::size_t blocked[2] = {0, 0};  // without the limits, with them
  for (int i = 0; i < 306; ++i) {
    model_t m = random_model(g);
    if (i >= 300) {  // larger ones: three threads of four steps
      while (m.size() < 3) m.push_back({});
      for (auto& t : m) {
        while (t.size() < 4) t.push_back(on(static_cast<std::size_t>(g() % 4)));
      }
    }
    changed += brute_force_late(m, 2).complete > brute_force_late(m, 0).complete ? 1 : 0;
    for (const int late : {0, 1, 2}) {
      expect_the_brute_force_classes(m, i, late, 0, brute_force_late(m, late), blocked);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(changed, 40);
  // The limits leave out reversals that only end sleep-set blocked.
  EXPECT_LT(blocked[1], blocked[0]);
}

TEST(ExploreModel, LateThreadsWithReadsThroughAGridAgainstBruteForce) {
  // Calls on monitor 2 read the time through a grid of cells of two
  // instants: a move from 0 to 1 commutes with them, one to 2 does not.
  // Every schedule is run: the explorer must run each class once, and the
  // schedules of one class must see the same cells (brute_force_late), so
  // that the moves the footprints let commute with a read really do.
  std::mt19937_64 g(20270103);
  int fewer = 0;  // models where the grid joins classes that cells of one instant keep apart
  for (int i = 0; i < 306; ++i) {
    model_t m = random_model(g);
    if (i >= 300) {
      while (m.size() < 3) m.push_back({});
      for (auto& t : m) {
        while (t.size() < 4) t.push_back(on(static_cast<std::size_t>(g() % 3)));
      }
    }
    for (const int late : {1, 2}) {
      const counted_t b = brute_force_late(m, late, 2);
      // Cells of one instant: every move changes the cell, as for a read of
      // the exact time.
      fewer += b.complete < brute_force_late(m, late, 1).complete ? 1 : 0;
      std::size_t blocked[2] = {0, 0};
      expect_the_brute_force_classes(m, i, late, 2, b, blocked);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(fewer, 20);
}

}  // namespace
}  // namespace railroad::explore

// The reduction on an in-memory model: threads as fixed sequences of steps
// with given footprints, parking and waking, and sleeps that end in later
// instants. Counts of classes are checked against hand counts and against
// brute force over every interleaving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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
};
using model_t = std::vector<std::vector<model_step_t>>;

constexpr std::size_t wake_object = 40;  // + thread: its wake word

footprint_t footprint_of(const model_step_t& s, std::size_t thread) {
  footprint_t f{s.reads, s.writes};
  for (std::size_t u = 0; u < max_threads; ++u) {
    if ((s.wakes & bit(u)) != 0) f.writes |= std::uint64_t{1} << (wake_object + u);
  }
  if (s.parks) f.writes |= std::uint64_t{1} << (wake_object + thread);
  return f;
}

class model_run_t {
 public:
  explicit model_run_t(const model_t& m) : m_(m), pc_(m.size()), state_(m.size()) {}

  [[nodiscard]] thread_set_t enabled() const {
    thread_set_t s = 0;
    for (std::size_t t = 0; t < m_.size(); ++t) {
      if (pc_[t] < m_[t].size() && state_[t].parked == 0 && state_[t].until <= now_) s |= bit(t);
    }
    return s;
  }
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
      if (pc_[t] < m_[t].size() && state_[t].parked != 0) return true;
    }
    return false;
  }
  footprint_t step(std::size_t t) {
    const model_step_t& s = m_[t][pc_[t]++];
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
  const model_t& m_;
  std::vector<std::size_t> pc_;
  std::vector<thread_state_t> state_;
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
    const footprint_t touched = run.step(static_cast<std::size_t>(t));
    f.step_done(touched, woken(run, en, static_cast<std::size_t>(t)));
  }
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

}  // namespace
}  // namespace railroad::explore

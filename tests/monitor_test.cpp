// The monitor: service order, hand-over, failures (range errors and any other
// exception), mutual exclusion.
//
// Small monitors of the tests' own exercise monitor_t. Every test learns that
// a caller is really queued from the test platform (a call parks only after it
// has been queued and its monitor released), never from a sleep.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/monitor.hpp"
#include "support/caller.hpp"
#include "support/test_platform.hpp"
#include "support/thread_probe.hpp"

namespace railroad::concurrency {
namespace {

using testing::caller_t;
using testing::test_platform_t;
using log_t = std::vector<std::string>;

// How a test's body or procedure fails: with the system's range error, with a
// std::logic_error, or with a fault_t, which is no std::exception at all.
enum class failure_t { none, range, logic, fault };

struct fault_t {
  explicit fault_t(int c) noexcept : code(c), origin(this) {}
  int code;
  const fault_t* origin;  // where it was made: a copy is elsewhere
};

// Throws what `how` names, about `value` of `quantity`.
void fail(failure_t how, const char* quantity, int value) {
  switch (how) {
    case failure_t::none:
      return;
    case failure_t::range:
      throw range_error_t(quantity, value, 0, 0);
    case failure_t::logic:
      throw std::logic_error(std::string(quantity) + " " + std::to_string(value));
    case failure_t::fault:
      throw fault_t(value);
  }
}

// What a call ended with, as its caller caught it: "done", or the kind and
// text of what it threw.
template <class Call>
std::string outcome_of(Call call) {
  try {
    call();
  } catch (const range_error_t& e) {
    return std::string("range error: ") + e.what();
  } catch (const std::logic_error& e) {
    return std::string("logic error: ") + e.what();
  } catch (const fault_t& f) {
    return "fault " + std::to_string(f.code) + (f.origin == &f ? "" : " (a copy)");
  } catch (...) {
    return "something else";
  }
  return "done";
}

// What fail(how, quantity, value) ends with at the caller, by outcome_of.
std::string failed_with(failure_t how, const std::string& quantity, int value) {
  const std::string about = quantity + " " + std::to_string(value);
  switch (how) {
    case failure_t::none:
      return "done";
    case failure_t::range:
      return "range error: " + about + " out of range 0 .. 0";
    case failure_t::logic:
      return "logic error: " + about;
    case failure_t::fault:
      return "fault " + std::to_string(value);
  }
  return "";
}

// A gate: `pass` waits for a permit, `open` hands out permits. A negative
// number fails in the body, before it takes a permit: -2 with a logic error,
// -3 with a fault_t, any other with a range error. `after` waits until two
// calls have passed since the last `after`.
class gate_t final : public monitor_t {
 public:
  void pass(int n) { call(pass_, n); }
  void after(int n) { call(after_, n); }

  void open(int permits) {
    procedure_t p(*this);
    permits_ += permits;
  }
  // Opens, then runs `while_held` before the monitor is left.
  void open_while(int permits, const std::function<void()>& while_held) {
    procedure_t p(*this);
    permits_ += permits;
    while_held();
  }
  // Opens, then fails as `how` says.
  void open_and_fail(int permits, failure_t how) {
    procedure_t p(*this);
    permits_ += permits;
    fail(how, "permits", permits_);
  }
  [[nodiscard]] log_t log() {
    procedure_t p(*this);
    return log_;
  }

 private:
  [[nodiscard]] bool has_permit() const noexcept REQUIRES(mutex_) { return permits_ > 0; }
  [[nodiscard]] bool two_passed() const noexcept REQUIRES(mutex_) { return passed_ >= 2; }

  outcome_t<int> pass_body(int& n) REQUIRES(mutex_) {
    if (n == -2) fail(failure_t::logic, "n", n);
    if (n == -3) fail(failure_t::fault, "n", n);
    if (n < 0) throw range_error_t("n", n, 0, 99);
    --permits_;
    ++passed_;
    log_.push_back(std::to_string(n));
    return done<int>();
  }
  outcome_t<int> after_body(int& n) REQUIRES(mutex_) {
    log_.push_back("after" + std::to_string(n));
    passed_ = 0;
    return done<int>();
  }

  int permits_ GUARDED_BY(mutex_) = 0;
  int passed_ GUARDED_BY(mutex_) = 0;
  log_t log_ GUARDED_BY(mutex_);
  entry_t<gate_t, int> pass_{*this, &gate_t::has_permit, &gate_t::pass_body};
  entry_t<gate_t, int> after_{*this, &gate_t::two_passed, &gate_t::after_body};
};

struct job_t {
  int id;
  failure_t fail_out = failure_t::none;  // how its body at `out` fails
};

// A relay: a call to `ride` waits in `in`, then is handed over to `out` of the
// next relay (this one unless told otherwise) and returns once served there.
// `wait_out` calls `out` directly.
class relay_t final : public monitor_t {
 public:
  explicit relay_t(relay_t* next = nullptr) noexcept : next_(next != nullptr ? next : this) {}

  void ride(job_t j) { call(in_, j); }
  void wait_out(job_t j) { call(out_, j); }

  void set(bool in_open, bool out_open) {
    procedure_t p(*this);
    in_open_ = in_open;
    out_open_ = out_open;
  }
  [[nodiscard]] log_t log() {
    procedure_t p(*this);
    return log_;
  }

 private:
  [[nodiscard]] bool in_open() const noexcept REQUIRES(mutex_) { return in_open_; }
  [[nodiscard]] bool out_open() const noexcept REQUIRES(mutex_) { return out_open_; }

  outcome_t<job_t> in_body(job_t& j) REQUIRES(mutex_) {
    log_.push_back("in" + std::to_string(j.id));
    return outcome_t<job_t>::requeue(next_->out_);
  }
  outcome_t<job_t> out_body(job_t& j) REQUIRES(mutex_) {
    fail(j.fail_out, "job", j.id);
    log_.push_back("out" + std::to_string(j.id));
    return done<job_t>();
  }

  relay_t* const next_;
  bool in_open_ GUARDED_BY(mutex_) = false;
  bool out_open_ GUARDED_BY(mutex_) = false;
  log_t log_ GUARDED_BY(mutex_);
  entry_t<relay_t, job_t> in_{*this, &relay_t::in_open, &relay_t::in_body};
  entry_t<relay_t, job_t> out_{*this, &relay_t::out_open, &relay_t::out_body};
};

class Monitor : public ::testing::Test {
 protected:
  // Starts a caller and returns once it is parked, its call queued.
  template <class Work>
  std::unique_ptr<caller_t> queued(const std::string& label, Work work) {
    const int before = platform_.parks_begun();
    auto c = std::make_unique<caller_t>(label, std::move(work));
    EXPECT_TRUE(platform_.wait_for_parks(before + 1)) << label << " never parked";
    return c;
  }

  test_platform_t platform_;
};

TEST_F(Monitor, ServesEachQueueFirstInFirstOutBeforeTheProcedureReturns) {
  gate_t gate;
  std::vector<std::unique_ptr<caller_t>> callers;
  for (int n = 1; n <= 5; ++n) {
    callers.push_back(queued("p" + std::to_string(n), [&gate, n] { gate.pass(n); }));
  }
  EXPECT_EQ(gate.log(), log_t{});

  gate.open(2);
  EXPECT_EQ(gate.log(), (log_t{"1", "2"}));  // served before open returned
  gate.open(3);
  EXPECT_EQ(gate.log(), (log_t{"1", "2", "3", "4", "5"}));
  for (auto& c : callers) EXPECT_EQ(c->join(), "");
}

TEST_F(Monitor, ServiceEvaluatesEveryGuardAgainAfterEachBody) {
  gate_t gate;
  // `after` is older than both passes but opens only once both have passed,
  // which happens inside one release of the monitor.
  const auto a = queued("a", [&gate] { gate.after(0); });
  const auto p1 = queued("p1", [&gate] { gate.pass(1); });
  const auto p2 = queued("p2", [&gate] { gate.pass(2); });
  gate.open(2);
  EXPECT_EQ(gate.log(), (log_t{"1", "2", "after0"}));
  EXPECT_EQ(a->join(), "");

  // The same when the releasing thread leaves from a body served at once:
  // the queued call is served before that caller's own call returns.
  const auto b = queued("b", [&gate] { gate.after(1); });
  gate.open(2);
  gate.pass(3);
  EXPECT_EQ(gate.log(), (log_t{"1", "2", "after0", "3"}));
  gate.pass(4);
  EXPECT_EQ(gate.log(), (log_t{"1", "2", "after0", "3", "4", "after1"}));
  EXPECT_EQ(b->join(), "");
}

TEST_F(Monitor, QueuedCallWhoseGuardOpensIsNotOvertakenByANewcomer) {
  gate_t gate;
  const auto waiting = queued("waiting", [&gate] { gate.pass(1); });

  std::atomic<pid_t> newcomer_tid{0};
  std::unique_ptr<caller_t> newcomer;
  gate.open_while(1, [&] {
    // The newcomer calls in while the permit is already there and the monitor
    // is held; it is blocked on the monitor's lock when the monitor is left.
    newcomer = std::make_unique<caller_t>("newcomer", [&] {
      newcomer_tid.store(testing::this_thread_id());
      gate.pass(2);
    });
    while (newcomer_tid.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(testing::wait_until_blocked_in(newcomer_tid.load(), SYS_futex));
  });
  EXPECT_EQ(gate.log(), log_t{"1"});

  ASSERT_TRUE(platform_.wait_for_parks(2));  // the newcomer found no permit and queued
  EXPECT_FALSE(newcomer->returned());
  gate.open(1);
  EXPECT_EQ(gate.log(), (log_t{"1", "2"}));
  EXPECT_EQ(waiting->join(), "");
  EXPECT_EQ(newcomer->join(), "");
}

TEST_F(Monitor, HandOverToAnotherMonitorRunsAtOnceWhenItsGuardIsOpen) {
  relay_t to;
  relay_t from(&to);
  to.set(false, true);
  const auto rider = queued("rider", [&from] { from.ride({1}); });
  from.set(true, false);
  EXPECT_EQ(from.log(), log_t{"in1"});
  EXPECT_EQ(to.log(), log_t{"out1"});  // served before from.set returned
  EXPECT_EQ(rider->join(), "");
}

TEST_F(Monitor, HandOverToAnotherMonitorWaitsAtTheBackWhenItsGuardIsClosed) {
  relay_t to;
  relay_t from(&to);
  const auto direct = queued("direct", [&to] { to.wait_out({7}); });
  const auto rider = queued("rider", [&from] { from.ride({1}); });
  from.set(true, false);
  EXPECT_EQ(from.log(), log_t{"in1"});
  EXPECT_EQ(to.log(), log_t{});
  EXPECT_FALSE(rider->returned());

  to.set(false, true);
  EXPECT_EQ(to.log(), (log_t{"out7", "out1"}));
  EXPECT_EQ(rider->join(), "");
  EXPECT_EQ(direct->join(), "");
}

TEST_F(Monitor, HandOverWithinTheMonitorRunsAtOnceWhenThatGuardIsOpen) {
  relay_t relay;
  const auto r1 = queued("r1", [&relay] { relay.ride({1}); });
  const auto r2 = queued("r2", [&relay] { relay.ride({2}); });
  relay.set(true, true);
  // Each handed-over call is served before the next queued call of `in`.
  EXPECT_EQ(relay.log(), (log_t{"in1", "out1", "in2", "out2"}));
  EXPECT_EQ(r1->join(), "");
  EXPECT_EQ(r2->join(), "");
}

TEST_F(Monitor, HandOverWithinTheMonitorWaitsAtTheBackWhenThatGuardIsClosed) {
  relay_t relay;
  const auto direct = queued("direct", [&relay] { relay.wait_out({7}); });
  const auto rider = queued("rider", [&relay] { relay.ride({1}); });
  relay.set(true, false);
  EXPECT_EQ(relay.log(), log_t{"in1"});
  EXPECT_FALSE(rider->returned());

  relay.set(false, true);
  EXPECT_EQ(relay.log(), (log_t{"in1", "out7", "out1"}));
  EXPECT_EQ(direct->join(), "");
  EXPECT_EQ(rider->join(), "");
}

// What a failing body or procedure of each kind ends with at its caller.
struct failure_case_t {
  failure_t how;
  int n;  // a number that fails gate_t's pass so
  const char* pass_outcome;
};
const failure_case_t failure_cases[] = {
    {failure_t::range, -1, "range error: n -1 out of range 0 .. 99"},
    {failure_t::logic, -2, "logic error: n -2"},
    {failure_t::fault, -3, "fault -3"},
};

TEST_F(Monitor, FailureInABodyReachesItsCallerAsThrownAndServiceGoesOn) {
  for (const failure_case_t& c : failure_cases) {
    SCOPED_TRACE(c.pass_outcome);
    gate_t gate;
    std::string bad_outcome;
    std::string good_outcome;
    const auto bad = queued("bad", [&] { bad_outcome = outcome_of([&] { gate.pass(c.n); }); });
    const auto good = queued("good", [&] { good_outcome = outcome_of([&] { gate.pass(2); }); });
    // The thread that leaves the monitor runs both bodies; the failure is not
    // its own.
    EXPECT_EQ(outcome_of([&] { gate.open(1); }), "done");
    EXPECT_EQ(gate.log(), log_t{"2"});
    EXPECT_EQ(bad->join(), "");
    EXPECT_EQ(good->join(), "");
    EXPECT_EQ(bad_outcome, c.pass_outcome);
    EXPECT_EQ(good_outcome, "done");

    // A call served at once fails in its own caller's thread.
    gate.open(1);
    EXPECT_EQ(outcome_of([&] { gate.pass(c.n); }), c.pass_outcome);
    gate.pass(3);
    EXPECT_EQ(gate.log(), (log_t{"2", "3"}));
  }
}

TEST_F(Monitor, FailureAfterHandOverReachesTheOriginalCaller) {
  for (const failure_case_t& c : failure_cases) {
    SCOPED_TRACE(c.pass_outcome);
    relay_t to;
    relay_t from(&to);
    std::string failing_outcome;
    std::string fine_outcome;
    const auto failing = queued("failing", [&] {
      failing_outcome = outcome_of([&] { from.ride({1, c.how}); });
    });
    const auto fine = queued("fine", [&] { fine_outcome = outcome_of([&] { from.ride({2}); }); });
    from.set(true, false);
    EXPECT_EQ(from.log(), (log_t{"in1", "in2"}));
    EXPECT_FALSE(failing->returned());

    EXPECT_EQ(outcome_of([&] { to.set(false, true); }), "done");  // runs both bodies here
    EXPECT_EQ(to.log(), log_t{"out2"});
    EXPECT_EQ(failing->join(), "");
    EXPECT_EQ(fine->join(), "");
    EXPECT_EQ(failing_outcome, failed_with(c.how, "job", 1));
    EXPECT_EQ(fine_outcome, "done");

    // Served at once at both monitors, in the caller's own thread.
    EXPECT_EQ(outcome_of([&] { from.ride({3, c.how}); }), failed_with(c.how, "job", 3));
    from.ride({4});
    EXPECT_EQ(from.log(), (log_t{"in1", "in2", "in3", "in4"}));
    EXPECT_EQ(to.log(), (log_t{"out2", "out4"}));
  }
}

TEST_F(Monitor, FailureInAProcedureReleasesTheMonitor) {
  for (const failure_case_t& c : failure_cases) {
    SCOPED_TRACE(c.pass_outcome);
    gate_t gate;
    const auto waiting = queued("waiting", [&gate] { gate.pass(1); });
    EXPECT_EQ(outcome_of([&] { gate.open_and_fail(1, c.how); }), failed_with(c.how, "permits", 1));
    EXPECT_EQ(mutex_t::held_by_this_thread(), 0);
    // The permit given before the failure was served on the way out.
    EXPECT_EQ(waiting->join(), "");
    std::thread other([&gate] {
      gate.open(1);
      gate.pass(2);
    });
    other.join();
    EXPECT_EQ(gate.log(), (log_t{"1", "2"}));
  }
}

// Counts threads inside one monitor; more than one at a time is a violation.
class occupancy_t {
 public:
  class inside_t {
   public:
    explicit inside_t(occupancy_t& o) noexcept : o_(o) {
      if (o_.inside_.fetch_add(1) != 0) o_.violations_.fetch_add(1);
    }
    ~inside_t() { o_.inside_.fetch_sub(1); }
    inside_t(const inside_t&) = delete;
    inside_t& operator=(const inside_t&) = delete;

   private:
    occupancy_t& o_;
  };
  [[nodiscard]] int violations() const noexcept { return violations_.load(); }

 private:
  std::atomic<int> inside_{0};
  std::atomic<int> violations_{0};
};

// Grants acknowledgements one at a time; `ack` waits for one.
class acks_t final : public monitor_t {
 public:
  void grant() {
    procedure_t p(*this);
    const occupancy_t::inside_t in(occupancy_);
    ++permits_;
  }
  [[nodiscard]] long acked() {
    procedure_t p(*this);
    return acked_;
  }
  [[nodiscard]] int violations() const noexcept { return occupancy_.violations(); }

 private:
  friend class buffer_t;
  [[nodiscard]] bool has_permit() const noexcept REQUIRES(mutex_) { return permits_ > 0; }
  outcome_t<long> ack_body(long& value) REQUIRES(mutex_) {
    const occupancy_t::inside_t in(occupancy_);
    --permits_;
    acked_ += value;
    return done<long>();
  }

  occupancy_t occupancy_;
  long permits_ GUARDED_BY(mutex_) = 0;
  long acked_ GUARDED_BY(mutex_) = 0;
  entry_t<acks_t, long> ack_{*this, &acks_t::has_permit, &acks_t::ack_body};
};

// A bounded buffer of four; a take is handed over to `acks` for its
// acknowledgement.
class buffer_t final : public monitor_t {
 public:
  static constexpr int size = 4;
  explicit buffer_t(acks_t& acks) noexcept : acks_(acks) {}

  void put(long value) { call(put_, value); }
  void take() { call(take_, 0L); }

  // The invariant seen from a procedure: what went in, less what came out,
  // is what the buffer holds.
  [[nodiscard]] bool consistent() {
    procedure_t p(*this);
    const occupancy_t::inside_t in(occupancy_);
    long held = 0;
    for (int i = 0; i < count_; ++i) held += slots_[(head_ + i) % size];
    return count_ >= 0 && count_ <= size && put_sum_ - taken_sum_ == held;
  }
  [[nodiscard]] long taken_sum() {
    procedure_t p(*this);
    return taken_sum_;
  }
  [[nodiscard]] int violations() const noexcept { return occupancy_.violations(); }

 private:
  [[nodiscard]] bool has_room() const noexcept REQUIRES(mutex_) { return count_ < size; }
  [[nodiscard]] bool has_item() const noexcept REQUIRES(mutex_) { return count_ > 0; }
  outcome_t<long> put_body(long& value) REQUIRES(mutex_) {
    const occupancy_t::inside_t in(occupancy_);
    slots_[(head_ + count_) % size] = value;
    ++count_;
    put_sum_ += value;
    return done<long>();
  }
  outcome_t<long> take_body(long& value) REQUIRES(mutex_) {
    const occupancy_t::inside_t in(occupancy_);
    value = slots_[head_];
    head_ = (head_ + 1) % size;
    --count_;
    taken_sum_ += value;
    return outcome_t<long>::requeue(acks_.ack_);
  }

  acks_t& acks_;
  occupancy_t occupancy_;
  long slots_[size] GUARDED_BY(mutex_) = {};
  int head_ GUARDED_BY(mutex_) = 0;
  int count_ GUARDED_BY(mutex_) = 0;
  long put_sum_ GUARDED_BY(mutex_) = 0;
  long taken_sum_ GUARDED_BY(mutex_) = 0;
  entry_t<buffer_t, long> put_{*this, &buffer_t::has_room, &buffer_t::put_body};
  entry_t<buffer_t, long> take_{*this, &buffer_t::has_item, &buffer_t::take_body};
};

TEST_F(Monitor, StaysMutuallyExclusiveUnderContention) {
  constexpr int pairs = 3;
  constexpr int rounds = 400;
  acks_t acks;
  buffer_t buffer(acks);
  std::atomic<bool> inconsistent{false};
  std::vector<std::thread> threads;
  long expected = 0;
  for (int t = 0; t < pairs; ++t) {
    for (int i = 1; i <= rounds; ++i) expected += t * rounds + i;
    threads.emplace_back([&buffer, t] {
      for (int i = 1; i <= rounds; ++i) buffer.put(t * rounds + i);
    });
    threads.emplace_back([&buffer] {
      for (int i = 1; i <= rounds; ++i) buffer.take();
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < pairs * rounds; ++i) {
      acks.grant();
      if (!buffer.consistent()) inconsistent = true;
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(buffer.violations(), 0);
  EXPECT_EQ(acks.violations(), 0);
  EXPECT_FALSE(inconsistent.load());
  EXPECT_TRUE(buffer.consistent());
  EXPECT_EQ(buffer.taken_sum(), expected);
  EXPECT_EQ(acks.acked(), expected);
}

}  // namespace
}  // namespace railroad::concurrency

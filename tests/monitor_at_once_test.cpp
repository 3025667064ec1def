// An entry call whose guard is open when it is made runs its body at once in
// the caller's own thread and needs no wake-up; when that body hands the call
// over to a closed entry elsewhere, the caller must still wait there, and what
// the call ends with there (done or a range error) must reach it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "concurrency/monitor.hpp"
#include "railroad.hpp"

namespace railroad {
namespace {

using concurrency::entry_t;
using concurrency::monitor_t;
using concurrency::outcome_t;

struct order_t {
  bool fail = false;  // the gate's body raises a range error
  std::thread::id ran_on{};
};

// `gate`: closed until opened; its body fails when asked to.
class yard_t final : public monitor_t {
 public:
  void open_gate() {
    procedure_t p(*this);
    open_ = true;
  }

 private:
  friend class office_t;
  [[nodiscard]] bool is_open() const noexcept REQUIRES(mutex_) { return open_; }
  outcome_t<order_t*> gate_body(order_t*& o) REQUIRES(mutex_) {
    o->ran_on = std::this_thread::get_id();
    if (o->fail) (void)load_t(9);
    return done<order_t*>();
  }

  bool open_ GUARDED_BY(mutex_) = false;
  entry_t<yard_t, order_t*> gate_{*this, &yard_t::is_open, &yard_t::gate_body};
};

// `serve` is always open and hands every order on to the yard's gate.
class office_t final : public monitor_t {
 public:
  explicit office_t(yard_t& yard) noexcept : yard_(yard) {}
  void serve(order_t& o) { call(serve_, &o); }
  [[nodiscard]] int handed_over() {
    procedure_t p(*this);
    return handed_over_;
  }

 private:
  [[nodiscard]] bool always() const noexcept REQUIRES(mutex_) { return true; }
  outcome_t<order_t*> serve_body(order_t*& o) REQUIRES(mutex_) {
    o->ran_on = std::this_thread::get_id();
    ++handed_over_;
    return outcome_t<order_t*>::requeue(yard_.gate_);
  }

  yard_t& yard_;
  int handed_over_ GUARDED_BY(mutex_) = 0;
  entry_t<office_t, order_t*> serve_{*this, &office_t::always, &office_t::serve_body};
};

TEST(MonitorAtOnce, HandedOverCallWaitsAtItsTarget) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing at the gate" : "done at the gate");
    yard_t yard;
    office_t office(yard);
    order_t order{.fail = fail};
    std::atomic<bool> returned{false};
    std::string error;
    std::thread caller([&] {
      try {
        office.serve(order);
      } catch (const range_error_t& e) {
        error = e.what();
      }
      returned = true;
    });
    // The hand-over is made under the office's lock, so once it is counted the
    // call is queued at the closed gate.
    while (office.handed_over() == 0) std::this_thread::yield();
    EXPECT_EQ(order.ran_on, caller.get_id());  // served at once, in its own call
    EXPECT_FALSE(returned.load());
    yard.open_gate();  // serves the queued call here, then releases the caller
    caller.join();
    EXPECT_EQ(order.ran_on, std::this_thread::get_id());
    EXPECT_EQ(error, fail ? "load 9 out of range 0 .. 8" : "");
  }
}

}  // namespace
}  // namespace railroad

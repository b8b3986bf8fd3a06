// For tests: a child process that holds something (a descriptor, a lock, a
// mapping) until the test lets it go, and a watchdog for a call that may
// never return.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace platform {

// What a child's set-up did: a state for the test (0 to 255), and whether
// only the child's main thread is to end now, another thread of the set-up
// keeping what it holds until it is let go.
struct childSetup {
  int state = 0;
  bool mainThreadLeaves = false;
};

// Forks a child that runs `setup`, tells the parent its state and keeps
// what it set up until the object goes. The set-up is given the read end
// of a pipe that reaches end of file then, for a thread of its own to wait
// on. The object's going lets the child go and reaps it.
class HoldingChild {
 public:
  explicit HoldingChild(const std::function<childSetup(int release)>& setup);
  ~HoldingChild();
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  // The set-up's state; -1 when the child could not be made or ended
  // before it told.
  int state() const { return state_; }
  pid_t pid() const { return pid_; }
  // Lets the child go now and reaps it; true when it exited with status 0.
  bool Release();

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int state_ = -1;
};

// f() on a thread of its own; nothing if it has not returned within
// `limit` (the thread is then left to the end of the process).
template <class F>
auto Within(std::chrono::seconds limit, F f) -> std::optional<decltype(f())> {
  auto p = std::make_shared<std::promise<decltype(f())>>();
  auto done = p->get_future();
  std::thread([p, f] { p->set_value(f()); }).detach();
  if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return done.get();
}

}  // namespace platform

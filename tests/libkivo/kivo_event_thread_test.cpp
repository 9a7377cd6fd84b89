#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kivo_common.h"

namespace {

// What the callbacks saw, shared with the test through the record's argument.
struct trace {
  std::mutex mutex;
  std::string calls;  // "i" init, "l" loop, "s" stop
  std::atomic<int> loops{0};
  kivo_event_thread *self = nullptr;
  int stop_after_loops = 0;  // > 0: the loop callback itself requests the stop
};

void add(void *arg, char c) {
  auto *t = static_cast<trace *>(arg);
  std::lock_guard lk(t->mutex);
  t->calls += c;
}
void on_init(void *arg) { add(arg, 'i'); }
void on_stop(void *arg) { add(arg, 's'); }
void on_loop(void *arg) {
  auto *t = static_cast<trace *>(arg);
  add(arg, 'l');
  int n = ++t->loops;
  if (t->stop_after_loops > 0 && n == t->stop_after_loops) {
    kivo_event_thread_stop(t->self);
  }
}

constexpr kivo_event_thread_func kTable = {on_init, on_loop, on_stop};

void wait_for_loops(trace &t, int n) {
  while (t.loops.load() < n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Starts TH with TABLE, T as its argument and a period of 300 s.
void start_long_period(kivo_event_thread &th, trace &t,
                       const kivo_event_thread_func &table = kTable) {
  t.self = &th;
  th.set_callbacks(table);
  th.arg = &t;
  th.interval = 300;
  ASSERT_EQ(kivo_event_thread_start(&th), 0);
}

TEST(EventThread, LongWaitEndsAtOnceOnStop) {
  kivo_event_thread th;
  trace t;
  start_long_period(th, t);
  wait_for_loops(t, 1);
  kivo_event_thread_stop(&th);
  kivo_event_thread_join(&th);  // would hang for 300 s without the wake-up
  EXPECT_EQ(t.calls, "ils");
}

TEST(EventThread, StopDuringInitialDelaySkipsTheLoop) {
  kivo_event_thread th;
  trace t;
  th.set_callbacks(kTable);
  th.arg = &t;
  th.interval = 10;
  th.initial_delay = 300;
  ASSERT_EQ(kivo_event_thread_start(&th), 0);
  kivo_event_thread_stop(&th);
  kivo_event_thread_join(&th);
  EXPECT_EQ(t.calls, "is");
}

TEST(EventThread, ZeroIntervalRunsBackToBackUntilTheLoopReturns) {
  kivo_event_thread th;
  trace t;
  t.self = &th;
  t.stop_after_loops = 50;
  th.set_callbacks(kTable);
  th.arg = &t;
  ASSERT_EQ(kivo_event_thread_start(&th), 0);
  kivo_event_thread_join(&th);
  EXPECT_EQ(t.loops.load(), 50) << "the stop requested inside a loop call ends after that call";
  EXPECT_EQ(t.calls, "i" + std::string(50, 'l') + "s");
}

// A wake-up ends the wait between loops; one made while a loop runs is answered right after it,
// not lost. The period (300 s here) would otherwise hold every second loop back.
TEST(EventThread, WakeRunsTheNextLoopWithoutWaitingForThePeriod) {
  kivo_event_thread th;
  trace t;
  start_long_period(th, t);
  wait_for_loops(t, 1);
  kivo_event_thread_wake(&th);
  wait_for_loops(t, 2);
  kivo_event_thread_wake(&th);
  wait_for_loops(t, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(t.loops.load(), 3) << "a wake-up runs one loop, not more";
  kivo_event_thread_stop(&th);
  kivo_event_thread_join(&th);
  EXPECT_EQ(t.calls, "illls");
}

void on_loop_waking_itself(void *arg) {
  auto *t = static_cast<trace *>(arg);
  on_loop(arg);
  if (t->loops.load() == 1) {
    kivo_event_thread_wake(t->self);  // as a delivery made while the loop runs
  }
}

TEST(EventThread, WakeDuringALoopIsKeptForTheNext) {
  kivo_event_thread th;
  trace t;
  start_long_period(th, t, {on_init, on_loop_waking_itself, on_stop});
  wait_for_loops(t, 2);
  kivo_event_thread_stop(&th);
  kivo_event_thread_join(&th);
  EXPECT_EQ(t.calls, "ills");
}

TEST(EventThread, MissingCallbacksAreSkipped) {
  kivo_event_thread th;
  th.interval = 300;
  ASSERT_EQ(kivo_event_thread_start(&th), 0);
  kivo_event_thread_stop(&th);
  kivo_event_thread_join(&th);
  kivo_event_thread_join(&th);  // a second join does nothing
  kivo_event_thread never_started;
  kivo_event_thread_join(&never_started);
}

TEST(EventThread, ClearRestoresTheZeroedRecord) {
  kivo_event_thread th;
  trace t;
  th.set_callbacks(kTable);
  th.arg = &t;
  th.interval = 3;
  th.initial_delay = 4;
  th.stop = 1;
  th.wake = true;
  th.clear();
  EXPECT_EQ(th.init, nullptr);
  EXPECT_EQ(th.loop, nullptr);
  EXPECT_EQ(th.stop_callback, nullptr);
  EXPECT_EQ(th.arg, nullptr);
  EXPECT_EQ(th.interval, 0u);
  EXPECT_EQ(th.initial_delay, 0u);
  EXPECT_EQ(th.stop, 0);
  EXPECT_FALSE(th.wake);
}

void ignore_signal(int) {}

TEST(SleepFullSeconds, SleepsOnAfterASignal) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = ignore_signal;  // no SA_RESTART: the sleep is interrupted
  sigaction(SIGUSR1, &sa, &old);
  std::atomic<bool> done{false};
  auto start = std::chrono::steady_clock::now();
  std::thread sleeper([&done] {
    sleep_full_seconds(1);
    done = true;
  });
  pthread_t handle = sleeper.native_handle();
  for (int i = 0; i < 20 && !done; ++i) {
    pthread_kill(handle, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sleeper.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace

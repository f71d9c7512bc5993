#include "talvo_relay/base/worker.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talvo_relay {
namespace TALVO_UNIT {

// A stand-in for the relay loop: posted tasks wait here until run.
struct Inbox {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  WorkerJobs::Poster poster() {
    return [this](std::function<void()> t) {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(t));
    };
  }
  int runAll() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mutex);
      now.swap(tasks);
    }
    for (auto& t : now) t();
    return static_cast<int>(now.size());
  }
};

TEST(Worker, RunsJobsInOrderAndPostsResultsBack) {
  Worker worker;
  Inbox inbox;
  WorkerJobs jobs(worker, inbox.poster());
  std::vector<int> ran;  // written by the worker only, read after wait()
  std::vector<int> done;
  const auto loopThread = std::this_thread::get_id();
  for (int i = 0; i < 5; ++i) {
    jobs.run([&ran, i] { ran.push_back(i); },
             [&done, i, loopThread] {
               EXPECT_EQ(std::this_thread::get_id(), loopThread);
               done.push_back(i);
             });
  }
  jobs.run([] { throw std::runtime_error("a job that throws"); }, [&done] { done.push_back(99); });
  jobs.wait();
  EXPECT_EQ(jobs.pending(), 0);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(done.empty());
  EXPECT_EQ(inbox.runAll(), 6);
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4, 99}));
}

// An owner that goes waits for its running job and drops its result.
TEST(Worker, OwnerThatGoesWaitsForItsJobsAndDropsTheirResults) {
  Worker worker;
  Inbox inbox;
  std::atomic<bool> finished{false};
  bool done = false;
  {
    WorkerJobs jobs(worker, inbox.poster());
    jobs.run(
        [&finished] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          finished = true;
        },
        [&done] { done = true; });
  }
  EXPECT_TRUE(finished);
  inbox.runAll();
  EXPECT_FALSE(done);
}

TEST(Worker, TwoOwnersShareOneThread) {
  Worker worker;
  Inbox inbox;
  WorkerJobs a(worker, inbox.poster());
  WorkerJobs b(worker, inbox.poster());
  std::thread::id ta, tb;
  a.run([&ta] { ta = std::this_thread::get_id(); });
  b.run([&tb] { tb = std::this_thread::get_id(); });
  a.wait();
  b.wait();
  EXPECT_EQ(ta, tb);
  EXPECT_NE(ta, std::this_thread::get_id());
}

// A blocking call hands back what the job answers or throws, and a call
// made from the worker's own thread runs at once instead of waiting on
// itself.
TEST(Worker, BlockingCallReturnsOrRethrows) {
  Worker worker;
  EXPECT_EQ(worker.call([] { return 42; }), 42);
  std::thread::id ran;
  worker.call([&ran] { ran = std::this_thread::get_id(); });
  EXPECT_NE(ran, std::this_thread::get_id());
  EXPECT_EQ(worker.call([&worker] { return worker.call([] { return std::string("inner"); }); }), "inner");
  try {
    worker.call([]() -> int { throw std::invalid_argument("no such key"); });
    ADD_FAILURE() << "the job's exception was not thrown";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "no such key");
  }
  // The thread goes on after a job that threw.
  EXPECT_EQ(worker.call([] { return 7; }), 7);
}

// Jobs queued before a stop run; one posted after it is refused and never
// runs, and a blocking call says so instead of waiting for ever.
TEST(Worker, JobPostedAfterStopIsRefused) {
  Worker worker;
  std::vector<int> ran;  // written by the worker only, read after stop()
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(worker.post([&ran, i] { ran.push_back(i); }));
  worker.stop();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(worker.post([&ran] { ran.push_back(99); }));
  EXPECT_THROW(worker.call([] { return 1; }), Worker::Stopped);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace talvo_relay

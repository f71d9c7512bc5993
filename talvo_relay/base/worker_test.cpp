#include "talvo_relay/base/worker.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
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

}  // namespace
}  // namespace talvo_relay

// The queues that hand work to a main context's thread: a burst of tasks
// leaves the context's other sources their turn, and tasks held for a delay
// run when due, in order, whatever the mix of delays.
#include "sim_tasks.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using zel_sim::DelayedTasks;
using zel_sim::TaskQueue;

class TasksTest : public ::testing::Test {
 protected:
  void SetUp () override { context_ = g_main_context_new (); }
  void TearDown () override { g_main_context_unref (context_); }

  // Iterates the context until @done holds, 10,000 iterations at most.
  template <typename Done>
  bool
  IterateUntil (Done done)
  {
    for (int i = 0; i < 10000 && !done (); i++)
      g_main_context_iteration (context_, TRUE);
    return done ();
  }

  GMainContext *context_ = nullptr;
};

// A D-Bus call's dispatch, at default priority, waits for no more than a
// slice of a burst of signals.
TEST_F (TasksTest, BurstRunsInSlicesWithOtherSourcesBetween)
{
  TaskQueue queue (context_);
  const std::size_t kBurst = 10 * TaskQueue::kSlice;
  std::size_t ran = 0;
  std::size_t ran_when_other_came = 0;
  bool other_came = false;
  for (std::size_t i = 0; i < kBurst; i++)
    queue.push ([&] { ran++; });
  GSource *other = g_idle_source_new ();
  g_source_set_priority (other, G_PRIORITY_DEFAULT);
  g_source_set_callback (
    other,
    [] (gpointer data) -> gboolean {
      *static_cast<bool *> (data) = true;
      return G_SOURCE_REMOVE;
    },
    &other_came, nullptr);
  // Ready only after the burst's first slice has begun.
  queue.push ([&] {});
  ASSERT_TRUE (IterateUntil ([&] { return ran > 0; }));
  g_source_attach (other, context_);
  g_source_unref (other);
  ASSERT_TRUE (IterateUntil ([&] {
    if (other_came && ran_when_other_came == 0)
      ran_when_other_came = ran;
    return other_came;
  }));
  EXPECT_LE (ran_when_other_came, 2 * TaskQueue::kSlice);
  ASSERT_TRUE (IterateUntil ([&] { return ran == kBurst; }));
}

// In order of their pushing, also when pushed from inside a task.
TEST_F (TasksTest, QueueKeepsTheOrderAcrossSlices)
{
  TaskQueue queue (context_);
  std::vector<int> order;
  const int kTasks = 3 * static_cast<int> (TaskQueue::kSlice);
  for (int i = 0; i < kTasks; i++)
    queue.push ([&order, &queue, i] {
      order.push_back (i);
      if (i == 0)
        queue.push ([&order, kTasks] { order.push_back (kTasks); });
    });
  ASSERT_TRUE (IterateUntil ([&] { return order.size () == static_cast<std::size_t> (kTasks) + 1; }));
  for (int i = 0; i <= kTasks; i++)
    EXPECT_EQ (order[i], i);
}

// From another thread: each task reaches the context's thread, none runs
// inside the push, and they run in the order they were pushed.
TEST_F (TasksTest, QueueTakesTasksFromAnotherThreadInOrder)
{
  TaskQueue queue (context_);
  const int kTasks = 3 * static_cast<int> (TaskQueue::kSlice);
  std::vector<int> order;
  bool elsewhere = false;
  GThread *self = g_thread_self ();
  std::thread pusher ([&] {
    for (int i = 0; i < kTasks; i++)
      queue.push ([&order, &elsewhere, self, i] {
        elsewhere = elsewhere || g_thread_self () != self;
        order.push_back (i);
      });
  });
  pusher.join ();
  EXPECT_TRUE (order.empty ());
  ASSERT_TRUE (IterateUntil ([&] { return order.size () == static_cast<std::size_t> (kTasks); }));
  EXPECT_FALSE (elsewhere);
  for (int i = 0; i < kTasks; i++)
    EXPECT_EQ (order[i], i);
}

// A task of a shorter delay pushed later runs first (the delays far enough
// apart that pushing the others takes less); tasks of one delay in
// the order they came; many due at once all run.
TEST_F (TasksTest, DelayedTasksRunWhenDueInOrder)
{
  DelayedTasks delayed (context_);
  std::vector<std::string> order;
  const int kMany = 3 * static_cast<int> (TaskQueue::kSlice);
  for (int i = 0; i < kMany; i++)
    delayed.push (500, [&order, i] { order.push_back ("long " + std::to_string (i)); });
  delayed.push (1, [&] {
    order.push_back ("short");
    // From inside a task: due after what is due already.
    delayed.push (0, [&] { order.push_back ("pushed by short"); });
  });
  EXPECT_EQ (delayed.size (), static_cast<std::size_t> (kMany) + 1);
  ASSERT_TRUE (IterateUntil ([&] { return delayed.size () == 0; }));
  ASSERT_EQ (order.size (), static_cast<std::size_t> (kMany) + 2);
  EXPECT_EQ (order[0], "short");
  EXPECT_EQ (order[1], "pushed by short");
  for (int i = 0; i < kMany; i++)
    EXPECT_EQ (order[i + 2], "long " + std::to_string (i));
}

}  // namespace

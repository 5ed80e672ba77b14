// The queue of work for a main context's thread.
#include "sim_tasks.h"

#include "main_context.h"

#include <algorithm>
#include <iterator>
#include <memory>

namespace zel_sim {

// Each task travels to the context's thread on its own, in the order it
// was pushed (a context dispatches the sources of one priority in the
// order they were attached), and waits there for its slice.
void
TaskQueue::push (std::function<void ()> task)
{
  zel::post (context_, G_PRIORITY_DEFAULT_IDLE,
             [this, task = std::move (task)] (GMainContext *) mutable {
               append (std::move (task));
             });
}

void
TaskQueue::append (std::function<void ()> task)
{
  tasks_.push_back (std::move (task));
  if (scheduled_)
    return;
  scheduled_ = true;
  GSource *source = g_idle_source_new ();
  g_source_set_callback (source, drain, this, nullptr);
  g_source_attach (source, context_);
  g_source_unref (source);
}

gboolean
TaskQueue::drain (gpointer self)
{
  auto *queue = static_cast<TaskQueue *> (self);
  std::size_t n = std::min (kSlice, queue->tasks_.size ());
  std::deque<std::function<void ()>> slice;
  auto end = queue->tasks_.begin () + static_cast<std::ptrdiff_t> (n);
  std::move (queue->tasks_.begin (), end, std::back_inserter (slice));
  queue->tasks_.erase (queue->tasks_.begin (), end);
  for (auto &task : slice)
    task ();
  // Tasks appended meanwhile found the source still scheduled.
  if (!queue->tasks_.empty ())
    return G_SOURCE_CONTINUE;
  queue->scheduled_ = false;
  return G_SOURCE_REMOVE;
}

DelayedTasks::~DelayedTasks ()
{
  if (timer_ != nullptr)
    {
      g_source_destroy (timer_);
      g_source_unref (timer_);
    }
}

void
DelayedTasks::push (guint delay_ms, std::function<void ()> task)
{
  queues_[delay_ms].push_back (
    Held{ g_get_monotonic_time () + static_cast<gint64> (delay_ms) * 1000, std::move (task) });
  size_++;
  arm ();
}

gboolean
DelayedTasks::on_timer (gpointer self)
{
  auto *tasks = static_cast<DelayedTasks *> (self);
  g_source_unref (tasks->timer_);
  tasks->timer_ = nullptr;
  tasks->run_due ();
  return G_SOURCE_REMOVE;
}

void
DelayedTasks::run_due ()
{
  gint64 now = g_get_monotonic_time ();
  // A task may push another; each run looks again for the earliest.  Many
  // due at once run in slices, as a TaskQueue's do.
  for (std::size_t ran = 0; ran < TaskQueue::kSlice; ran++)
    {
      auto earliest = queues_.end ();
      for (auto it = queues_.begin (); it != queues_.end (); ++it)
        if (earliest == queues_.end () || it->second.front ().due < earliest->second.front ().due)
          earliest = it;
      if (earliest == queues_.end () || earliest->second.front ().due > now)
        break;
      std::function<void ()> task = std::move (earliest->second.front ().task);
      earliest->second.pop_front ();
      if (earliest->second.empty ())
        queues_.erase (earliest);
      size_--;
      task ();
    }
  arm ();
}

// The timer waits for the earliest head; the number of queues is that of
// the delays in use, a handful.
void
DelayedTasks::arm ()
{
  gint64 due = G_MAXINT64;
  for (const auto &queue : queues_)
    due = std::min (due, queue.second.front ().due);
  if (timer_ != nullptr && (due == G_MAXINT64 || timer_due_ != due))
    {
      g_source_destroy (timer_);
      g_source_unref (timer_);
      timer_ = nullptr;
    }
  if (due == G_MAXINT64 || timer_ != nullptr)
    return;
  gint64 wait_us = std::max<gint64> (0, due - g_get_monotonic_time ());
  timer_ = g_timeout_source_new (static_cast<guint> ((wait_us + 999) / 1000));
  timer_due_ = due;
  g_source_set_callback (timer_, on_timer, this, nullptr);
  g_source_attach (timer_, context_);
}

}  // namespace zel_sim

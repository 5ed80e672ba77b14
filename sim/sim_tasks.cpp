/* The queue of work for a main context's thread. */
#include "sim_tasks.h"

#include <memory>

namespace zel_sim {

namespace {

using Task = std::function<void ()>;

gboolean
run_task (gpointer data)
{
  (*static_cast<Task *> (data)) ();
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source is done with its callback data, so the closure is freed even if
// the source is destroyed before it fires.
void
free_task (gpointer data)
{
  std::unique_ptr<Task> task (static_cast<Task *> (data));
}

}  // namespace

void
TaskQueue::push (std::function<void ()> task)
{
  std::lock_guard<std::mutex> lock (mutex_);
  tasks_.push_back (std::move (task));
  // One pending idle source serves every task pushed before it runs. It holds a bare pointer to
  // the queue, so the queue must outlive it.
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
  std::deque<std::function<void ()>> tasks;
  {
    std::lock_guard<std::mutex> lock (queue->mutex_);
    // Tasks run after the lock is released, so they may call push(); with scheduled_ already
    // cleared, such a push attaches a new source.
    tasks.swap (queue->tasks_);
    queue->scheduled_ = false;
  }
  for (auto &task : tasks)
    task ();
  return G_SOURCE_REMOVE;
}

void
attach_task (GMainContext *context, guint delay_ms, std::function<void ()> task)
{
  GSource *source = g_timeout_source_new (delay_ms);
  g_source_set_callback (source, run_task, std::make_unique<Task> (std::move (task)).release (),
                         free_task);
  g_source_attach (source, context);
  g_source_unref (source);
}

}  // namespace zel_sim

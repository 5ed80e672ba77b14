/* The queue of work for a main context's thread. */
#include "sim_tasks.h"

namespace zel_sim {

void
TaskQueue::push (std::function<void ()> task)
{
  std::lock_guard<std::mutex> lock (mutex_);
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
  std::deque<std::function<void ()>> tasks;
  {
    std::lock_guard<std::mutex> lock (queue->mutex_);
    tasks.swap (queue->tasks_);
    queue->scheduled_ = false;
  }
  for (auto &task : tasks)
    task ();
  return G_SOURCE_REMOVE;
}

}  // namespace zel_sim

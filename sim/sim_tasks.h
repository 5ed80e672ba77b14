/* Work handed to the thread that runs a GMainContext, from any thread.
 *
 * The queue is the simulator's own, under a mutex of its own, rather than
 * the closure travelling alone through g_source_attach(): GLib's locks
 * are invisible to ThreadSanitizer, and what the context's thread reads of
 * a closure that another thread wrote must be seen to be ordered.
 */
#ifndef ZEL_SIM_TASKS_H
#define ZEL_SIM_TASKS_H

#include <deque>
#include <functional>
#include <mutex>

#include <glib.h>

namespace zel_sim {

class TaskQueue {
public:
  explicit TaskQueue (GMainContext *context) : context_ (context) {}
  TaskQueue (const TaskQueue &) = delete;
  TaskQueue &operator= (const TaskQueue &) = delete;

  /* Runs @task on the context's thread, after those pushed before it; also
   * when pushed there, never inside the call. */
  void push (std::function<void ()> task);

private:
  static gboolean drain (gpointer self);

  GMainContext *context_;
  std::mutex mutex_;
  std::deque<std::function<void ()>> tasks_;
  bool scheduled_ = false;
};

/* Runs @task once in @context after @delay_ms.  Only for the context's own
 * thread: the closure travels through GLib alone. */
void attach_task (GMainContext *context, guint delay_ms, std::function<void ()> task);

}  // namespace zel_sim

#endif /* ZEL_SIM_TASKS_H */

// Work for a main context's thread, run in slices, and work held for a
// delay.  Both queues are touched on the context's thread only; what
// another thread hands over reaches them through zel::post, the house's
// one road to a main context.
#ifndef ZEL_SIM_TASKS_H
#define ZEL_SIM_TASKS_H

#include <deque>
#include <functional>
#include <map>

#include <glib.h>

namespace zel_sim {

class TaskQueue {
public:
  explicit TaskQueue (GMainContext *context) : context_ (context) {}
  TaskQueue (const TaskQueue &) = delete;
  TaskQueue &operator= (const TaskQueue &) = delete;

  // Runs @task on the context's thread, after those pushed before it;
  // from any thread, and never inside the call.  The queue must outlive
  // what is pushed.
  void push (std::function<void ()> task);

  // How many tasks run in one iteration of the context at most: a burst
  // (one event to each of many thousand subscribers) is run in slices, and
  // the context's other sources (a D-Bus call's dispatch, say) run between
  // them.
  static constexpr std::size_t kSlice = 256;

private:
  // On the context's thread.
  void append (std::function<void ()> task);
  static gboolean drain (gpointer self);

  GMainContext *context_;
  std::deque<std::function<void ()>> tasks_;
  bool scheduled_ = false;
};

// Tasks held for a delay each, run in @context when due, for the context's
// own thread only.  However many are held, each costs O(1) to hold and to
// run: tasks of one delay are due in the order they came, so each delay
// has a queue, and one timer waits for the earliest head.  (A GSource of
// each would make every iteration of the context look at all of them.)
class DelayedTasks {
public:
  explicit DelayedTasks (GMainContext *context) : context_ (context) {}
  DelayedTasks (const DelayedTasks &) = delete;
  DelayedTasks &operator= (const DelayedTasks &) = delete;
  ~DelayedTasks ();

  void push (guint delay_ms, std::function<void ()> task);
  std::size_t size () const { return size_; }

private:
  struct Held {
    gint64 due;  // monotonic, in µs
    std::function<void ()> task;
  };

  static gboolean on_timer (gpointer self);
  // Runs what is due and waits for the next.
  void run_due ();
  void arm ();

  GMainContext *context_;
  std::map<guint, std::deque<Held>> queues_;  // by delay
  std::size_t size_ = 0;
  GSource *timer_ = nullptr;
  gint64 timer_due_ = 0;
};

}  // namespace zel_sim

#endif  // ZEL_SIM_TASKS_H

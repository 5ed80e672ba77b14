/* The delivery settings a program can give the simulator through its
 * environment, read at load and at every zel_sim_reset(): for programs
 * that cannot call the control interface, such as a Python program that
 * reaches libzelstorage through GObject Introspection.
 *
 *   ZEL_STORAGE_SIM_DELIVERY=thread|sync|queued   the delivery mode
 *   ZEL_STORAGE_SIM_DISPATCH_MS=N                 in queued mode, a thread of
 *                                                 the simulator delivers what
 *                                                 is held every N ms (1..60000)
 *   ZEL_STORAGE_SIM_EVENT_ON_SUBSCRIBE=1|0        zel_sim_set_event_on_subscribe()
 *   ZEL_STORAGE_SIM_LATE_DELIVERY=1|0             zel_sim_set_late_delivery()
 *   ZEL_STORAGE_SIM_DUPLICATE_COMPLETIONS=1|0     every setup and release completion
 *                                                 twice, as
 *                                                 zel_sim_duplicate_next_completion()
 *                                                 does for the next one
 *
 * A value that is not one of these is reported on stderr and the default
 * is used, as with the key file: a GLib warning would abort the tests.
 * Queued delivery without a valid interval is the exception: a program
 * that cannot call zel_sim_dispatch() would wait for ever, so it is
 * reported and the storage manager refuses to initialise instead.
 */
#include "sim_state.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <pthread.h>

namespace zel_sim {

namespace {

/* Whether the dispatch timer's thread runs.  Atomic rather than under the
 * mutex, so that a forked child, which has no such thread, can clear it. */
std::atomic<bool> timer_running{ false };

void
timer_fork_child ()
{
  timer_running = false;
}

void
report (const gchar *name, const gchar *value, const gchar *expected)
{
  fprintf (stderr, "zel_sim: %s=\"%s\" is not %s; using the default\n", name, value, expected);
}

/* Delivers what queued mode holds, every interval, for as long as the
 * model asks for it; then ends, to be started again by the next delivery
 * held under such a model. */
void
timer_loop ()
{
  State &s = state ();
  for (;;)
    {
      guint interval;
      {
        std::lock_guard<std::mutex> lock (s.mutex);
        interval = s.model.mode == ZEL_SIM_DELIVER_QUEUED ? s.model.dispatch_interval_ms : 0;
        if (interval == 0 || s.model.held.empty ())
          {
            timer_running = false;
            return;
          }
      }
      /* The simulated storage manager taking its time, not a test waiting. */
      std::this_thread::sleep_for (std::chrono::milliseconds (interval));
      dispatch_held (0);
    }
}

}  // namespace

void
apply_environment (Model &m)
{
  if (const gchar *mode = g_getenv ("ZEL_STORAGE_SIM_DELIVERY"))
    {
      if (g_str_equal (mode, "thread"))
        m.mode = ZEL_SIM_DELIVER_THREAD;
      else if (g_str_equal (mode, "sync"))
        m.mode = ZEL_SIM_DELIVER_SYNC;
      else if (g_str_equal (mode, "queued"))
        m.mode = ZEL_SIM_DELIVER_QUEUED;
      else
        report ("ZEL_STORAGE_SIM_DELIVERY", mode, "thread, sync or queued");
    }
  const gchar *ms = g_getenv ("ZEL_STORAGE_SIM_DISPATCH_MS");
  guint64 value = 0;
  bool interval = ms != nullptr && g_ascii_string_to_unsigned (ms, 10, 1, 60000, &value, nullptr);
  if (interval)
    m.dispatch_interval_ms = static_cast<guint> (value);
  if (m.mode == ZEL_SIM_DELIVER_QUEUED && !interval)
    {
      CharPtr given (ms != nullptr
                       ? g_strdup_printf ("with ZEL_STORAGE_SIM_DISPATCH_MS=\"%s\", not", ms)
                       : g_strdup ("without ZEL_STORAGE_SIM_DISPATCH_MS,"));
      fprintf (stderr,
               "zel_sim: ZEL_STORAGE_SIM_DELIVERY=queued %s a number of milliseconds from 1 to "
               "60000: nothing would deliver what is held; the storage manager will not "
               "initialise until there is one\n",
               given.get ());
      m.queue_undispatched = true;
    }
  else if (ms != nullptr && !interval)
    report ("ZEL_STORAGE_SIM_DISPATCH_MS", ms, "a number of milliseconds from 1 to 60000");
  const struct {
    const gchar *name;
    bool Model::*setting;
  } switches[] = {
    { "ZEL_STORAGE_SIM_EVENT_ON_SUBSCRIBE", &Model::event_on_subscribe },
    { "ZEL_STORAGE_SIM_LATE_DELIVERY", &Model::late_delivery },
    { "ZEL_STORAGE_SIM_DUPLICATE_COMPLETIONS", &Model::duplicate_all },
  };
  for (const auto &sw : switches)
    if (const gchar *on = g_getenv (sw.name))
      {
        if (g_str_equal (on, "1") || g_str_equal (on, "0"))
          m.*sw.setting = g_str_equal (on, "1");
        else
          report (sw.name, on, "1 or 0");
      }
}

void
ensure_dispatch_timer (State &s)
{
  if (s.model.dispatch_interval_ms == 0 || timer_running)
    return;
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once (&once, [] { pthread_atfork (nullptr, nullptr, timer_fork_child); });
  timer_running = true;
  /* Detached, like the dispatch thread: it may outlive static destruction. */
  std::thread (timer_loop).detach ();
}

}  // namespace zel_sim

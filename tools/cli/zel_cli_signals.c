/* SIGINT and SIGTERM, received on a thread of their own and handed to the
 * program's main context.
 *
 * A program acts on an interruption in its main loop, between calls, so
 * that it never falls in the middle of one.  A main loop that is stuck in a
 * call that never returns would never act on it, so the thread that counts
 * the signals also ends the process when the program has not finished
 * within a grace period of the second one.
 *
 * The program's thread blocks both signals while it runs, and so do the
 * threads it starts meanwhile (they inherit its mask), so that the kernel
 * hands them to the signal thread: a handler that had to run on a thread
 * stuck in a call might never run (ThreadSanitizer holds a signal back
 * until the thread leaves the call).
 *
 * Tests that interrupt a program need to know when an interruption will be
 * acted on: one sent before the handlers are in place ends the process, and
 * GLib folds one that comes before it has dispatched the last into it.  So
 * when ZEL_STORAGE_TEST_SIGNALS_FD names an open file descriptor, "ready"
 * is written there by the signal thread once it takes the signals, and
 * "signal N" once the N-th signal has been counted and the next one will
 * be counted on its own.
 */
#include "zel_cli.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <glib-unix.h>

/* The source in the program's main context that calls its handler once
 * for each signal counted. */
typedef struct {
  GSource        source;
  ZelCliSignals *signals;
} Relay;

struct _ZelCliSignals {
  GMainContext *context;  /* the signal thread's own */
  GThread      *thread;
  GSource      *watches[2];
  GSource      *grace;    /* after the second signal; on @context */
  guint         grace_ms;
  GSource      *relay;    /* in the program's main context */
  GSource      *report;   /* on @context, when @report_fd is set */
  int           report_fd;
  gint          reported; /* on the signal thread */
  gint          received; /* atomic: counted by the signal thread */
  gint          handed;   /* relayed, in the program's thread */
  gint          stopping; /* atomic */
  sigset_t      caller_mask;
  int           err_fd;
  gchar        *stuck_line;
};

static gboolean
relay_dispatch (GSource *source, GSourceFunc callback, gpointer user_data)
{
  ZelCliSignals *signals = ((Relay *) source)->signals;
  /* Cleared before the count is read, so that a signal counted meanwhile
   * makes the source ready again. */
  g_source_set_ready_time (source, -1);
  while (signals->handed < g_atomic_int_get (&signals->received))
    {
      signals->handed++;
      callback (user_data);
    }
  return G_SOURCE_CONTINUE;
}

static GSourceFuncs relay_funcs = { NULL, NULL, relay_dispatch, NULL, NULL, NULL };

static void
report (ZelCliSignals *signals, const char *line)
{
  if (write (signals->report_fd, line, strlen (line)) < 0)
    {
      /* The test that asked for the lines is gone; nobody needs them. */
    }
}

/* On the signal thread, in an iteration after the signal's own source has
 * been dispatched: GLib takes a signal that comes while that source is
 * being dispatched for the one it is dispatching. */
static gboolean
report_dispatch (GSource *source, G_GNUC_UNUSED GSourceFunc callback,
                 G_GNUC_UNUSED gpointer user_data)
{
  ZelCliSignals *signals = ((Relay *) source)->signals;
  g_source_set_ready_time (source, -1);
  while (signals->reported < g_atomic_int_get (&signals->received))
    {
      gchar line[32];
      g_snprintf (line, sizeof line, "signal %d\n", ++signals->reported);
      report (signals, line);
    }
  return G_SOURCE_CONTINUE;
}

static GSourceFuncs report_funcs = { NULL, NULL, report_dispatch, NULL, NULL, NULL };

/* The descriptor that ZEL_STORAGE_TEST_SIGNALS_FD names, or -1; never one
 * of the standard three, whose readers expect the program's own output.  It
 * is not handed on to the programs that the program starts, whose copy
 * would keep the test from seeing this one closed. */
static int
report_fd_from_environment (void)
{
  const gchar *value = g_getenv ("ZEL_STORAGE_TEST_SIGNALS_FD");
  guint64 fd;
  if (value == NULL
      || !g_ascii_string_to_unsigned (value, 10, STDERR_FILENO + 1, INT_MAX, &fd, NULL))
    return -1;
  int flags = fcntl ((int) fd, F_GETFD);
  if (flags < 0 || fcntl ((int) fd, F_SETFD, flags | FD_CLOEXEC) < 0)
    return -1;
  return (int) fd;
}

/* On the signal thread, when the program has not finished in time.  The
 * program's thread may be stuck inside stdio, holding a stream's lock, so
 * the message goes straight to the file descriptor and the process ends by
 * the system call itself: _exit() can be wrapped by code that flushes the
 * streams first (ThreadSanitizer's is), which would wait for that lock. */
static gboolean
on_grace_over (gpointer data)
{
  ZelCliSignals *signals = data;
  if (write (signals->err_fd, signals->stuck_line, strlen (signals->stuck_line)) < 0)
    {
      /* Nothing is left to tell it with. */
    }
  syscall (SYS_exit_group, ZEL_CLI_EXIT_FAILED);
  g_assert_not_reached ();
}

/* On the signal thread. */
static gboolean
on_signal (gpointer data)
{
  ZelCliSignals *signals = data;
  if (g_atomic_int_add (&signals->received, 1) + 1 == 2)
    {
      signals->grace = g_timeout_source_new (signals->grace_ms);
      g_source_set_callback (signals->grace, on_grace_over, signals, NULL);
      g_source_attach (signals->grace, signals->context);
    }
  g_source_set_ready_time (signals->relay, 0);
  if (signals->report != NULL)
    g_source_set_ready_time (signals->report, 0);
  return G_SOURCE_CONTINUE;
}

static void
interruptions (sigset_t *set)
{
  sigemptyset (set);
  sigaddset (set, SIGINT);
  sigaddset (set, SIGTERM);
}

static gpointer
run_signal_thread (gpointer data)
{
  ZelCliSignals *signals = data;
  sigset_t set;
  interruptions (&set);
  pthread_sigmask (SIG_UNBLOCK, &set, NULL);
  g_main_context_push_thread_default (signals->context);
  /* Ready once this thread takes the signals: after the unblocking and a
   * first look at its sources, by which a signal that came meanwhile has
   * been taken (ThreadSanitizer hands one over only at such a call). */
  if (signals->report_fd >= 0)
    {
      g_main_context_iteration (signals->context, FALSE);
      report (signals, "ready\n");
    }
  while (!g_atomic_int_get (&signals->stopping))
    g_main_context_iteration (signals->context, TRUE);
  g_main_context_pop_thread_default (signals->context);
  return NULL;
}

ZelCliSignals *
zel_cli_signals_start (ZelCli *cli, GMainContext *context, GSourceFunc on_program_signal,
                       gpointer user_data, guint grace_ms, const char *stuck_message)
{
  ZelCliSignals *signals = g_new0 (ZelCliSignals, 1);
  signals->grace_ms = grace_ms;
  signals->err_fd = fileno (cli->err);
  signals->stuck_line = g_strdup_printf ("%s: %s\n", cli->program->name, stuck_message);

  signals->relay = g_source_new (&relay_funcs, sizeof (Relay));
  ((Relay *) signals->relay)->signals = signals;
  g_source_set_callback (signals->relay, on_program_signal, user_data, NULL);
  g_source_set_name (signals->relay, "zel_cli signal relay");
  g_source_attach (signals->relay, context);

  signals->context = g_main_context_new ();
  const int numbers[] = { SIGINT, SIGTERM };
  for (gsize i = 0; i < G_N_ELEMENTS (numbers); i++)
    {
      signals->watches[i] = g_unix_signal_source_new (numbers[i]);
      g_source_set_callback (signals->watches[i], on_signal, signals, NULL);
      g_source_attach (signals->watches[i], signals->context);
    }
  signals->report_fd = report_fd_from_environment ();
  if (signals->report_fd >= 0)
    {
      signals->report = g_source_new (&report_funcs, sizeof (Relay));
      ((Relay *) signals->report)->signals = signals;
      g_source_attach (signals->report, signals->context);
    }
  sigset_t set;
  interruptions (&set);
  pthread_sigmask (SIG_BLOCK, &set, &signals->caller_mask);
  signals->thread = g_thread_new ("zel_cli signals", run_signal_thread, signals);
  return signals;
}

void
zel_cli_signals_stop (ZelCliSignals *signals)
{
  g_atomic_int_set (&signals->stopping, 1);
  g_main_context_wakeup (signals->context);
  g_thread_join (signals->thread);
  /* A signal that came after the thread ended is pending until now; the
   * sources still catch it. */
  pthread_sigmask (SIG_SETMASK, &signals->caller_mask, NULL);

  /* The last signal source of a signal puts its default action back. */
  for (gsize i = 0; i < G_N_ELEMENTS (signals->watches); i++)
    {
      g_source_destroy (signals->watches[i]);
      g_source_unref (signals->watches[i]);
    }
  if (signals->grace != NULL)
    {
      g_source_destroy (signals->grace);
      g_source_unref (signals->grace);
    }
  if (signals->report != NULL)
    {
      g_source_destroy (signals->report);
      g_source_unref (signals->report);
    }
  g_main_context_unref (signals->context);
  g_source_destroy (signals->relay);
  g_source_unref (signals->relay);
  g_free (signals->stuck_line);
  g_free (signals);
}

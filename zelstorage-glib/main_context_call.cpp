/* Hands a call to a main context through an idle source of its own, and
 * the library's worker context with its thread. */
#include "main_context_call.h"

#include <memory>

namespace zel_glib {

namespace {

using Call = std::function<void (GMainContext *)>;

// The context is taken from the running source, so a call need not hold a reference to it.
// Removing the source makes it run once and leads to free_call().
gboolean
run_call (gpointer data)
{
  (*static_cast<Call *> (data)) (g_source_get_context (g_main_current_source ()));
  return G_SOURCE_REMOVE;
}

void
free_call (gpointer data)
{
  std::unique_ptr<Call> owned (static_cast<Call *> (data));
}

// The source owns the call from g_source_set_callback() on. Everything is set before attaching,
// since another thread may dispatch the source at once.
void
attach_call (GSource *source, GMainContext *context, Call call)
{
  auto owned = std::make_unique<Call> (std::move (call));
  g_source_set_static_name (source, "zel_storage_glib call");
  g_source_set_callback (source, run_call, owned.release (), free_call);
  g_source_attach (source, context);
  g_source_unref (source);
}

/* The worker's loop: never quits, as the process may still deliver
 * completions while it exits. */
gpointer
run_worker (gpointer data)
{
  auto *context = static_cast<GMainContext *> (data);
  g_main_context_push_thread_default (context);
  for (;;)
    g_main_context_iteration (context, TRUE);
  return nullptr;
}

}  // namespace

void
post (GMainContext *context, gint priority, Call call)
{
  GSource *source = g_idle_source_new ();
  g_source_set_priority (source, priority);
  attach_call (source, context, std::move (call));
}

void
post_again (GMainContext *context, guint attempt, Call call)
{
  // Attempts 1 to 7 wait 1, 2, 4 up to 64 ms; attempt 8 gives 128, cut to 100, and later ones stay
  // there because the shift stops at 7.
  if (attempt == 0)
    post (context, G_PRIORITY_DEFAULT_IDLE, std::move (call));
  else
    attach_call (g_timeout_source_new (MIN (1u << MIN (attempt - 1, 7u), 100u)), context, std::move (call));
}

GMainContext *
worker_context ()
{
  /* Never unreferenced: the thread iterates it for the life of the
   * process. */
  static GMainContext *const context = [] {
    GMainContext *created = g_main_context_new ();
    g_thread_unref (g_thread_new ("zelstorage-glib", run_worker, created));
    return created;
  }();
  return context;
}

}  // namespace zel_glib

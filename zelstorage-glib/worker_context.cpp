// The worker context and the thread that iterates it.
#include "worker_context.h"

#include "glib_ptr.h"
#include "no_destructor.h"

namespace zel_glib {

namespace {

// The worker's loop: never quits, as the process may still deliver
// completions while it exits.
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

GMainContext *
worker_context ()
{
  // Never unreferenced: the thread iterates it for the life of the
  // process.
  static zel::NoDestructor<zel::GMainContextPtr> context ([] {
    zel::GMainContextPtr created (g_main_context_new ());
    g_thread_unref (g_thread_new ("zelstorage-glib", run_worker, created.get ()));
    return created;
  }());
  return context->get ();
}

}  // namespace zel_glib

/* Hands a call to a main context through an idle source of its own. */
#include "main_context_call.h"

#include <memory>

namespace zel_glib {

namespace {

using Call = std::function<void (GMainContext *)>;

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

}  // namespace

void
post (GMainContext *context, gint priority, Call call)
{
  auto owned = std::make_unique<Call> (std::move (call));
  GSource *source = g_idle_source_new ();
  g_source_set_priority (source, priority);
  g_source_set_static_name (source, "zel_storage_glib delivery");
  g_source_set_callback (source, run_call, owned.release (), free_call);
  g_source_attach (source, context);
  g_source_unref (source);
}

}  // namespace zel_glib

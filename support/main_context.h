// The one road from any thread to a main context's thread: a call posted
// to the context runs there, from a source attached to it, and never
// inside the call that posts it.  g_main_context_invoke() would run it
// right away when the context happens to be free and owned by the caller,
// which is exactly the case in which a delivery must not re-enter the code
// that made it (GTask keeps the same rule: it completes at once only
// inside its own context, and never in the iteration that created it).
//
// Shared by libzelstorage-glib, the simulator's client and its service.
#ifndef ZEL_SUPPORT_MAIN_CONTEXT_H
#define ZEL_SUPPORT_MAIN_CONTEXT_H

#include <glib.h>

#include <functional>
#include <memory>
#include <utility>

namespace zel {

// What a posted call is given: the context it runs in.
using ContextCall = std::function<void (GMainContext *)>;

namespace detail {

inline gboolean
run_context_call (gpointer data)
{
  (*static_cast<ContextCall *> (data)) (g_source_get_context (g_main_current_source ()));
  return G_SOURCE_REMOVE;
}

inline void
free_context_call (gpointer data)
{
  std::unique_ptr<ContextCall> owned (static_cast<ContextCall *> (data));
}

// Takes @source: attaches it to @context with @call as its callback.
inline void
attach_context_call (GSource *source, GMainContext *context, ContextCall call)
{
  auto owned = std::make_unique<ContextCall> (std::move (call));
  g_source_set_static_name (source, "zel_storage call");
  g_source_set_callback (source, run_context_call, owned.release (), free_context_call);
  g_source_attach (source, context);
  g_source_unref (source);
}

}  // namespace detail

// Runs @call once in @context (NULL: the global default one) at
// @priority, after the calls posted before it at that priority.  If the
// context is finalised first, @call is destroyed without running, and
// what it holds is released there.
inline void
post (GMainContext *context, gint priority, ContextCall call)
{
  GSource *source = g_idle_source_new ();
  g_source_set_priority (source, priority);
  detail::attach_context_call (source, context, std::move (call));
}

// Runs @call once in @context, at the default priority, @delay_ms from now.
inline void
post_after (GMainContext *context, guint delay_ms, ContextCall call)
{
  detail::attach_context_call (g_timeout_source_new (delay_ms), context, std::move (call));
}

}  // namespace zel

#endif

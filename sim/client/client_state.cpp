// The service's client as one process-wide object, and its thread.
#include "client_state.h"

#include "main_context.h"
#include "no_destructor.h"
#include "sim_dbus.h"

namespace zel_sim {
namespace client {

namespace {

void
io_loop (GMainContext *context)
{
  g_main_context_push_thread_default (context);
  GMainLoop *loop = g_main_loop_new (context, FALSE);
  g_main_loop_run (loop);
}

}  // namespace

ClientState::ClientState () : context (g_main_context_new ())
{
  // The service's errors map back into the simulator's domain only once
  // it is registered.
  bus::error_quark ();
  std::thread thread (io_loop, context);
  thread.detach ();
}

void
ClientState::take_link (Link *out)
{
  out->connection.reset (G_DBUS_CONNECTION (g_object_ref (connection.get ())));
  out->bus = bus;
  out->owner = owner;
}

bool
ClientState::at_service (Link *out)
{
  if (!connection || owner.empty ())
    return false;
  take_link (out);
  return true;
}

ClientState &
client ()
{
  static zel::NoDestructor<ClientState> state;
  return *state;
}

void
on_io (std::function<void ()> task)
{
  zel::post (client ().context, G_PRIORITY_DEFAULT_IDLE,
             [task = std::move (task)] (GMainContext *) { task (); });
}

}  // namespace client
}  // namespace zel_sim

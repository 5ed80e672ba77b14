// ZEL_STORAGE_SIM_SERVICE, read once:
//
//   none           the simulator in this process (tests, benchmarks, demo)
//   session        the service on the session bus
//   ADDRESS        the service on the bus at ADDRESS, or the service
//                  itself listening there for peers
//   unset, empty   the service on the session bus if it answers or can be
//                  activated there, else the simulator in this process
//
// In process, the simulator takes its configuration from the environment
// from then on; the service's own process configures it from its options.
#include "sim_mode.h"

#include "glib_ptr.h"
#include "no_destructor.h"
#include "sim_dbus.h"
#include "sim_environment.h"
#include "sim_state.h"

#include <atomic>

namespace zel_sim {

namespace {

std::atomic<bool> local_forced{ false };

struct Choice {
  Mode mode = Mode::local;
  ServiceTarget target;
  // In-process only because nothing was asked for and no service answered.
  bool fell_back = false;
};

const char kFallback[]
  = "no storage manager service answered and ZEL_STORAGE_SIM_SERVICE is unset, so this "
    "program runs on a simulator of its own that no other program sees (zel-storage-sim serve "
    "starts the shared one; ZEL_STORAGE_SIM_SERVICE=none chooses this one without a word)";

// Whether @address has a bus on which the service runs or can be
// activated.  Bounded in time like every call to the service; a bus that
// does not answer counts as none.
bool
service_on_bus (const std::string &address)
{
  zel::GMainContextPtr context (g_main_context_new ());
  g_main_context_push_thread_default (context.get ());
  bool done = false;
  zel::GObjectPtr<GDBusConnection> connection;
  bus::connect (address, true, false, bus::kCallTimeoutMs,
                [&] (zel::GObjectPtr<GDBusConnection> made, bool, zel::GErrorPtr) {
                  connection = std::move (made);
                  done = true;
                });
  while (!done)
    g_main_context_iteration (context.get (), TRUE);

  bool found = false;
  if (connection)
    {
      auto ask = [&] (const char *method, GVariant *args, const char *type) {
        return zel::GVariantPtr (g_dbus_connection_call_sync (
          connection.get (), "org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus", method, args, G_VARIANT_TYPE (type),
          G_DBUS_CALL_FLAGS_NO_AUTO_START, bus::kCallTimeoutMs, nullptr, nullptr));
      };
      zel::GVariantPtr owned = ask ("NameHasOwner", g_variant_new ("(s)", bus::kName), "(b)");
      gboolean has_owner = FALSE;
      if (owned)
        g_variant_get (owned.get (), "(b)", &has_owner);
      found = has_owner;
      if (!found)
        {
          zel::GVariantPtr names = ask ("ListActivatableNames", nullptr, "(as)");
          const gchar **list = nullptr;
          if (names)
            g_variant_get (names.get (), "(^a&s)", &list);
          for (const gchar **name = list; name != nullptr && *name != nullptr; name++)
            found = found || g_str_equal (*name, bus::kName);
          g_free (list);
        }
      g_dbus_connection_close_sync (connection.get (), nullptr, nullptr);
    }
  connection.reset ();
  g_main_context_pop_thread_default (context.get ());
  return found;
}

Choice
choose ()
{
  Choice choice;
  if (local_forced.load ())
    return choice;
  const gchar *setting = g_getenv ("ZEL_STORAGE_SIM_SERVICE");
  if (setting == nullptr || *setting == '\0')
    {
      std::optional<std::string> address = bus::session_address ();
      if (address && service_on_bus (*address))
        {
          choice.mode = Mode::service;
          choice.target.kind = ServiceTarget::Kind::address;
          choice.target.address = *address;
          return choice;
        }
      // Said only where asked (zel_sim_local_fallback()): an application
      // is not made noisy by what it cannot change.
      choice.fell_back = true;
      g_debug ("%s", kFallback);
      return choice;
    }
  if (g_str_equal (setting, "none"))
    return choice;
  choice.mode = Mode::service;
  if (g_str_equal (setting, "session"))
    {
      choice.target.kind = ServiceTarget::Kind::session;
      return choice;
    }
  GError *raw = nullptr;
  if (g_dbus_is_supported_address (setting, &raw))
    {
      choice.target.kind = ServiceTarget::Kind::address;
      choice.target.address = setting;
      return choice;
    }
  zel::GErrorPtr error (raw);
  choice.target.kind = ServiceTarget::Kind::invalid;
  zel::GCharPtr problem (g_strdup_printf (
    "ZEL_STORAGE_SIM_SERVICE=\"%s\" is neither none, session nor a D-Bus address: %s", setting,
    error->message));
  choice.target.problem = problem.get ();
  return choice;
}

// Never destroyed: the storage manager's calls read it from any thread,
// also while the process exits.
const Choice &
choice ()
{
  static zel::NoDestructor<const Choice> made ([] {
    Choice chosen = choose ();
    if (chosen.mode == Mode::local && !local_forced.load ())
      configure_model (environment_source ());
    return chosen;
  }());
  return *made;
}

}  // namespace

Mode
mode ()
{
  return choice ().mode;
}

const ServiceTarget &
service_target ()
{
  return choice ().target;
}

void
use_local_mode ()
{
  local_forced.store (true);
}

bool
control_refused (const char *function)
{
  if (mode () != Mode::service)
    return false;
  g_critical ("%s: this process reaches the storage manager simulator's service "
              "(ZEL_STORAGE_SIM_SERVICE), so the in-process control interface has no "
              "state to act on; control the service with zel-storage-sim instead",
              function);
  return true;
}

}  // namespace zel_sim

const gchar *
zel_sim_local_fallback (void)
{
  return zel_sim::choice ().fell_back ? zel_sim::kFallback : nullptr;
}

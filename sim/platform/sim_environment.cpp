// The delivery settings a program can give the simulator through its
// environment, read at load and at every zel_sim_reset(): for programs
// that cannot call the control interface, such as a Python program that
// reaches libzelstorage through GObject Introspection.
//
//   ZEL_STORAGE_SIM_DELIVERY=thread|sync|queued   the delivery mode
//   ZEL_STORAGE_SIM_DISPATCH_MS=N                 in queued mode, a thread of
//                                                 the simulator delivers what
//                                                 is held every N ms (1..60000)
//   ZEL_STORAGE_SIM_EVENT_ON_SUBSCRIBE=1|0        zel_sim_set_event_on_subscribe()
//   ZEL_STORAGE_SIM_LATE_DELIVERY=1|0             zel_sim_set_late_delivery()
//   ZEL_STORAGE_SIM_DUPLICATE_COMPLETIONS=1|0     every setup and release completion
//                                                 twice, as
//                                                 zel_sim_duplicate_next_completion()
//                                                 does for the next one
//
// A value that is not one of these is reported on stderr and the default
// is used, as with the key file: a GLib warning would abort the tests.
// Queued delivery without a valid interval is the exception: a program
// that cannot call zel_sim_dispatch() would wait for ever, so it is
// reported and the storage manager refuses to initialise instead.
//
// With them, the root and the key file: this process's environment is
// the in-process simulator's configuration, read here and nowhere else,
// and handed to the model as its configuration source.
#include "sim_environment.h"

#include "glib_ptr.h"

#include <cstdio>

namespace zel_sim {

namespace {

void
report (const gchar *name, const gchar *value, const gchar *expected)
{
  fprintf (stderr, "zel_sim: %s=\"%s\" is not %s; using the default\n", name, value, expected);
}

}  // namespace

DeliveryConfig
delivery_from_environment (bool with_mode)
{
  DeliveryConfig m;
  if (const gchar *mode = with_mode ? g_getenv ("ZEL_STORAGE_SIM_DELIVERY") : nullptr)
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
      zel::GCharPtr given (ms != nullptr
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
    std::optional<bool> DeliveryConfig::*setting;
  } switches[] = {
    { "ZEL_STORAGE_SIM_EVENT_ON_SUBSCRIBE", &DeliveryConfig::event_on_subscribe },
    { "ZEL_STORAGE_SIM_LATE_DELIVERY", &DeliveryConfig::late_delivery },
    { "ZEL_STORAGE_SIM_DUPLICATE_COMPLETIONS", &DeliveryConfig::duplicate_all },
  };
  for (const auto &sw : switches)
    if (const gchar *on = g_getenv (sw.name))
      {
        if (g_str_equal (on, "1") || g_str_equal (on, "0"))
          m.*sw.setting = g_str_equal (on, "1");
        else
          report (sw.name, on, "1 or 0");
      }
  return m;
}

namespace {

// ZEL_STORAGE_SIM_ROOT: empty for the default; nothing, reported, when it
// is relative.
std::optional<std::string>
root_from_environment ()
{
  const gchar *root = g_getenv ("ZEL_STORAGE_SIM_ROOT");
  // A relative root would resolve against each process's working
  // directory: the service's, for every application of the service.
  if (root != nullptr && *root != '\0' && !g_path_is_absolute (root))
    {
      g_printerr ("zel-storage-sim: ZEL_STORAGE_SIM_ROOT=\"%s\" is not an absolute path; the "
                  "storage manager will not initialise until it is one\n",
                  root);
      return std::nullopt;
    }
  return std::string (root != nullptr ? root : "");
}

}  // namespace

KeyFile
key_file_from_environment ()
{
  KeyFile key_file;
  if (const gchar *path = g_getenv ("ZEL_STORAGE_SIM_CONFIG"))
    key_file.path = path;
  key_file.consequence = "the storage manager will not initialise until "
                         "ZEL_STORAGE_SIM_CONFIG names a valid key file";
  return key_file;
}

ConfigSource
environment_source ()
{
  return ConfigSource{ key_file_from_environment, root_from_environment,
                       [] { return delivery_from_environment (true); } };
}

}  // namespace zel_sim

/* zel-storage-simd: the simulated storage manager as a service, started by
 * D-Bus activation or by zel-storage-sim serve. */
#include "service.h"

#include <cstdio>

int
main (int argc, char **argv)
{
  gchar *config = nullptr;
  gchar *root = nullptr;
  gchar *bus_address = nullptr;
  gchar *peer_address = nullptr;
  const GOptionEntry entries[] = {
    { "config", 0, 0, G_OPTION_ARG_FILENAME, &config,
      "The storages' key file (default: $ZEL_STORAGE_SIM_CONFIG, else the built-in ones)", "FILE" },
    { "root", 0, 0, G_OPTION_ARG_FILENAME, &root,
      "Where storages are set up (default: $ZEL_STORAGE_SIM_ROOT, else <tmp>/zel-storage-sim-<uid>)",
      "DIR" },
    { "bus", 0, 0, G_OPTION_ARG_STRING, &bus_address,
      "Serve on the bus at ADDRESS instead of the session bus", "ADDRESS" },
    { "address", 0, 0, G_OPTION_ARG_STRING, &peer_address,
      "Serve peers that connect to ADDRESS directly, on no bus (e.g. unix:path=/tmp/zel-sim)",
      "ADDRESS" },
    {},
  };
  GOptionContext *context = g_option_context_new ("- the simulated storage manager as a service");
  g_option_context_add_main_entries (context, entries, nullptr);
  GError *error = nullptr;
  bool parsed = g_option_context_parse (context, &argc, &argv, &error);
  g_option_context_free (context);
  if (!parsed || argc > 1 || (bus_address != nullptr && peer_address != nullptr))
    {
      fprintf (stderr, "zel-storage-simd: %s\n",
               error != nullptr ? error->message
               : argc > 1       ? "unexpected argument"
                                : "--bus and --address exclude each other");
      g_clear_error (&error);
      return 2;
    }
  zel_sim::service::Options options;
  auto take = [] (gchar *text, std::string *into) {
    if (text != nullptr)
      *into = text;
    g_free (text);
  };
  take (config, &options.config);
  take (root, &options.root);
  take (bus_address, &options.bus_address);
  take (peer_address, &options.peer_address);
  return zel_sim::service::run (options, stdout, stderr);
}

// zel-storage-simd: the simulated storage manager as a service, started by
// D-Bus activation or by zel-storage-sim serve.
#include "zel_sim_service.h"

#include <glib.h>

int
main (int argc, char **argv)
{
  gchar *config = nullptr;
  gchar *root = nullptr;
  gchar *bus_address = nullptr;
  gchar *peer_address = nullptr;
  gboolean like = FALSE;
  const GOptionEntry entries[] = {
    { "config", 0, 0, G_OPTION_ARG_FILENAME, &config,
      "The storages' key file (default: $ZEL_STORAGE_SIM_CONFIG, else the built-in ones)", "FILE" },
    { "root", 0, 0, G_OPTION_ARG_FILENAME, &root,
      "The absolute directory where storages are set up (default: $ZEL_STORAGE_SIM_ROOT, "
      "else <tmp>/zel-storage-sim-<uid>)",
      "DIR" },
    { "bus", 0, 0, G_OPTION_ARG_STRING, &bus_address,
      "Serve on the bus at ADDRESS instead of the session bus", "ADDRESS" },
    { "address", 0, 0, G_OPTION_ARG_STRING, &peer_address,
      "Serve peers that connect to ADDRESS directly, on no bus (e.g. unix:path=/tmp/zel-sim)",
      "ADDRESS" },
    { "like", 0, 0, G_OPTION_ARG_NONE, &like,
      "Serve like the device of the recordings and probe answers given as arguments", nullptr },
    {},
  };
  GOptionContext *context
    = g_option_context_new ("[--like RECORDING...] - the simulated storage manager as a service");
  g_option_context_add_main_entries (context, entries, nullptr);
  GError *error = nullptr;
  bool parsed = g_option_context_parse (context, &argc, &argv, &error);
  g_option_context_free (context);
  int status;
  if (!parsed || (argc > 1 && !like) || (bus_address != nullptr && peer_address != nullptr))
    {
      g_printerr ("zel-storage-simd: %s\n", error != nullptr ? error->message
                                            : argc > 1       ? "unexpected argument"
                                                             : "--bus and --address exclude each other");
      g_clear_error (&error);
      status = 2;
    }
  else
    {
      const ZelSimServiceOptions options = { "zel-storage-simd", config, root, bus_address,
                                             peer_address, like ? argv + 1 : nullptr };
      status = zel_sim_service_run (&options, stdout, stderr);
    }
  g_free (config);
  g_free (root);
  g_free (bus_address);
  g_free (peer_address);
  return status;
}

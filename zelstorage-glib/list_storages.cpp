// One listing of the storages, and whether one has succeeded.
#include "list_storages.h"

#include <atomic>

#include "zel_storage.h"

namespace zel_glib {

namespace {

std::atomic<bool> listed{ false };

}  // namespace

zel::GStrvPtr
list_storages (GError **error)
{
  GError *local = nullptr;
  GList *ids = zel_storage_list (&local);
  if (local != nullptr)
    {
      // Setups would fail later, for a reason less plain.
      g_list_free_full (ids, g_free);
      g_propagate_error (error, local);
      return nullptr;
    }
  listed = true;
  zel::GStrvPtr out (g_new0 (gchar *, g_list_length (ids) + 1));
  guint i = 0;
  // A storage the storage manager gave no id cannot be named here, nor
  // watched or set up: it is left out, rather than ending the array early.
  for (GList *l = ids; l != nullptr; l = l->next)
    if (l->data != nullptr)
      out.get ()[i++] = static_cast<gchar *> (l->data);
  g_list_free (ids);
  return out;
}

bool
listed_once ()
{
  return listed;
}

}  // namespace zel_glib

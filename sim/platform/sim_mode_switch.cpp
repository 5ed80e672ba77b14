// The platform storage manager's client functions, as the simulator
// exports them: each goes to the in-process simulator or to the service,
// as the process's mode says.  The library that calls them cannot tell
// which.  The infos handed out are disposed of the same way in both.
//
// The platform header, storage_manager.h, declares what this file defines.
#include "sim_interface.h"

#include "sim_client.h"
#include "sim_info.h"
#include "sim_mode.h"
#include "sim_platform.h"

using namespace zel_sim;

namespace {

bool
remote ()
{
  return mode () == Mode::service;
}

}  // namespace

gboolean
init_lib_storage_manager (void)
{
  return remote () ? client::init_lib_storage_manager () : local::init_lib_storage_manager ();
}

gboolean
uninit_lib_storage_manager (void)
{
  return remote () ? client::uninit_lib_storage_manager () : local::uninit_lib_storage_manager ();
}

StorageInfo **
storage_get_all (GError **error)
{
  return remote () ? client::storage_get_all (error) : local::storage_get_all (error);
}

StorageInfo *
storage_get (const gchar *storage_id, GError **error)
{
  return remote () ? client::storage_get (storage_id, error) : local::storage_get (storage_id, error);
}

guint32
storage_subscribe (const gchar *storage_id, guint32 flags, StorageEventFunc event_func,
                   gpointer user_data, GError **error)
{
  return remote () ? client::storage_subscribe (storage_id, flags, event_func, user_data, error)
                   : local::storage_subscribe (storage_id, flags, event_func, user_data, error);
}

gboolean
storage_unsubscribe (guint32 subscription_id, GError **error)
{
  return remote () ? client::storage_unsubscribe (subscription_id, error)
                   : local::storage_unsubscribe (subscription_id, error);
}

gboolean
storage_setup_async (const gchar *storage_id, const gchar *app_name, const gchar *owner_name,
                     StorageSetupFunc completion, GCancellable *cancellable, gpointer user_data,
                     GError **error)
{
  if (remote ())
    return client::storage_setup_async (storage_id, app_name, owner_name, completion, cancellable,
                                        user_data, error);
  return local::storage_setup_async (storage_id, app_name, owner_name, completion, cancellable,
                                     user_data, error);
}

gboolean
storage_release_async (const gchar *storage_id, const gchar *app_name, const gchar *owner_name,
                       StorageReleaseFunc completion, GCancellable *cancellable,
                       gpointer user_data, GError **error)
{
  if (remote ())
    return client::storage_release_async (storage_id, app_name, owner_name, completion,
                                          cancellable, user_data, error);
  return local::storage_release_async (storage_id, app_name, owner_name, completion, cancellable,
                                       user_data, error);
}

void
storage_info_dispose_array (StorageInfo **infos)
{
  dispose_array (infos);
}

void
storage_info_dispose (StorageInfo *info)
{
  dispose_info (info);
}

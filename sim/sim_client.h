/* The platform operations as the service's client performs them: each is a
 * call to zel-storage-simd over D-Bus, and the service's events and
 * completions come back on the simulator's dispatch thread, as in-process
 * ones do.
 */
#ifndef ZEL_SIM_CLIENT_H
#define ZEL_SIM_CLIENT_H

#include "sim_state.h"

namespace zel_sim {
namespace client {

gboolean      init_lib_storage_manager   (void);
gboolean      uninit_lib_storage_manager (void);
StorageInfo **storage_get_all            (GError            **error);
StorageInfo  *storage_get                (const gchar        *storage_id,
                                          GError            **error);
guint32       storage_subscribe          (const gchar        *storage_id,
                                          guint32             flags,
                                          StorageEventFunc    event_func,
                                          gpointer            user_data,
                                          GError            **error);
gboolean      storage_unsubscribe        (guint32             subscription_id,
                                          GError            **error);
gboolean      storage_setup_async        (const gchar        *storage_id,
                                          const gchar        *app_name,
                                          const gchar        *owner_name,
                                          StorageSetupFunc    completion,
                                          GCancellable       *cancellable,
                                          gpointer            user_data,
                                          GError            **error);
gboolean      storage_release_async      (const gchar        *storage_id,
                                          const gchar        *app_name,
                                          const gchar        *owner_name,
                                          StorageReleaseFunc  completion,
                                          GCancellable       *cancellable,
                                          gpointer            user_data,
                                          GError            **error);

}  // namespace client
}  // namespace zel_sim

#endif /* ZEL_SIM_CLIENT_H */

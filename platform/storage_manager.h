/* The platform storage manager's client library, libstorage_manager.so, as
 * this library calls it.  The client is closed; on a device its own build
 * provides these symbols, on a host the simulator in sim/ does.
 */
#ifndef ZEL_STORAGE_MANAGER_H
#define ZEL_STORAGE_MANAGER_H

#include <gio/gio.h>
#include <glib.h>

G_BEGIN_DECLS

/* One storage as the client hands it out.  Only the named fields are read;
 * the reserved bytes belong to the client.  The layout is the client's
 * 64-bit ABI and is checked below. */
typedef struct _StorageInfo {
  gchar  *storage_id;
  guint8  reserved_8[24];
  guint32 kind;
  guint8  reserved_36[4];
  guint32 flag_a;
  guint8  reserved_44[4];
  guint32 flag_b;
  guint32 flag_c;
  guint32 flag_d;
  guint32 flag_e;
} StorageInfo;

/* Called for each status event with the client's info (it stays the
 * client's) and the user data given to storage_subscribe(). */
typedef void (*StorageEventFunc) (StorageInfo *info, gpointer user_data);

/* A zero @success always comes with an @error.  @path stays the client's. */
typedef void (*StorageSetupFunc) (guint32      success,
                                  const gchar *path,
                                  gpointer     user_data,
                                  GError      *error);

/* @result is the client's own and is not read by this library. */
typedef void (*StorageReleaseFunc) (guint32  result,
                                    gpointer user_data,
                                    GError  *error);

gboolean      init_lib_storage_manager   (void);
gboolean      uninit_lib_storage_manager (void);

/* A NULL-terminated array, or NULL with @error set.  Disposable also after
 * uninit_lib_storage_manager(). */
StorageInfo **storage_get_all            (GError            **error);
void          storage_info_dispose_array (StorageInfo       **infos);

StorageInfo  *storage_get                (const gchar        *storage_id,
                                          GError            **error);
void          storage_info_dispose       (StorageInfo        *info);

/* Returns the subscription id, 0 on failure.  @flags is always 0. */
guint32       storage_subscribe          (const gchar        *storage_id,
                                          guint32             flags,
                                          StorageEventFunc    event_func,
                                          gpointer            user_data,
                                          GError            **error);
gboolean      storage_unsubscribe        (guint32             subscription_id,
                                          GError            **error);

/* Both names are the application's name.  A nonzero result means that the
 * completion will be called once. */
gboolean      storage_setup_async        (const gchar        *storage_id,
                                          const gchar        *app_name,
                                          const gchar        *owner_name,
                                          StorageSetupFunc    completion,
                                          GCancellable       *cancellable,
                                          gpointer            user_data,
                                          GError            **error);

/* Cancelling @cancellable cancels the release. */
gboolean      storage_release_async      (const gchar        *storage_id,
                                          const gchar        *app_name,
                                          const gchar        *owner_name,
                                          StorageReleaseFunc  completion,
                                          GCancellable       *cancellable,
                                          gpointer            user_data,
                                          GError            **error);

G_END_DECLS

#ifdef __cplusplus
#include <cstddef>
static_assert (sizeof (void *) == 8, "the client's StorageInfo layout is its 64-bit ABI");
static_assert (offsetof (StorageInfo, storage_id) == 0, "StorageInfo.storage_id");
static_assert (offsetof (StorageInfo, kind) == 32, "StorageInfo.kind");
static_assert (offsetof (StorageInfo, flag_a) == 40, "StorageInfo.flag_a");
static_assert (offsetof (StorageInfo, flag_b) == 48, "StorageInfo.flag_b");
static_assert (offsetof (StorageInfo, flag_c) == 52, "StorageInfo.flag_c");
static_assert (offsetof (StorageInfo, flag_d) == 56, "StorageInfo.flag_d");
static_assert (offsetof (StorageInfo, flag_e) == 60, "StorageInfo.flag_e");
static_assert (sizeof (StorageInfo) == 64, "StorageInfo size");
#endif

#endif /* ZEL_STORAGE_MANAGER_H */

/* first_app_glib: first_app.c again, on libzelstorage-glib.
 *
 * It sets the first storage that the storage manager knows up, writes a
 * file into it, releases it and stops watching it, as first_app does.
 * Side by side with first_app.c the difference shows: the callbacks and
 * the signal run in this thread's main loop, so nothing hands results
 * from the storage manager's thread over; stopping the watch needs no
 * retry loop; and the setup can be cancelled (here, if it takes longer
 * than ten seconds).  It uses only zel_storage_glib.h, so it runs
 * unchanged on a device.
 */
#include "zel_storage_glib.h"

#include <stdio.h>

typedef struct {
  GMainLoop       *loop;
  ZelStorageMount *mount;  /* from the setup */
  GError          *error;  /* from the setup or the release */
} App;

static void
on_setup (GObject *source, GAsyncResult *result, gpointer user_data)
{
  App *app = user_data;
  app->mount = zel_storage_monitor_setup_finish (ZEL_STORAGE_MONITOR (source), result, &app->error);
  g_main_loop_quit (app->loop);
}

static void
on_release (GObject *source, GAsyncResult *result, gpointer user_data)
{
  App *app = user_data;
  zel_storage_mount_release_finish (ZEL_STORAGE_MOUNT (source), result, &app->error);
  g_main_loop_quit (app->loop);
}

static void
on_changed (ZelStorageMonitor *monitor, const gchar *storage_id, gpointer user_data)
{
  (void) user_data;
  printf ("%s changed: word 0 is %u\n", storage_id,
          zel_storage_monitor_get_status (monitor, storage_id, ZEL_STORAGE_STATUS_EVENT_0, NULL));
}

static gboolean
give_up (gpointer user_data)
{
  g_cancellable_cancel (G_CANCELLABLE (user_data));
  return G_SOURCE_REMOVE;
}

static int
fail (GError *error)
{
  fprintf (stderr, "first_app_glib: %s\n", error->message);
  g_error_free (error);
  return 1;
}

int
main (void)
{
  GError *error = NULL;

  /* 1. Which storages are there?  The listing also reads this
   *    application's name from its package.conf. */
  ZelStorageMonitor *monitor = zel_storage_monitor_get ();
  gchar **ids = zel_storage_monitor_list (monitor, &error);
  if (ids == NULL)
    return fail (error);
  if (ids[0] == NULL)
    {
      fprintf (stderr, "first_app_glib: the storage manager knows no storage\n");
      return 1;
    }
  gchar *storage_id = g_strdup (ids[0]);
  g_strfreev (ids);

  /* 2. Watch it: storage-changed comes in this thread's main loop. */
  g_signal_connect (monitor, "storage-changed", G_CALLBACK (on_changed), NULL);
  if (!zel_storage_monitor_watch (monitor, storage_id, &error))
    return fail (error);
  printf ("watching %s\n", storage_id);

  /* 3. Set it up, giving up after ten seconds. */
  App app = { g_main_loop_new (NULL, FALSE), NULL, NULL };
  GCancellable *cancellable = g_cancellable_new ();
  guint timeout = g_timeout_add_seconds (10, give_up, cancellable);
  zel_storage_monitor_setup_async (monitor, storage_id, cancellable, on_setup, &app);
  g_main_loop_run (app.loop);
  g_source_remove (timeout);
  g_object_unref (cancellable);
  if (app.error != NULL)
    return fail (app.error);

  /* 4. Use the storage: its path is a directory of this application's. */
  gchar *file = g_build_filename (zel_storage_mount_get_path (app.mount), "hello.txt", NULL);
  if (!g_file_set_contents (file, "Hello from first_app_glib\n", -1, &error))
    return fail (error);
  printf ("wrote %s\n", file);
  g_free (file);

  /* 5. Release it.  (Dropping the mount's last reference would too.) */
  zel_storage_mount_release_async (app.mount, NULL, on_release, &app);
  g_main_loop_run (app.loop);
  g_clear_object (&app.mount);
  if (app.error != NULL)
    return fail (app.error);
  printf ("released %s\n", storage_id);

  /* 6. Stop watching; the subscription ends once nothing needs it. */
  if (!zel_storage_monitor_unwatch (monitor, storage_id, &error))
    return fail (error);

  g_object_unref (monitor);
  g_main_loop_unref (app.loop);
  g_free (storage_id);
  return 0;
}

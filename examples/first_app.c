/* first_app: a first application of libzelstorage.
 *
 * It sets the first storage that the storage manager knows up, writes a
 * file into it, releases it and ends its subscription.  It uses only the
 * library's public interface, so it runs unchanged on a device.
 *
 * The library calls back on the storage manager's own thread.  The
 * callbacks here only hand what they receive to the main loop, which does
 * the work: the usual way to bring a callback to a GLib application's
 * thread.  What they hand over crosses threads, so it is stored and read
 * with atomic operations: waking the main loop makes the main thread run,
 * but it does not by itself make the callback's writes visible to it in a
 * way that every tool can check.
 */
#include "zel_storage.h"

#include <stdio.h>

/* What the main thread waits for.  storage and error are written by the
 * callbacks and read by the main thread, each only through
 * g_atomic_pointer_set() and g_atomic_pointer_get(). */
typedef struct {
  GMainLoop  *loop;
  ZELStorage *storage;  /* from the setup callback */
  GError     *error;    /* from the setup or release callback */
} App;

/* Runs in the main loop: the request has completed. */
static gboolean
request_done (gpointer user_data)
{
  App *app = user_data;
  g_main_loop_quit (app->loop);
  return G_SOURCE_REMOVE;
}

/* The callbacks run on the storage manager's thread: note the result and
 * wake the main loop. */
static void
on_setup (ZELStorage *storage, gpointer user_data, GError *error)
{
  App *app = user_data;
  g_atomic_pointer_set (&app->storage, storage);
  g_atomic_pointer_set (&app->error, error);  /* ours to free */
  g_idle_add (request_done, app);
}

static void
on_release (gpointer user_data, GError *error)
{
  App *app = user_data;
  g_atomic_pointer_set (&app->error, error);
  g_idle_add (request_done, app);
}

static void
on_event (const gchar *storage_id, gpointer user_data, GError *error)
{
  (void) user_data;
  (void) error;  /* always NULL */
  /* Inside the callback the status words are those of this event. */
  printf ("status event of %s: word 0 is %d\n", storage_id,
          zel_storage_get_status (storage_id, ZEL_STORAGE_STATUS_EVENT_0, NULL));
}

static int
fail (GError *error)
{
  fprintf (stderr, "first_app: %s\n", error->message);
  g_error_free (error);
  return 1;
}

int
main (void)
{
  GError *error = NULL;

  /* 1. Which storages are there?  The listing also reads this
   *    application's name from its package.conf. */
  GList *ids = zel_storage_list (&error);
  if (error != NULL)
    {
      g_list_free_full (ids, g_free);
      return fail (error);
    }
  if (ids == NULL)
    {
      fprintf (stderr, "first_app: the storage manager knows no storage\n");
      return 1;
    }
  gchar *storage_id = g_strdup (ids->data);
  g_list_free_full (ids, g_free);

  /* 2. Subscribe: the storage enters the library's registry. */
  guint subscription = zel_storage_subscribe (storage_id, on_event, NULL, &error);
  if (subscription == 0)
    return fail (error);
  printf ("subscribed to %s\n", storage_id);

  /* 3. Ask for a setup and wait for its callback. */
  App app = { g_main_loop_new (NULL, FALSE), NULL, NULL };
  if (!zel_storage_setup_async (storage_id, on_setup, &app, &error))
    return fail (error);
  g_main_loop_run (app.loop);
  ZELStorage *storage = g_atomic_pointer_get (&app.storage);
  if ((error = g_atomic_pointer_get (&app.error)) != NULL)
    return fail (error);

  /* 4. Use the storage: its path is a directory of this application's. */
  gchar *path = zel_storage_get_path (storage, NULL);
  gchar *file = g_build_filename (path, "hello.txt", NULL);
  if (!g_file_set_contents (file, "Hello from first_app\n", -1, &error))
    return fail (error);
  printf ("wrote %s\n", file);
  g_free (file);
  g_free (path);

  /* 5. Release it and wait for the release callback. */
  if (!zel_storage_release_async (storage, on_release, &app, &error))
    return fail (error);
  g_main_loop_run (app.loop);
  if ((error = g_atomic_pointer_get (&app.error)) != NULL)
    return fail (error);
  printf ("released %s\n", storage_id);

  /* 6. End the subscription; the handle is invalid from here on.  The
   *    release callback may still be returning on the storage manager's
   *    thread, and while it runs the library refuses with
   *    ZEL_STORAGE_ERROR_BUSY: try again in a moment.  Only a thread
   *    outside the storage's callbacks may wait like this: this is the
   *    main thread, and the callbacks above never unsubscribe.  Retried
   *    from inside one of the storage's own callbacks, the refusal would
   *    last as long as that callback, which would never return. */
  while (!zel_storage_unsubscribe (subscription, &error))
    {
      if (!g_error_matches (error, ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_BUSY))
        return fail (error);
      g_clear_error (&error);
      g_usleep (1000);
    }

  g_main_loop_unref (app.loop);
  g_free (storage_id);
  return 0;
}

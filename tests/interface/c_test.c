/* The interface as C sees it: every exported function called from a plain
 * C99 translation unit (and from the same source compiled as C++17),
 * against the simulator with its default delivery on a thread of its own
 * (whose control header is compiled the same ways).
 * It checks the header's types and prototypes as a C compiler with
 * -Wstrict-prototypes reads them, and the road of an application through
 * the library's C ABI. */
/* pthread_cond_timedwait and clock_gettime, under strict C99. */
#define _POSIX_C_SOURCE 200809L

#include "zel_storage.h"
#include "zel_storage_sim.h"

#include <glib.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char *phase = "";

static void
start_phase (const char *name)
{
  fprintf (stderr, "=== %s\n", name);
  phase = name;
}

static void
check_no_error (GError *error, int line)
{
  if (error != NULL)
    {
      fprintf (stderr, "%s:%d: %s: %s (%s %d)\n", __FILE__, line, phase, error->message,
               g_quark_to_string (error->domain), error->code);
      abort ();
    }
}

static void
check_condition (int ok, const char *what, int line)
{
  if (!ok)
    {
      fprintf (stderr, "%s:%d: %s: %s\n", __FILE__, line, phase, what);
      abort ();
    }
}

#define CHECK_NO_ERROR(error) check_no_error ((error), __LINE__)
#define CHECK(cond) check_condition ((cond) ? 1 : 0, #cond, __LINE__)

/* Takes @error, which must be the library's @code. */
static void
check_zel_error (GError **error, int code, int line)
{
  check_condition (*error != NULL, "an error is set", line);
  check_condition ((*error)->domain == ZEL_STORAGE_ERROR, "the error is in ZEL_STORAGE_ERROR", line);
  check_condition ((*error)->code == code, "the error has the expected code", line);
  g_clear_error (error);
}
#define CHECK_ZEL_ERROR(error, code) check_zel_error (&(error), (code), __LINE__)

/* A completion handed from the storage manager's thread to the test's.
 * POSIX primitives rather than GLib's, so that ThreadSanitizer sees the
 * hand-over. */
typedef struct {
  pthread_mutex_t mutex;
  pthread_cond_t  cond;
  gboolean        done;
  ZELStorage     *storage;
  GError         *error;
} Completion;

static void
completion_init (Completion *c)
{
  memset (c, 0, sizeof *c);
  pthread_mutex_init (&c->mutex, NULL);
  pthread_cond_init (&c->cond, NULL);
}

static void
completion_clear (Completion *c)
{
  g_clear_error (&c->error);
  pthread_mutex_destroy (&c->mutex);
  pthread_cond_destroy (&c->cond);
}

static void
completion_finish (Completion *c, ZELStorage *storage, GError *error)
{
  pthread_mutex_lock (&c->mutex);
  c->storage = storage;
  c->error = error;
  c->done = TRUE;
  pthread_cond_signal (&c->cond);
  pthread_mutex_unlock (&c->mutex);
}

/* Waits for the completion, at most ten seconds; returns whether it came. */
static gboolean
completion_wait (Completion *c)
{
  struct timespec deadline;
  gboolean done;
  clock_gettime (CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  pthread_mutex_lock (&c->mutex);
  while (!c->done && pthread_cond_timedwait (&c->cond, &c->mutex, &deadline) == 0)
    ;
  done = c->done;
  pthread_mutex_unlock (&c->mutex);
  return done;
}

static void
on_event (const gchar *storage_id, gpointer user_data, GError *error)
{
  (void) storage_id;
  (void) user_data;
  (void) error;
}

static void
on_setup (ZELStorage *storage, gpointer user_data, GError *error)
{
  completion_finish ((Completion *) user_data, storage, error);
}

static void
on_release (gpointer user_data, GError *error)
{
  completion_finish ((Completion *) user_data, NULL, error);
}

static void
test_refused_arguments (void)
{
  GError *error = NULL;
  start_phase ("refused arguments");

  CHECK (zel_storage_subscribe (NULL, on_event, NULL, &error) == 0);
  CHECK_ZEL_ERROR (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT);
  CHECK (zel_storage_subscribe ("internal", NULL, NULL, &error) == 0);
  CHECK_ZEL_ERROR (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT);
  CHECK (!zel_storage_unsubscribe (0, &error));
  CHECK_ZEL_ERROR (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT);
  CHECK (!zel_storage_get_status (NULL, ZEL_STORAGE_STATUS_EVENT_0, &error));
  CHECK_ZEL_ERROR (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT);
  CHECK (!zel_storage_setup_async (NULL, on_setup, NULL, &error));
  CHECK_ZEL_ERROR (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT);
  CHECK (!zel_storage_release_async (NULL, on_release, NULL, &error));
  CHECK_ZEL_ERROR (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT);
  CHECK (zel_storage_get_path (NULL, &error) == NULL);
  CHECK_ZEL_ERROR (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT);
  CHECK (zel_storage_get_storage_id (NULL, &error) == NULL);
  CHECK_ZEL_ERROR (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT);
  CHECK (zel_storage_get_type (NULL, &error) == ZEL_STORAGE_TYPE_UNDEFINED);
  CHECK_ZEL_ERROR (error, ZEL_STORAGE_ERROR_INVALID_ARGUMENT);
  /* A NULL error location is allowed everywhere. */
  CHECK (zel_storage_get_type (NULL, NULL) == ZEL_STORAGE_TYPE_UNDEFINED);
}

static void
test_road (void)
{
  GError *error = NULL;
  GList *ids;
  gchar *storage_id;
  gchar *text;
  guint subscription;
  int word;
  Completion setup, release;

  start_phase ("list");
  ids = zel_storage_list (&error);
  CHECK_NO_ERROR (error);
  CHECK (ids != NULL);
  storage_id = g_strdup ((const gchar *) ids->data);
  g_list_free_full (ids, g_free);

  start_phase ("subscribe");
  subscription = zel_storage_subscribe (storage_id, on_event, NULL, &error);
  CHECK_NO_ERROR (error);
  CHECK (subscription != 0);
  for (word = ZEL_STORAGE_STATUS_EVENT_0; word <= ZEL_STORAGE_STATUS_EVENT_3; word++)
    {
      zel_storage_get_status (storage_id, (ZELStorageStatusEventId) word, &error);
      CHECK_NO_ERROR (error);
    }

  start_phase ("setup");
  completion_init (&setup);
  CHECK (zel_storage_setup_async (storage_id, on_setup, &setup, &error));
  CHECK_NO_ERROR (error);
  CHECK (completion_wait (&setup));
  CHECK_NO_ERROR (setup.error);
  CHECK (setup.storage != NULL);
  text = zel_storage_get_storage_id (setup.storage, &error);
  CHECK_NO_ERROR (error);
  CHECK (g_strcmp0 (text, storage_id) == 0);
  g_free (text);
  text = zel_storage_get_path (setup.storage, &error);
  CHECK_NO_ERROR (error);
  CHECK (text != NULL && g_path_is_absolute (text));
  g_free (text);
  CHECK (zel_storage_get_type (setup.storage, &error) != ZEL_STORAGE_TYPE_UNDEFINED);
  CHECK_NO_ERROR (error);

  start_phase ("release");
  completion_init (&release);
  CHECK (zel_storage_release_async (setup.storage, on_release, &release, &error));
  CHECK_NO_ERROR (error);
  CHECK (completion_wait (&release));
  CHECK_NO_ERROR (release.error);
  /* The release callback may still be returning on the delivery thread,
   * and while it runs the storage cannot be unsubscribed. */
  zel_sim_flush ();

  start_phase ("unsubscribe");
  CHECK (zel_storage_unsubscribe (subscription, &error));
  CHECK_NO_ERROR (error);

  completion_clear (&release);
  completion_clear (&setup);
  g_free (storage_id);
}

int
main (void)
{
  start_phase ("error domain");
  CHECK (ZEL_STORAGE_ERROR == g_quark_from_string ("ZELStorageError"));

  test_refused_arguments ();
  test_road ();
  fprintf (stderr, "PASS\n");
  return 0;
}

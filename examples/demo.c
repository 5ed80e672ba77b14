/* zel-storage-demo: the whole road of an application through libzelstorage,
 * run against the host simulator of the platform's storage manager.
 *
 * Callbacks arrive on the storage manager's delivery thread.  They only
 * post what happened to a queue; the main thread prints it and waits for
 * the completions it needs, so the output reads in the order things happen.
 */
#include "zel_storage.h"
#include "zel_storage_sim.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <stdlib.h>

/* Walks through listing, subscribing, status changes, setup, release, a second setup and
   unsubscribing, printing each step. The callbacks turn what they receive into Note records and
   push them onto one shared queue. The main thread takes them off in order: wait_for() blocks
   until the completion it needs, while print_events() drains what is there. set_up() and release()
   wrap a request and its completion into one blocking call, so main() reads as a plain sequence. A
   failed request or completion ends the program through fail(). */
typedef enum { NOTE_EVENT, NOTE_SETUP, NOTE_RELEASE } NoteKind;

typedef struct {
  NoteKind    kind;
  gchar      *text;     /* NOTE_EVENT: the line to print */
  ZELStorage *storage;  /* NOTE_SETUP */
  GError     *error;    /* NOTE_SETUP, NOTE_RELEASE */
} Note;

/* Has to exist before the first subscription, since a callback may post from then on. */
static GAsyncQueue *notes;

static void
post (NoteKind kind, gchar *text, ZELStorage *storage, GError *error)
{
  /* The note takes over text and error, which the caller must not free afterwards. The storage
     handle is only borrowed. */
  Note *note = g_new0 (Note, 1);
  note->kind = kind;
  note->text = text;
  note->storage = storage;
  note->error = error;
  g_async_queue_push (notes, note);
}

static void
note_free (Note *note)
{
  /* The storage handle is left alone because it belongs to the library. Fields that a kind does
     not use are NULL, which both calls accept. */
  g_free (note->text);
  g_clear_error (&note->error);
  g_free (note);
}

static gchar *
status_words (const gchar *storage_id)
{
  /* Errors are not asked for, so a storage that is not subscribed reads as "0 0 0 0". The caller
     frees the string. */
  guint words[4];
  for (int i = 0; i < 4; i++)
    words[i] = (guint) zel_storage_get_status (storage_id, (ZELStorageStatusEventId) i, NULL);
  return g_strdup_printf ("%u %u %u %u", words[0], words[1], words[2], words[3]);
}

static void
on_event (const gchar *storage_id, gpointer user_data, GError *error)
{
  (void) user_data;
  (void) error;
  /* The words are already those of this event. */
  gchar *words = status_words (storage_id);
  /* The line is formatted here because storage_id is valid only during the callback, and the words
     could belong to a later event by the time the main thread prints. */
  post (NOTE_EVENT, g_strdup_printf ("  event   %-10s status %s", storage_id, words), NULL, NULL);
  g_free (words);
}

static void
on_setup (ZELStorage *storage, gpointer user_data, GError *error)
{
  (void) user_data;
  /* The error belongs to the callback, so it can go into the note without a copy. */
  post (NOTE_SETUP, NULL, storage, error);
}

static void
on_release (gpointer user_data, GError *error)
{
  (void) user_data;
  post (NOTE_RELEASE, NULL, NULL, error);
}

/* Prints events until a completion of @kind arrives; returns it. */
static Note *
wait_for (NoteKind kind)
{
  for (;;)
    {
      /* The ten seconds apply to each note, not to the whole wait: every event that arrives starts
         them again. */
      Note *note = g_async_queue_timeout_pop (notes, 10 * G_TIME_SPAN_SECOND);
      if (note == NULL)
        {
          fprintf (stderr, "zel-storage-demo: no completion from the storage manager\n");
          exit (1);
        }
      /* The caller now owns the note and has to free it. */
      if (note->kind == kind)
        return note;
      if (note->kind == NOTE_EVENT)
        printf ("%s\n", note->text);
      note_free (note);
    }
}

/* Prints the events that have arrived so far. */
static void
print_events (void)
{
  /* The pop below does not wait, so without this flush the loop could find the queue empty before
     pending events were posted. */
  zel_sim_flush ();
  Note *note;
  while ((note = g_async_queue_try_pop (notes)) != NULL)
    {
      if (note->kind == NOTE_EVENT)
        printf ("%s\n", note->text);
      note_free (note);
    }
}

static G_NORETURN void
fail (const char *what, GError *error)
{
  fprintf (stderr, "zel-storage-demo: %s: %s (%s %d)\n", what, error ? error->message : "failed",
           error ? g_quark_to_string (error->domain) : "", error ? error->code : 0);
  exit (1);
}

static ZELStorage *
set_up (const gchar *storage_id)
{
  GError *error = NULL;
  if (!zel_storage_setup_async (storage_id, on_setup, NULL, &error))
    fail ("setup request", error);
  /* A request can fail twice: refused at once, as tested above, or accepted and then completed
     with an error, which arrives in the note. */
  Note *done = wait_for (NOTE_SETUP);
  if (done->error != NULL)
    fail ("setup", done->error);
  /* Copied out before the note is freed; the handle itself stays valid until the storage is
     unsubscribed. */
  ZELStorage *storage = done->storage;
  note_free (done);
  return storage;
}

static void
release (ZELStorage *storage)
{
  GError *error = NULL;
  if (!zel_storage_release_async (storage, on_release, NULL, &error))
    fail ("release request", error);
  Note *done = wait_for (NOTE_RELEASE);
  if (done->error != NULL)
    fail ("release", done->error);
  note_free (done);
  /* The storage is free again once the release callback has returned, not
   * when it posted: let the simulator's delivery finish before going on. */
  zel_sim_flush ();
  printf ("  released\n");
}

static const char *
type_name (ZELStorageType type)
{
  switch (type)
    {
    case ZEL_STORAGE_TYPE_0: return "type 0";
    case ZEL_STORAGE_TYPE_1: return "type 1";
    default: return "undefined type";
    }
}

int
main (void)
{
  GError *error = NULL;
  notes = g_async_queue_new ();

  printf ("1. Storages known to the storage manager\n");
  GList *ids = zel_storage_list (&error);
  /* Tested before the list, because the library may return a list and an error together. NULL
     without an error means that there are no storages. */
  if (error != NULL)
    fail ("listing", error);
  if (ids == NULL)
    {
      printf ("  (none)\n");
      return 0;
    }
  for (GList *l = ids; l != NULL; l = l->next)
    printf ("  %s\n", (const char *) l->data);

  printf ("\n2. Subscribing to their status events\n");
  guint n = g_list_length (ids);
  /* Filled in list order, so that step 7 can walk the list again and find the id of each storage
     at the same index. */
  guint *subscriptions = g_new0 (guint, n);
  guint i = 0;
  for (GList *l = ids; l != NULL; l = l->next, i++)
    {
      const gchar *id = l->data;
      subscriptions[i] = zel_storage_subscribe (id, on_event, NULL, &error);
      if (subscriptions[i] == 0)
        fail ("subscription", error);
      gchar *words = status_words (id);
      printf ("  %-10s subscription %u, status %s\n", id, subscriptions[i], words);
      g_free (words);
    }

  /* Both names point into the list's own strings, so ids must not be freed before their last use.
     With a single storage they are the same. */
  const gchar *first = ids->data;
  const gchar *last = g_list_last (ids)->data;
  printf ("\n3. The storage manager reports changes of %s\n", last);
  /* By the rules for the status words in zel_storage.h, busy gives "1 0 0 0": the first flag sets
     word 0, and the second keeps word 2 clear. ready gives "1 0 1 1": word 2 is set as nothing
     blocks it, and word 3 carries the third flag. */
  ZelSimFlags busy = { 1, 1, 0, 0, 0 };   /* present, but blocked */
  ZelSimFlags ready = { 1, 0, 1, 0, 0 };  /* present, usable, third flag set */
  zel_sim_change (last, &busy);
  zel_sim_change (last, &ready);
  print_events ();

  printf ("\n4. Setting %s up for this application\n", first);
  ZELStorage *storage = set_up (first);
  gchar *path = zel_storage_get_path (storage, NULL);
  gchar *storage_id = zel_storage_get_storage_id (storage, NULL);
  printf ("  set up: %s, %s\n  path %s\n", storage_id, type_name (zel_storage_get_type (storage, NULL)), path);

  gchar *file = g_build_filename (path, "hello.txt", NULL);
  const gchar *greeting = "Hello from zel-storage-demo";
  gchar *read_back = NULL;
  /* The read runs only if the write succeeded, so error is set at most once. */
  if (!g_file_set_contents (file, greeting, -1, &error) || !g_file_get_contents (file, &read_back, NULL, &error))
    fail ("writing into the storage", error);
  printf ("  wrote hello.txt and read back \"%s\"\n", read_back);
  g_free (read_back);

  printf ("\n5. Releasing %s\n", first);
  release (storage);

  printf ("\n6. Setting %s up again\n", first);
  /* Works only because release() waited for the completion; until then the library refuses with
     "Storage already setup for use." */
  storage = set_up (first);
  g_free (path);
  /* Asked for again because the path is that of the latest setup. file still holds the name built
     from the first path, so the test below shows whether the old file outlived the release. */
  path = zel_storage_get_path (storage, NULL);
  printf ("  set up again, path %s, hello.txt %s\n", path,
          g_file_test (file, G_FILE_TEST_EXISTS) ? "still there" : "gone");
  g_unlink (file);
  printf ("  releasing again\n");
  release (storage);

  printf ("\n7. Unsubscribing\n");
  i = 0;
  for (GList *l = ids; l != NULL; l = l->next, i++)
    {
      /* An unsubscription is refused while a callback of the storage runs; the flush at the end of
         release() has let the earlier deliveries finish. */
      if (!zel_storage_unsubscribe (subscriptions[i], &error))
        fail ("unsubscription", error);
      printf ("  %s\n", (const char *) l->data);
    }
  /* Prints events still queued, as nothing reads the queue after this. */
  print_events ();
  printf ("\nDone: every request completed.\n");

  g_free (file);
  g_free (path);
  g_free (storage_id);
  g_free (subscriptions);
  g_list_free_full (ids, g_free);
  /* Every subscription has ended, so no callback can push to the queue any more. */
  g_async_queue_unref (notes);
  return 0;
}

/* The recording writer: a bounded queue of lines and the thread that
 * writes them.  The storage manager delivers events on its own threads;
 * a recorder that blocked them on a slow pipe would change what it
 * records, so a full queue drops the line and counts it instead. */
#include "zel_storage_recording.h"

#include <pthread.h>

struct _RecordingWriter {
  FILE    *out;
  guint    capacity;
  /* POSIX rather than GLib's, whose futex-based locks ThreadSanitizer
   * cannot see. */
  pthread_mutex_t lock;
  pthread_cond_t  cond;
  GQueue   lines;     /* gchar *, oldest first */
  gboolean closing;
  gboolean failed;
  guint64  dropped;
  GThread *thread;
};

static gboolean
write_line (RecordingWriter *writer, const char *line)
{
  return fputs (line, writer->out) >= 0 && fputc ('\n', writer->out) != EOF
         && fflush (writer->out) == 0;
}

static gpointer
writer_thread (gpointer data)
{
  RecordingWriter *writer = data;
  pthread_mutex_lock (&writer->lock);
  for (;;)
    {
      while (g_queue_is_empty (&writer->lines) && !writer->closing)
        pthread_cond_wait (&writer->cond, &writer->lock);
      gchar *line = g_queue_pop_head (&writer->lines);
      if (line == NULL)
        break;
      gboolean failed = writer->failed;
      pthread_mutex_unlock (&writer->lock);
      /* Written outside the lock, so that a push never waits for it. */
      gboolean ok = failed || write_line (writer, line);
      g_free (line);
      pthread_mutex_lock (&writer->lock);
      if (failed)
        writer->dropped++;
      else if (!ok)
        writer->failed = TRUE;
    }
  pthread_mutex_unlock (&writer->lock);
  return NULL;
}

RecordingWriter *
recording_writer_new (FILE *out, guint capacity)
{
  RecordingWriter *writer = g_new0 (RecordingWriter, 1);
  writer->out = out;
  writer->capacity = capacity;
  pthread_mutex_init (&writer->lock, NULL);
  pthread_cond_init (&writer->cond, NULL);
  g_queue_init (&writer->lines);
  writer->thread = g_thread_new ("recording-writer", writer_thread, writer);
  return writer;
}

gboolean
recording_writer_push (RecordingWriter *writer, gchar *line)
{
  pthread_mutex_lock (&writer->lock);
  gboolean taken = !writer->failed && g_queue_get_length (&writer->lines) < writer->capacity;
  if (taken)
    {
      g_queue_push_tail (&writer->lines, line);
      pthread_cond_signal (&writer->cond);
    }
  else
    writer->dropped++;
  pthread_mutex_unlock (&writer->lock);
  if (!taken)
    g_free (line);
  return taken;
}

guint64
recording_writer_dropped (RecordingWriter *writer)
{
  pthread_mutex_lock (&writer->lock);
  guint64 dropped = writer->dropped;
  pthread_mutex_unlock (&writer->lock);
  return dropped;
}

gboolean
recording_writer_failed (RecordingWriter *writer)
{
  pthread_mutex_lock (&writer->lock);
  gboolean failed = writer->failed;
  pthread_mutex_unlock (&writer->lock);
  return failed;
}

gboolean
recording_writer_finish (RecordingWriter *writer, const char *last_line)
{
  pthread_mutex_lock (&writer->lock);
  writer->closing = TRUE;
  pthread_cond_signal (&writer->cond);
  pthread_mutex_unlock (&writer->lock);
  g_thread_join (writer->thread);

  gboolean ok = !writer->failed;
  if (ok && last_line != NULL)
    ok = write_line (writer, last_line);
  g_queue_clear_full (&writer->lines, g_free);
  pthread_mutex_destroy (&writer->lock);
  pthread_cond_destroy (&writer->cond);
  g_free (writer);
  return ok;
}

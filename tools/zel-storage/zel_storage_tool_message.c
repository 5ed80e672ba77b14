/* The hand-over from the storage manager's thread to the main loop.
 *
 * Callbacks arrive on the storage manager's thread; each one only copies
 * what it was given into a message and queues it on GLib's default main
 * context, where the main thread acts on it.  Interruptions come through
 * the same main loop, so that one never falls in the middle of a library
 * call.
 */
#include "zel_storage_commands.h"

/* GLib hands a message over under locks that ThreadSanitizer does not see;
 * this atomic pair shows it the hand-over that they make. */
static Message *
receive (gpointer data)
{
  Message *message = data;
  (void) g_atomic_int_get (&message->posted);
  return message;
}

static void
message_free (gpointer data)
{
  Message *message = receive (data);
  g_free (message->storage_id);
  if (message->error != NULL)
    g_error_free (message->error);
  g_atomic_rc_box_release (message->tool);
  g_free (message);
}

static gboolean
dispatch_message (gpointer data)
{
  Message *message = receive (data);
  if (!message->tool->finished)
    message->deliver (message->tool, message);
  return G_SOURCE_REMOVE;
}

Message *
message_new (Tool *tool, MessageFunc deliver)
{
  Message *message = g_new0 (Message, 1);
  message->tool = g_atomic_rc_box_acquire (tool);
  message->deliver = deliver;
  return message;
}

void
message_post (Message *message)
{
  g_atomic_int_set (&message->posted, 1);
  g_idle_add_full (G_PRIORITY_DEFAULT, dispatch_message, message, message_free);
}

static gboolean
on_patience_over (gpointer user_data)
{
  Tool *tool = user_data;
  tool->patience_over = TRUE;
  g_main_loop_quit (tool->loop);
  return G_SOURCE_REMOVE;
}

WaitOutcome
wait_for (Tool *tool, Completion *completion)
{
  /* After an interruption the storage manager has INTERRUPTED_PATIENCE_MS
   * to complete, so that one interruption ends the tool also when no
   * completion ever comes (a storage manager that holds it back). */
  guint patience = 0;
  WaitOutcome outcome = WAIT_DONE;
  tool->patience_over = FALSE;
  while (!completion->done)
    {
      if (tool->interruptions >= 2)
        outcome = WAIT_INTERRUPTED;
      else if (tool->patience_over)
        outcome = WAIT_TIMED_OUT;
      if (outcome != WAIT_DONE)
        break;
      if (tool->interruptions == 1 && patience == 0)
        patience = g_timeout_add (INTERRUPTED_PATIENCE_MS, on_patience_over, tool);
      g_main_loop_run (tool->loop);
    }
  if (patience != 0 && !tool->patience_over)
    g_source_remove (patience);
  return outcome;
}

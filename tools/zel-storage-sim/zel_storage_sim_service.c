/* The connection to the service and the calls of its control interface. */
#include "zel_storage_sim_commands.h"

#include "zel-sim-dbus-generated.h"
#include "zel_sim_dbus_names.h"
#include "zel_storage_sim.h"

#include <stdarg.h>
#include <string.h>

/* As long as the library waits for the service: a stopped service must
 * not hold the command either. */
#define TIMEOUT_MS ZEL_SIM_DBUS_TIMEOUT_MS

/* Takes over the error and frees it, so a caller must not touch it afterwards. The returned status
   suits callers that return it directly; others ignore it and choose their own, such as the usage
   status for a bad recording. */
int
sim_fail (SimTool *tool, GError *error)
{
  zel_cli_error (&tool->cli, error);
  g_error_free (error);
  return ZEL_CLI_EXIT_FAILED;
}

/* A floating byte array without the terminating NUL: "abc" gives three bytes and "" an empty
   array. Bytes can carry text that is not valid UTF-8, which a D-Bus string cannot. sim_string_of
   is the way back. */
GVariant *
sim_bytes (const char *text)
{
  return g_variant_new_fixed_array (G_VARIANT_TYPE_BYTE, text, strlen (text), 1);
}

/* Packs the values into the argument tuple of a call. The list must end with NULL, and a NULL
   among the values would silently cut off those after it. The tuple takes over floating values, so
   callers build them in place and free nothing. */
GVariant *
sim_args (GVariant *first, ...)
{
  GPtrArray *values = g_ptr_array_new ();
  va_list ap;
  va_start (ap, first);
  for (GVariant *value = first; value != NULL; value = va_arg (ap, GVariant *))
    g_ptr_array_add (values, value);
  va_end (ap);
  GVariant *tuple = g_variant_new_tuple ((GVariant **) values->pdata, values->len);
  g_ptr_array_free (values, TRUE);
  return tuple;
}

/* The flags by position, one uint32 each, so their order is part of the meaning; sim_flag_changes
   sends them by name instead. */
GVariant *
sim_flags_value (const guint32 *flags)
{
  GVariant *values[SIM_N_FLAGS];
  for (gsize i = 0; i < SIM_N_FLAGS; i++)
    values[i] = g_variant_new_uint32 (flags[i]);
  return g_variant_new_tuple (values, SIM_N_FLAGS);
}

/* The dictionary type comes from the interface description, index 1 being the second argument of
   SetFlags. Since the builder knows the type from the start, even n = 0 ends in a properly typed
   empty dictionary. */
GVariant *
sim_flag_changes (const char *const *names, const guint32 *values, gsize n)
{
  GVariantBuilder changes;
  g_variant_builder_init (&changes, sim_in_type ("SetFlags", 1));
  for (gsize i = 0; i < n; i++)
    g_variant_builder_add_value (&changes,
                                 g_variant_new_dict_entry (g_variant_new_string (names[i]),
                                                           g_variant_new_uint32 (values[i])));
  return g_variant_builder_end (&changes);
}

/* The child must exist and be a uint32, as nothing is checked here. Fetching a child gives a new
   reference, hence the unref. */
guint32
sim_uint_at (GVariant *value, gsize index)
{
  GVariant *child = g_variant_get_child_value (value, index);
  guint32 n = g_variant_get_uint32 (child);
  g_variant_unref (child);
  return n;
}

/* The text is borrowed from the container: the caller must not free it, and must copy it if it is
   needed after the container is released. */
const gchar *
sim_text_at (GVariant *value, gsize index)
{
  GVariant *child = g_variant_get_child_value (value, index);
  /* A child's data lives as long as its container. */
  const gchar *text = g_variant_get_string (child, NULL);
  g_variant_unref (child);
  return text;
}

/* A name that the control interface lacks is a mistake in the program, not a failure of the
   service, so it is asserted and not reported. */
static const GDBusMethodInfo *
method_info (const char *method)
{
  const GDBusMethodInfo *info
    = g_dbus_interface_info_lookup_method (zel_sim_bus_control_interface_info (), method);
  g_assert (info != NULL);
  return info;
}

/* The index counts from 0 among the in arguments and is not checked against their number. The type
   points into the interface description, so callers do not free it. */
const GVariantType *
sim_in_type (const char *method, gsize index)
{
  return G_VARIANT_TYPE (method_info (method)->in_args[index]->signature);
}

const GVariantType *
sim_out_type (const char *method, gsize index)
{
  return G_VARIANT_TYPE (method_info (method)->out_args[index]->signature);
}

/* The type of @method's reply: a tuple of its out arguments. */
static GVariantType *
reply_type (const char *method)
{
  const GDBusMethodInfo *info = method_info (method);
  GString *type = g_string_new ("(");
  /* Signatures are joined in order: out arguments "u" and "as" give "(uas)", and a method without
     any gives "()". The list itself may be NULL, hence the first test. */
  for (GDBusArgInfo **arg = info->out_args; arg != NULL && *arg != NULL; arg++)
    g_string_append (type, (*arg)->signature);
  g_string_append_c (type, ')');
  GVariantType *result = g_variant_type_new (type->str);
  g_string_free (type, TRUE);
  return result;
}

gchar *
sim_string_of (GVariant *bytes)
{
  gsize n = 0;
  const gchar *data = g_variant_get_fixed_array (bytes, &n, 1);
  /* An empty array may come back as NULL, which g_strndup would pass on as NULL; the "" makes it
     an empty string that the caller can use and free like any other. Text after an embedded NUL is
     lost. */
  return g_strndup (data != NULL ? data : "", n);
}

/* Returns the unescaped id, owned by the caller, or NULL once the usage error has been printed. */
gchar *
sim_parse_id (SimTool *tool, const char *arg)
{
  GError *error = NULL;
  gchar *id = zel_cli_unescape (arg, &error);
  if (id == NULL)
    {
      zel_cli_usage_error (&tool->cli, "%s", error->message);
      g_error_free (error);
    }
  return id;
}

/* The service's address: --address, ZEL_STORAGE_SIM_SERVICE's, or the
 * session bus's. */
static gchar *
service_address (SimTool *tool, GError **error)
{
  if (tool->address != NULL)
    return g_strdup (tool->address);
  const gchar *setting = g_getenv ("ZEL_STORAGE_SIM_SERVICE");
  /* An empty setting, "none" and "session" are not addresses; here they lead to the session bus,
     just as an unset variable does. */
  if (setting != NULL && *setting != '\0' && !g_str_equal (setting, "none")
      && !g_str_equal (setting, "session"))
    return g_strdup (setting);
  GError *local = NULL;
  gchar *address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SESSION, NULL, &local);
  if (address == NULL)
    {
      g_set_error (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_NO_SERVICE,
                   "No session bus (%s): serve with --address unix:path=FILE and give the "
                   "same --address here",
                   local->message);
      g_error_free (local);
    }
  return address;
}

/* Lives on the stack of connect_to and is filled in by connected, so connect_to must not return
   before done is set. */
typedef struct {
  GDBusConnection *connection;
  GError          *error;
  gboolean         done;
} Connecting;

static void
connected (GObject *source, GAsyncResult *result, gpointer user_data)
{
  (void) source;
  Connecting *connecting = user_data;
  connecting->connection = g_dbus_connection_new_for_address_finish (result, &connecting->error);
  connecting->done = TRUE;
}

/* Only asks for the attempt to be cancelled; connected still runs, with a cancelled error, and
   that is what ends the wait. */
static gboolean
time_up (gpointer cancellable)
{
  g_cancellable_cancel (cancellable);
  return G_SOURCE_REMOVE;
}

/* Connects within TIMEOUT_MS, as a bus client or as the service's peer. */
static GDBusConnection *
connect_to (const char *address, gboolean bus, GError **error)
{
  GMainContext *context = g_main_context_new ();
  /* The asynchronous connect reports to the context that is the thread's default when it starts.
     Pushing a private one first means that the loop below runs this attempt and its timeout, and
     no sources of the main context. */
  g_main_context_push_thread_default (context);
  GCancellable *cancellable = g_cancellable_new ();
  GSource *timeout = g_timeout_source_new (TIMEOUT_MS);
  g_source_set_callback (timeout, time_up, cancellable, NULL);
  g_source_attach (timeout, context);
  Connecting connecting = { 0 };
  GDBusConnectionFlags flags = G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT;
  if (bus)
    flags |= G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION;
  g_dbus_connection_new_for_address (address, flags, NULL, cancellable, connected, &connecting);
  while (!connecting.done)
    g_main_context_iteration (context, TRUE);
  /* The source holds a plain pointer to the cancellable, so it is destroyed before that reference
     is dropped. */
  g_source_destroy (timeout);
  g_source_unref (timeout);
  g_object_unref (cancellable);
  g_main_context_pop_thread_default (context);
  g_main_context_unref (context);
  /* Nothing but the timeout cancels this attempt, so a cancelled error means that the time ran
     out. */
  if (g_error_matches (connecting.error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    {
      g_set_error (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_NO_SERVICE, "No answer at %s within %d ms",
                   address, TIMEOUT_MS);
      g_error_free (connecting.error);
    }
  else if (connecting.error != NULL)
    g_propagate_error (error, connecting.error);
  return connecting.connection;
}

/* Connects at the first call and keeps the connection in the tool for later ones. The address
   alone does not tell a bus from a peer, so the bus is tried first. Only a refusal from the other
   end leads to the second attempt; a timeout or a missing socket is reported at once. */
static gboolean
connect_service (SimTool *tool, GError **error)
{
  if (tool->connection != NULL)
    return TRUE;
  gchar *address = service_address (tool, error);
  if (address == NULL)
    return FALSE;
  GError *local = NULL;
  /* Must match the attempt that succeeded, since sim_call takes from it whether to name a
     destination. */
  tool->on_bus = TRUE;
  tool->connection = connect_to (address, TRUE, &local);
  /* A bus would have answered Hello; a service serving peers directly
   * refuses it with a D-Bus error. */
  if (tool->connection == NULL && g_dbus_error_is_remote_error (local))
    {
      g_clear_error (&local);
      tool->on_bus = FALSE;
      tool->connection = connect_to (address, FALSE, &local);
    }
  if (tool->connection == NULL)
    {
      g_set_error (error, ZEL_SIM_ERROR, ZEL_SIM_ERROR_NO_SERVICE,
                   "No storage manager service at %s: %s", address, local->message);
      g_error_free (local);
    }
  if (tool->connection != NULL)
    {
      g_free (tool->address_in_use);
      tool->address_in_use = address;
    }
  else
    g_free (address);
  return tool->connection != NULL;
}

/* A service that is not there, or does not answer, says so in the
 * simulator's domain. */
static void
explain (GError **error)
{
  GError *e = *error;
  gboolean unreachable
    = g_error_matches (e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)
      || g_error_matches (e, G_IO_ERROR, G_IO_ERROR_CLOSED)
      || g_error_matches (e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)
      || g_error_matches (e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)
      || g_error_matches (e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)
      || g_error_matches (e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
  if (!unreachable)
    return;
  *error = g_error_new (ZEL_SIM_ERROR, ZEL_SIM_ERROR_NO_SERVICE, "No storage manager service: %s",
                        e->message);
  g_error_free (e);
}

/* Returns the reply, which the caller unrefs, or NULL after the error has been printed. Floating
   args are used up either way. */
GVariant *
sim_call (SimTool *tool, const char *method, GVariant *args)
{
  /* The service's own errors come back in the simulator's domain once it
   * is registered with GDBus. */
  zel_sim_error_quark ();
  GError *error = NULL;
  if (!connect_service (tool, &error))
    {
      /* The call that would have consumed the floating arguments is not made, so they are sunk and
         released here. */
      if (args != NULL)
        g_variant_unref (g_variant_ref_sink (args));
      sim_fail (tool, error);
      return NULL;
    }
  GVariantType *type = reply_type (method);
  /* A destination name means something on a bus only; a direct peer gets NULL. Passing the reply
     type makes GDBus turn a reply of another shape into an error, so callers can take its children
     by index. */
  GVariant *reply = g_dbus_connection_call_sync (
    tool->connection, tool->on_bus ? ZEL_SIM_DBUS_NAME : NULL, ZEL_SIM_DBUS_PATH,
    ZEL_SIM_DBUS_CONTROL_INTERFACE, method, args, type, G_DBUS_CALL_FLAGS_NONE, TIMEOUT_MS, NULL,
    &error);
  g_variant_type_free (type);
  if (reply == NULL)
    {
      /* Stripped before explain, which copies the message into a new error and would carry the
         remote error's name along. */
      g_dbus_error_strip_remote_error (error);
      explain (&error);
      sim_fail (tool, error);
    }
  return reply;
}

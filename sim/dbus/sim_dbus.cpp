// The service's interface and the values both ends read and write.
#include "sim_dbus.h"

#include "sim_platform.h"

#include <sys/stat.h>

#include <cstring>

namespace zel_sim {
namespace bus {

namespace {

// A message that can travel as a D-Bus string: an id that is not UTF-8
// shows its bad bytes as U+FFFD.
zel::GCharPtr
valid_utf8 (const gchar *text)
{
  // NULL is read as an empty string, so there is a message to send even when the error carries
  // none.
  return zel::GCharPtr (g_utf8_make_valid (text != nullptr ? text : "", -1));
}

}  // namespace

GQuark
error_quark ()
{
  // GDBus uses this table in both directions: an error of a listed code leaves under its name and
  // comes back with that same code at the other end. A code without an entry loses that round
  // trip, so a new one needs a line here.
  static const GDBusErrorEntry entries[] = {
    { ZEL_SIM_ERROR_INJECTED, ZEL_SIM_DBUS_NAME ".Error.Injected" },
    { ZEL_SIM_ERROR_NOT_INITIALISED, ZEL_SIM_DBUS_NAME ".Error.NotInitialised" },
    { ZEL_SIM_ERROR_UNKNOWN_STORAGE, ZEL_SIM_DBUS_NAME ".Error.UnknownStorage" },
    { ZEL_SIM_ERROR_BAD_NAME, ZEL_SIM_DBUS_NAME ".Error.BadName" },
    { ZEL_SIM_ERROR_UNKNOWN_SUBSCRIPTION, ZEL_SIM_DBUS_NAME ".Error.UnknownSubscription" },
    { ZEL_SIM_ERROR_IO, ZEL_SIM_DBUS_NAME ".Error.IO" },
    { ZEL_SIM_ERROR_INVALID_ARGUMENT, ZEL_SIM_DBUS_NAME ".Error.InvalidArgument" },
    { ZEL_SIM_ERROR_NO_SERVICE, ZEL_SIM_DBUS_NAME ".Error.NoService" },
    { ZEL_SIM_ERROR_SERVICE_VANISHED, ZEL_SIM_DBUS_NAME ".Error.ServiceVanished" },
    { ZEL_SIM_ERROR_NO_MEDIUM, ZEL_SIM_DBUS_NAME ".Error.NoMedium" },
  };
  // Zero means not registered yet. GLib sets the quark once, also under concurrent first calls,
  // and later calls just return it.
  static volatile gsize quark = 0;
  g_dbus_error_register_error_domain ("ZelSimError", &quark, entries, G_N_ELEMENTS (entries));
  return static_cast<GQuark> (quark);
}

GVariant *
nullable_bytes (const gchar *text)
{
  // The bytes are copied, without the terminating NUL. "ab" becomes (true, [0x61, 0x62]), ""
  // becomes (true, []) and NULL becomes (false, []), so only the flag tells NULL from empty.
  GVariant *data = g_variant_new_fixed_array (G_VARIANT_TYPE_BYTE, text != nullptr ? text : "",
                                              text != nullptr ? strlen (text) : 0, 1);
  return g_variant_new ("(b@ay)", text != nullptr, data);
}

bool
read_bytes (GVariant *value, std::string *text, const char *what, GError **error)
{
  gsize n = 0;
  const auto *data = static_cast<const gchar *> (
      g_variant_get_fixed_array (value, &n, sizeof (guchar)));
  // GLib's bytestrings (g_variant_new_bytestring(), b"..." in gdbus call)
  // end in a NUL of their own.
  if (n > 0 && data[n - 1] == '\0')
    n--;
  // Measured after the final NUL is taken off, so a terminator does not count towards the limit.
  if (too_long (n, what, error))
    return false;
  // Just one trailing NUL was dropped: the bytes 61 00 read as "a", while 61 00 00 still hold a
  // NUL at index 1 and are refused.
  if (n > 0 && memchr (data, '\0', n) != nullptr)
    {
      g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "The %s holds a NUL byte", what);
      return false;
    }
  // GLib gives a NULL pointer for an empty array. @text is written here alone, so a failure leaves
  // it as it was.
  text->assign (data != nullptr ? data : "", n);
  return true;
}

bool
read_nullable_bytes (GVariant *value, std::optional<std::string> *text, const char *what,
                     GError **error)
{
  gboolean present = FALSE;
  GVariant *raw = nullptr;
  // The @ay hands out a new reference, which data drops on every way out.
  g_variant_get (value, "(b@ay)", &present, &raw);
  zel::GVariantPtr data (raw);
  std::string read;
  if (!read_bytes (data.get (), &read, what, error))
    return false;
  // The bytes were checked first, so too long a value fails with the length error whatever the
  // flag says.
  if (!present)
    {
      if (!read.empty ())
        {
          g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                       "The %s is NULL but has bytes", what);
          return false;
        }
      text->reset ();
      return true;
    }
  *text = std::move (read);
  return true;
}

GVariant *
bytes (const std::string &text)
{
  // The length comes from the string and the bytes are copied, so a temporary @text will do. The
  // result is floating.
  return g_variant_new_fixed_array (G_VARIANT_TYPE_BYTE, text.data (), text.size (), 1);
}

GVariant *
info_value (const StorageInfo &info)
{
  const gchar *id = info.storage_id != nullptr ? info.storage_id : "";
  // A NULL id travels as an empty array and reads back as "". The order of the numbers must stay
  // the same as in read_info().
  return g_variant_new ("(@ayuuuuuu)", bytes (id), info.kind, info.flag_a, info.flag_b, info.flag_c,
                        info.flag_d, info.flag_e);
}

InfoPtr
read_info (GVariant *value)
{
  GVariant *raw = nullptr;
  InfoPtr info (static_cast<StorageInfo *> (g_malloc0 (sizeof (StorageInfo))));
  g_variant_get (value, "(@ayuuuuuu)", &raw, &info->kind, &info->flag_a, &info->flag_b,
                 &info->flag_c, &info->flag_d, &info->flag_e);
  zel::GVariantPtr id (raw);
  gsize n = 0;
  const auto *data = static_cast<const gchar *> (
      g_variant_get_fixed_array (id.get (), &n, sizeof (guchar)));
  // The array carries no terminator, so g_strndup() adds one; an empty array gives "", never NULL.
  info->storage_id = g_strndup (data != nullptr ? data : "", n);
  return info;
}

StorageInfo **
read_info_list (GVariant *bytes, gsize *n)
{
  zel::GVariantPtr list = unpacked (bytes, G_VARIANT_TYPE ("a(ayuuuuuu)"));
  *n = list ? g_variant_n_children (list.get ()) : 0;
  // The extra zeroed slot is the terminator: two infos take three slots and infos[2] stays NULL.
  // Without a list, the array is that one slot.
  StorageInfo **infos = g_new0 (StorageInfo *, *n + 1);
  for (gsize i = 0; i < *n; i++)
    {
      zel::GVariantPtr item (g_variant_get_child_value (list.get (), i));
      // Ownership passes from the InfoPtr to the array, and so to the caller.
      infos[i] = read_info (item.get ()).release ();
    }
  return infos;
}

zel::GCharPtr
tuple_type (GDBusArgInfo *const *args)
{
  // Arguments with the signatures "(bay)" and "u" give "((bay)u)"; a NULL or empty list gives
  // "()".
  GString *type = g_string_new ("(");
  for (gsize i = 0; args != nullptr && args[i] != nullptr; i++)
    g_string_append (type, args[i]->signature);
  g_string_append_c (type, ')');
  return zel::GCharPtr (g_string_free (type, FALSE));
}

GVariant *
error_value (const GError *error)
{
  if (error == nullptr)
    return g_variant_new ("(bsis)", FALSE, "", 0, "");
  zel::GCharPtr message = valid_utf8 (error->message);
  // The domain goes by name because quark numbers differ from process to process.
  return g_variant_new ("(bsis)", TRUE, g_quark_to_string (error->domain), error->code,
                        message.get ());
}

zel::GErrorPtr
read_error (GVariant *value)
{
  gboolean present = FALSE;
  const gchar *domain = nullptr;
  gint code = 0;
  const gchar *message = nullptr;
  // The two strings point into @value and are valid only while it lives; the new error copies the
  // message.
  g_variant_get (value, "(b&si&s)", &present, &domain, &code, &message);
  if (!present)
    return nullptr;
  // A domain the service names but this process has never used still gets
  // a quark of that name.
  GQuark quark = *domain != '\0' ? g_quark_from_string (domain) : ZEL_SIM_ERROR;
  return zel::GErrorPtr (g_error_new_literal (quark, code, message));
}

namespace {

// One connection attempt, owned by its callback until it reports.
struct Attempt {
  std::string address;
  bool message_bus = false;
  bool peer_fallback = false;
  gint timeout_ms = 0;
  ConnectDone done;
  zel::GObjectPtr<GCancellable> cancellable;
  GSource *timeout = nullptr;  // owned while attached
};

void start (std::unique_ptr<Attempt> attempt);

void
connected (GObject *, GAsyncResult *result, gpointer user_data)
{
  std::unique_ptr<Attempt> attempt (static_cast<Attempt *> (user_data));
  // Ending the timer first keeps it from firing once the outcome is known. Destroying a source
  // that has already fired does no harm.
  g_source_destroy (attempt->timeout);
  g_source_unref (attempt->timeout);
  attempt->timeout = nullptr;

  GError *raw = nullptr;
  zel::GObjectPtr<GDBusConnection> connection (
      g_dbus_connection_new_for_address_finish (result, &raw));
  zel::GErrorPtr error (raw);
  if (connection)
    {
      attempt->done (std::move (connection), attempt->message_bus, nullptr);
      return;
    }
  // A bus would have answered Hello; a service serving peers directly
  // refuses it with a D-Bus error.
  if (attempt->message_bus && attempt->peer_fallback && g_dbus_error_is_remote_error (error.get ()))
    {
      // With the flag cleared the condition above cannot hold again, so there is one retry at
      // most. @done is left to that second attempt.
      attempt->message_bus = false;
      start (std::move (attempt));
      return;
    }
  // Only time_up() cancels this cancellable, so a cancellation here means that the time ran out.
  if (g_error_matches (error.get (), G_IO_ERROR, G_IO_ERROR_CANCELLED))
    error.reset (g_error_new (G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "No answer at %s within %d ms",
                              attempt->address.c_str (), attempt->timeout_ms));
  else
    g_dbus_error_strip_remote_error (error.get ());
  attempt->done (nullptr, attempt->message_bus, std::move (error));
}

gboolean
time_up (gpointer user_data)
{
  // Cancelling makes the pending connect finish with an error in connected(), which alone reports
  // the outcome and frees the Attempt.
  g_cancellable_cancel (static_cast<GCancellable *> (user_data));
  return G_SOURCE_REMOVE;
}

void
start (std::unique_ptr<Attempt> attempt)
{
  // A retry needs a fresh cancellable, as one that was cancelled would end it at once.
  attempt->cancellable.reset (g_cancellable_new ());
  attempt->timeout = g_timeout_source_new (static_cast<guint> (attempt->timeout_ms));
  // The source holds a reference of its own to the cancellable and drops it when destroyed, so
  // time_up() never touches the Attempt.
  g_source_set_callback (attempt->timeout, time_up, g_object_ref (attempt->cancellable.get ()),
                         g_object_unref);
  // GIO calls connected() in this same context, so the timer and the callback do not run at the
  // same time.
  g_source_attach (attempt->timeout, g_main_context_get_thread_default ());
  auto flags = static_cast<GDBusConnectionFlags> (
      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
      | (attempt->message_bus ? G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION : 0));
  // From here the pending call owns the Attempt, until connected() takes it back into a
  // unique_ptr.
  Attempt *raw = attempt.release ();
  g_dbus_connection_new_for_address (raw->address.c_str (), flags, nullptr, raw->cancellable.get (),
                                     connected, raw);
}

}  // namespace

void
connect (const std::string &address, bool message_bus, bool peer_fallback, gint timeout_ms,
         ConnectDone done)
{
  auto attempt = std::make_unique<Attempt> ();
  attempt->address = address;
  attempt->message_bus = message_bus;
  attempt->peer_fallback = peer_fallback;
  attempt->timeout_ms = timeout_ms;
  attempt->done = std::move (done);
  start (std::move (attempt));
}

std::optional<std::string>
session_address ()
{
  const gchar *address = g_getenv ("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0')
    return std::string (address);
  const gchar *runtime = g_getenv ("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0')
    return std::nullopt;
  zel::GCharPtr path (g_build_filename (runtime, "bus", nullptr));
  struct stat st;
  // A path that is missing or is not a socket counts as no session bus, rather than as an address
  // that fails later.
  if (stat (path.get (), &st) != 0 || !S_ISSOCK (st.st_mode))
    return std::nullopt;
  // Characters with a meaning in D-Bus addresses, such as a comma, must be escaped, or the path
  // would be split there.
  zel::GCharPtr escaped (g_dbus_address_escape_value (path.get ()));
  return std::string ("unix:path=") + escaped.get ();
}

GVariant *
packed (GVariant *value)
{
  // Sinking takes over a floating value; for any other, the caller's own reference stays
  // untouched.
  zel::GVariantPtr owned (g_variant_ref_sink (value));
  zel::GVariantPtr little (G_BYTE_ORDER == G_LITTLE_ENDIAN ? g_variant_ref (owned.get ())
                                                           : g_variant_byteswap (owned.get ()));
  // The serialised bytes are copied, so both references may go on return. The number 1 is stored
  // as 01 00 00 00 on every host.
  return g_variant_new_fixed_array (G_VARIANT_TYPE_BYTE, g_variant_get_data (little.get ()),
                                    g_variant_get_size (little.get ()), 1);
}

zel::GVariantPtr
unpacked (GVariant *bytes, const GVariantType *type)
{
  if (!g_variant_is_of_type (bytes, G_VARIANT_TYPE_BYTESTRING))
    return nullptr;
  // The GBytes shares the data of @bytes and keeps it alive for as long as the new value needs it.
  std::unique_ptr<GBytes, decltype (&g_bytes_unref)> data (g_variant_get_data_as_bytes (bytes),
                                                           g_bytes_unref);
  // Copied where the bytes are not aligned as the value needs.
  zel::GVariantPtr value (g_variant_ref_sink (g_variant_new_from_bytes (type, data.get (), FALSE)));
  // The swapped copy is made before reset() lets go of the value it is read from.
  if (G_BYTE_ORDER != G_LITTLE_ENDIAN)
    value.reset (g_variant_byteswap (value.get ()));
  return value;
}

}  // namespace bus
}  // namespace zel_sim

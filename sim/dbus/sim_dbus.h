// What the simulator's service and its clients share: the names of the
// D-Bus interface (dbus/org.zelstorage.StorageManagerSim1.xml), the error
// domain's mapping, the values that travel, and connecting within a time
// bound.
#ifndef ZEL_SIM_DBUS_H
#define ZEL_SIM_DBUS_H

#include "sim_state.h"
#include "zel_sim_dbus_names.h"

#include <functional>

namespace zel_sim {

namespace bus {

inline constexpr char kName[] = ZEL_SIM_DBUS_NAME;
inline constexpr char kPath[] = ZEL_SIM_DBUS_PATH;
inline constexpr char kPlatform[] = ZEL_SIM_DBUS_PLATFORM_INTERFACE;
inline constexpr char kControl[] = ZEL_SIM_DBUS_CONTROL_INTERFACE;
constexpr gint kCallTimeoutMs = ZEL_SIM_DBUS_TIMEOUT_MS;

// ZelSimError, registered with GDBus under the names
// org.zelstorage.StorageManagerSim1.Error.*.
GQuark error_quark ();


// (bay): a string that may be NULL, as bytes.  Floating.
GVariant *nullable_bytes (const gchar *text);
// Reads a (bay) or an ay (@text then always set); fails with
// G_DBUS_ERROR_INVALID_ARGS, naming @what, for a NUL inside or bytes with
// a NULL flag (which no client of the library can send), and for more
// than kMaxNameBytes with the simulator's own error, as in-process.
bool read_nullable_bytes (GVariant *value, std::optional<std::string> *text, const char *what,
                          GError **error);
GVariant *bytes (const std::string &text);
bool read_bytes (GVariant *value, std::string *text, const char *what, GError **error);

// (ayuuuuuu)
GVariant *info_value (const StorageInfo &info);
InfoPtr read_info (GVariant *value);
// The infos of a packed listing (the bytes of an a(ayuuuuuu), see
// packed()), as a NULL-terminated array of @n; bytes that hold none give
// an empty one.
StorageInfo **read_info_list (GVariant *bytes, gsize *n);

// The tuple type of a method's or signal's @args, as introspection data
// (the code generated from the interface's XML) describes them.
zel::GCharPtr tuple_type (GDBusArgInfo *const *args);
// A long listing travels as the bytes of its GVariant form (little-endian):
// GDBus writes and reads bytes at once, where it takes each member of a
// structured array in turn, some microseconds a storage.  packed() gives
// the ay of @value (floating, @value consumed if floating); unpacked() the
// value of @type that the bytes hold, or NULL if they hold none (a value
// from bytes that do not hold one in normal form reads as its defaults).
GVariant *packed (GVariant *value);
zel::GVariantPtr unpacked (GVariant *bytes, const GVariantType *type);

// (bsis): a GError or none.
GVariant *error_value (const GError *error);
zel::GErrorPtr read_error (GVariant *value);

// Connects to @address in the thread-default main context and calls @done
// there once, with a connection or an error, within @timeout_ms.  With
// @message_bus the address is taken as a message bus's; with @peer_fallback
// too, an address where no bus answers (a service serving peers directly)
// is connected to again as a peer.  @done learns which it became.
using ConnectDone = std::function<void (zel::GObjectPtr<GDBusConnection> connection,
                                        bool message_bus, zel::GErrorPtr error)>;
void connect (const std::string &address, bool message_bus, bool peer_fallback, gint timeout_ms,
              ConnectDone done);

// The address of the session bus, if it has one (DBUS_SESSION_BUS_ADDRESS,
// else $XDG_RUNTIME_DIR/bus), without starting one.
std::optional<std::string> session_address ();

}  // namespace bus

}  // namespace zel_sim

#endif  // ZEL_SIM_DBUS_H

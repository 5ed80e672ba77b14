/* The simulator's service on D-Bus, as its client (libstorage_manager.so),
 * the service itself and the tools name it: the bus name, the object, the
 * two interfaces of dbus/org.zelstorage.StorageManagerSim1.xml, and how
 * long any call waits for the service.  Plain C, for the tools. */
#ifndef ZEL_SIM_DBUS_NAMES_H
#define ZEL_SIM_DBUS_NAMES_H

#define ZEL_SIM_DBUS_NAME               "org.zelstorage.StorageManagerSim1"
#define ZEL_SIM_DBUS_PATH               "/org/zelstorage/StorageManagerSim1"
#define ZEL_SIM_DBUS_PLATFORM_INTERFACE ZEL_SIM_DBUS_NAME ".Platform"
#define ZEL_SIM_DBUS_CONTROL_INTERFACE  ZEL_SIM_DBUS_NAME ".Control"

/* Every call to the service waits this long at most: libzelstorage calls
 * the storage manager under its own lock, and a stopped service must not
 * hold every application thread for D-Bus's default 25 s. */
#define ZEL_SIM_DBUS_TIMEOUT_MS 5000

#endif /* ZEL_SIM_DBUS_NAMES_H */

/* libzelstorage-glib - the platform's storages as GObjects, for GLib
 * applications and, through GObject Introspection, for Python and
 * JavaScript.
 *
 * Conventions of this interface:
 *
 *  1. Main contexts.  A #ZelStorageMonitor belongs to the thread-default
 *     main context of the thread that called zel_storage_monitor_get(): its
 *     signal is emitted there.  An asynchronous call completes, as in GIO,
 *     in the thread-default main context of the thread that made it.  No
 *     callback or signal of this library ever runs on the storage
 *     manager's thread.  What no caller waits for any more (the release
 *     of a dropped mount, the clean-up after a cancelled or failed setup,
 *     a subscription that ends a moment after an unwatch, the tries
 *     again of a refusal that lasts a moment)
 *     runs in this library's own main context, iterated by a thread of its
 *     own, "zelstorage-glib", which it starts at its first use and keeps
 *     for the life of the process; so a thread may end, and its context
 *     stop being iterated, as soon as its requests have their results.
 *
 *  2. Errors.  Failures are reported as a #GError in the domain
 *     %ZEL_STORAGE_ERROR of libzelstorage (codes #ZELStorageErrorCode,
 *     registered for bindings as an enumeration type), or in the storage
 *     manager's own domain, passed through unchanged.  The one error this
 *     library adds is %G_IO_ERROR_CANCELLED, for a cancelled request.  On
 *     failure a function returns %FALSE, %NULL or 0.  A failure of the
 *     storage manager at run time is reported to the request it concerns,
 *     and logged with g_debug() at most, never as a warning.
 *
 *  3. Sharing.  libzelstorage allows one subscription per storage per
 *     process.  This library holds that subscription for all the monitors
 *     that watch the storage and for a setup, a mount or a release of it,
 *     and ends it when none is left.  A storage subscribed through
 *     libzelstorage or its C++ interface in the same process cannot be
 *     watched or set up here (%ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED).
 *
 *  4. Lifecycle.  A storage is set up with zel_storage_monitor_setup_async(),
 *     which gives a #ZelStorageMount; zel_storage_mount_release_async()
 *     releases it, and so does dropping the mount's last reference.  After
 *     a failed or cancelled setup this library releases the storage itself;
 *     a setup asked for meanwhile waits for that release.  libzelstorage
 *     counts a storage as set up until a release succeeds, and after a
 *     release request that the storage manager refused it refuses every
 *     later release: the one thing that ends that count is the end of the
 *     storage's subscription.  After a release request that the storage
 *     manager refused, or a failed release that this library made itself,
 *     it therefore ends the subscription, at once when nothing else holds
 *     it, and subscribes anew for the next setup of the storage (a storage
 *     that is watched keeps its subscription, and its events, until a
 *     setup needs the renewal).
 */
#ifndef ZEL_STORAGE_GLIB_H
#define ZEL_STORAGE_GLIB_H

#include <gio/gio.h>
#include <glib-object.h>

#include <zel_storage.h>

G_BEGIN_DECLS

#if defined(ZEL_STORAGE_GLIB_COMPILATION)
#  define ZEL_STORAGE_GLIB_AVAILABLE __attribute__((visibility ("default")))
#else
#  define ZEL_STORAGE_GLIB_AVAILABLE
#endif

/* The error domain is libzelstorage's own: zel_storage_error_quark() and
 * its codes.  The introspection scanner, which reads only this header,
 * sees the quark here, so that bindings know #ZELStorageErrorCode as the
 * enumeration of that domain. */
#if defined(__GI_SCANNER__)
/**
 * zel_storage_error_quark:
 *
 * The error domain of libzelstorage, %ZEL_STORAGE_ERROR, whose codes are
 * those of #ZELStorageErrorCode.  The function belongs to libzelstorage.
 *
 * Returns: the quark of the domain "ZELStorageError".
 */
GQuark zel_storage_error_quark (void);
#endif

/**
 * ZELStorageErrorCode:
 * @ZEL_STORAGE_ERROR_FAILED: a request failed.
 * @ZEL_STORAGE_ERROR_INVALID_ARGUMENT: an argument was refused.
 * @ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED: the storage is watched already by
 *   this monitor, or subscribed in this process outside this library.
 * @ZEL_STORAGE_ERROR_BUSY: a callback of the storage is running; this
 *   library never reports it, as it retries.
 * @ZEL_STORAGE_ERROR_SETUP: the storage is set up already.
 *
 * The codes of the %ZEL_STORAGE_ERROR domain, libzelstorage's, registered
 * as the enumeration type %ZEL_STORAGE_TYPE_ERROR_CODE.  Code 2 is not
 * used.
 */
#define ZEL_STORAGE_TYPE_ERROR_CODE (zel_storage_error_get_type ())
ZEL_STORAGE_GLIB_AVAILABLE
GType zel_storage_error_get_type (void) G_GNUC_CONST;

/**
 * ZELStorageType:
 * @ZEL_STORAGE_TYPE_0: the storage manager reports kind 0.
 * @ZEL_STORAGE_TYPE_1: the storage manager reports kind 1.
 * @ZEL_STORAGE_TYPE_UNDEFINED: any other kind.
 *
 * The kind of a storage, libzelstorage's, registered as the enumeration
 * type %ZEL_STORAGE_TYPE_STORAGE_TYPE.
 */
#define ZEL_STORAGE_TYPE_STORAGE_TYPE (zel_storage_type_get_type ())
ZEL_STORAGE_GLIB_AVAILABLE
GType zel_storage_type_get_type (void) G_GNUC_CONST;

/**
 * ZELStorageStatusEventId:
 * @ZEL_STORAGE_STATUS_EVENT_0: 1 while the storage manager reports the
 *   storage's first or fifth flag set, else 0.
 * @ZEL_STORAGE_STATUS_EVENT_1: the storage manager's fifth flag.
 * @ZEL_STORAGE_STATUS_EVENT_2: 1 while the first flag is set and neither
 *   the second nor the fourth is, else 0.
 * @ZEL_STORAGE_STATUS_EVENT_3: the storage manager's third flag.
 *
 * Selects one of a watched storage's four status words; libzelstorage's,
 * registered as the enumeration type %ZEL_STORAGE_TYPE_STATUS_EVENT_ID.
 *
 * The words come from the five flags of the storage manager's record of
 * the storage, flag_a to flag_e (its first to fifth flag).  What a flag
 * means is the storage manager's to define: on a device only the device
 * tells, and `zel-storage record` shows what it sends (`zel-storage
 * probe` how it behaves).  The host simulator reads the flags
 * as a removable medium's state, and its presets set them so:
 *
 * | word | derived from the flags | the simulator reads it as | inserted | ejected | present, not ready |
 * |------|------------------------|---------------------------|----------|---------|--------------------|
 * | 0 | 1 if flag_a or flag_e is nonzero, else 0 | a medium is present | 1 | 0 | 1 |
 * | 1 | flag_e, as it comes | present by flag_e (ready only with flag_a) | 0 | 0 | 0 |
 * | 2 | 1 if flag_a is nonzero and flag_b and flag_d are 0, else 0 | ready: a setup can succeed | 1 | 0 | 0 |
 * | 3 | flag_c, as it comes | removable | 1 | 1 | 1 |
 *
 * Inserted is `zel-storage-sim insert ID` (flags 1 0 1 0 0), ejected
 * `zel-storage-sim eject ID` (0 0 1 0 0: the medium's files are out of
 * reach and setups fail), present but not ready `zel-storage-sim set ID
 * flag_b=1` (or `flag_d=1`) after an insert.  An application waits for
 * #ZelStorageMonitor::storage-changed to bring word 2 to 1, then calls
 * zel_storage_monitor_setup_async(); a setup tried earlier fails with the
 * storage manager's error (the simulator's "No medium in storage" while
 * ejected).
 */
#define ZEL_STORAGE_TYPE_STATUS_EVENT_ID (zel_storage_status_event_id_get_type ())
ZEL_STORAGE_GLIB_AVAILABLE
GType zel_storage_status_event_id_get_type (void) G_GNUC_CONST;

/**
 * ZelStorageMonitor:
 *
 * The storages of the platform's storage manager, as seen from one main
 * context: their list, their status words and a signal when a watched
 * storage changes, signals when a storage appears or vanishes, and the
 * setup that gives a #ZelStorageMount.
 *
 * There is one monitor per thread-default main context; get it with
 * zel_storage_monitor_get().
 *
 * ## Storages that come and go
 *
 * The storage manager tells no one that a storage appeared or vanished.
 * A monitor whose #ZelStorageMonitor:listing is turned on learns it by
 * listing the storages again every #ZelStorageMonitor:listing-interval
 * milliseconds (1000 unless changed) and comparing each list with the one
 * before: #ZelStorageMonitor::storage-added and
 * #ZelStorageMonitor::storage-removed report the differences.  Listing is
 * off until turned on; connecting a handler does not turn it on.
 *
 * However many monitors list, this library runs one listing at a time,
 * from one thread of its own, at the shortest interval any of them asks
 * for, and posts what it finds to each monitor's main context; a monitor
 * may thus hear of a change sooner than its own interval.  No main context
 * of the application waits for a listing.
 *
 * The cost: each listing is a zel_storage_list(), which initialises the
 * storage manager's client, asks it for every storage, reads this
 * application's name from "package.conf" and de-initialises the client:
 * 60 such calls a minute at the default interval, for however many
 * monitors.  The risk: whether the listing's initialisation and
 * de-initialisation leave alone the one that the watches' subscriptions
 * hold is the storage manager's matter.  The host simulator nests them; a
 * device's storage manager may not (`zel-storage probe` tells).
 *
 * A storage that vanishes and comes back between two listings is reported
 * by neither signal; one that vanishes for a shorter time than the
 * interval may go unseen.
 *
 * A watched storage that vanishes stays watched: this library neither ends
 * its subscription nor lets go of its mount, and when a storage of the
 * same id appears again, its status events reach
 * #ZelStorageMonitor::storage-changed through the same watch.  The host
 * simulator keeps such a subscription and delivers the events of the
 * storage that comes back; a device's storage manager may end it, so an
 * application that wants the events of a storage that came back calls
 * zel_storage_monitor_unwatch() on storage-removed and
 * zel_storage_monitor_watch() again on storage-added.
 *
 * A listing that fails (the storage manager cannot be reached, or refuses)
 * emits nothing and keeps the last list, so that the next listing that
 * succeeds reports what changed meanwhile.  The first failure after a
 * success is logged once with g_debug() in the log domain
 * "zel_storage_glib" (G_MESSAGES_DEBUG=zel_storage_glib shows it), as
 * every run-time failure of the storage manager is; a failure to read this application's
 * name does not count as a failure of the listing, unless no storage is
 * listed with it.
 */
#define ZEL_STORAGE_TYPE_MONITOR (zel_storage_monitor_get_type ())
ZEL_STORAGE_GLIB_AVAILABLE
G_DECLARE_FINAL_TYPE (ZelStorageMonitor, zel_storage_monitor, ZEL_STORAGE, MONITOR, GObject)

/**
 * ZelStorageMonitor::storage-changed:
 * @monitor: the monitor.
 * @storage_id: the storage that changed.
 *
 * Emitted in the monitor's main context for each status event of a
 * storage that the monitor watches, once the status words have been
 * refreshed: zel_storage_monitor_get_status() called from a handler reads
 * them as this event left them (read as the storage manager delivered it),
 * also when a later event has changed them since; elsewhere it reads them
 * as the latest event left them.  Events that arrive after
 * zel_storage_monitor_unwatch() returned are not emitted, nor are those of
 * a monitor that has been finalised.
 */

/**
 * ZelStorageMonitor::storage-added:
 * @monitor: the monitor.
 * @storage_id: the storage that appeared.
 *
 * Emitted in the monitor's main context, while #ZelStorageMonitor:listing
 * is on, for each storage that a listing finds and the listing before it
 * did not.  The first listing after the listing is turned on reports
 * every storage there: a handler hears of the storages present and of
 * those that appear later alike, with no zel_storage_monitor_list() of its
 * own.  Storages added by one listing are reported in the storage
 * manager's order, after those it found removed.
 */

/**
 * ZelStorageMonitor::storage-removed:
 * @monitor: the monitor.
 * @storage_id: the storage that vanished.
 *
 * Emitted in the monitor's main context, while #ZelStorageMonitor:listing
 * is on, for each storage that an earlier listing reported added and a
 * listing no longer finds.  A watch of it stays: see "Storages that come
 * and go" above.
 */

/**
 * ZelStorageMonitor:listing: (setter set_listing) (getter get_listing)
 *
 * Whether the monitor lists the storages at
 * #ZelStorageMonitor:listing-interval and emits
 * #ZelStorageMonitor::storage-added and #ZelStorageMonitor::storage-removed.
 * Off by default.  Turning it on lists at once; turning it off drops the
 * changes not yet emitted, and turning it on again reports every storage
 * anew.  Turning it off waits for a listing under way to return: once
 * no monitor lists, this library calls zel_storage_list() no more.
 *
 * Since: 1.1
 */

/**
 * ZelStorageMonitor:listing-interval: (setter set_listing_interval) (getter get_listing_interval)
 *
 * How often the monitor asks for the storages to be listed, in
 * milliseconds, from 1; 1000 by default.  Each listing is a
 * zel_storage_list(); see "Storages that come and go" above for its cost.
 *
 * Since: 1.1
 */

/**
 * ZelStorageMount:
 *
 * A storage that has been set up for this application, as
 * zel_storage_monitor_setup_finish() delivers it: its id, its path, a
 * directory of this application's, and its type.
 *
 * The storage stays set up until zel_storage_mount_release_async()
 * completes without error, or until the mount's last reference is
 * dropped, which releases it.  A released mount keeps its properties.
 */
#define ZEL_STORAGE_TYPE_MOUNT (zel_storage_mount_get_type ())
ZEL_STORAGE_GLIB_AVAILABLE
G_DECLARE_FINAL_TYPE (ZelStorageMount, zel_storage_mount, ZEL_STORAGE, MOUNT, GObject)

/**
 * ZelStorageMount:storage-id: (getter get_storage_id)
 *
 * The id of the storage.
 */

/**
 * ZelStorageMount:path: (getter get_path)
 *
 * The storage's path for this application, as the storage manager gave it
 * at the setup.
 */

/**
 * ZelStorageMount:storage-type: (getter get_storage_type)
 *
 * The storage's type.
 */

/**
 * zel_storage_monitor_get:
 *
 * Gets the monitor of the calling thread's thread-default main context
 * (see g_main_context_ref_thread_default()), creating it when there is
 * none.  Its signal is emitted in that context.
 *
 * Returns: (transfer full): the monitor; drop it with g_object_unref().
 */
ZEL_STORAGE_GLIB_AVAILABLE
ZelStorageMonitor *zel_storage_monitor_get            (void) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_monitor_list:
 * @monitor: a monitor.
 * @error: (nullable): return location for a #GError.
 *
 * Lists the storages that the storage manager knows, in its order.  It
 * also reads this application's name from its "package.conf", which the
 * storage manager is given with every setup and release.
 *
 * Errors: %ZEL_STORAGE_ERROR_FAILED when the storage manager cannot be
 * reached; %ZEL_STORAGE_ERROR_INVALID_ARGUMENT "Could not get a valid
 * application name from package.conf"; the storage manager's own error.
 *
 * Returns: (transfer full) (array zero-terminated=1) (nullable): the
 *   storage ids, an empty array when there is none, or %NULL on failure.
 *   Free with g_strfreev().
 */
ZEL_STORAGE_GLIB_AVAILABLE
gchar            **zel_storage_monitor_list           (ZelStorageMonitor   *monitor,
                                                       GError             **error) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_monitor_watch:
 * @monitor: a monitor.
 * @storage_id: the storage to watch.
 * @error: (nullable): return location for a #GError.
 *
 * Starts emitting #ZelStorageMonitor::storage-changed for @storage_id.
 * The storage's subscription is shared by every monitor that watches it.
 *
 * Errors: %ZEL_STORAGE_ERROR_INVALID_ARGUMENT "Invalid argument" for a
 * %NULL @storage_id; %ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED "Already have
 * an active event subscription" when this monitor watches it already, or
 * when the storage is subscribed in this process outside this library;
 * %ZEL_STORAGE_ERROR_FAILED when the storage manager cannot be reached; the
 * storage manager's own error when it refuses the storage.
 *
 * Returns: %TRUE when the storage is watched.
 */
ZEL_STORAGE_GLIB_AVAILABLE
gboolean           zel_storage_monitor_watch          (ZelStorageMonitor   *monitor,
                                                       const gchar         *storage_id,
                                                       GError             **error) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_monitor_unwatch:
 * @monitor: a monitor.
 * @storage_id: a storage the monitor watches.
 * @error: (nullable): return location for a #GError.
 *
 * Stops emitting #ZelStorageMonitor::storage-changed for @storage_id, at
 * once: an event already on its way is not emitted.  When nothing else
 * holds the storage's subscription it ends; while a delivery of the
 * storage manager is still returning, it ends a moment later, from this
 * library's own thread.  This may be called from a signal handler.
 *
 * Errors: %ZEL_STORAGE_ERROR_INVALID_ARGUMENT "Invalid argument" for a
 * %NULL @storage_id, "Storage not watched" when the monitor does not
 * watch it.
 *
 * Returns: %TRUE when the monitor watched the storage.
 */
ZEL_STORAGE_GLIB_AVAILABLE
gboolean           zel_storage_monitor_unwatch        (ZelStorageMonitor   *monitor,
                                                       const gchar         *storage_id,
                                                       GError             **error) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_monitor_get_status:
 * @monitor: a monitor.
 * @storage_id: a watched (or set-up) storage.
 * @word: the status word to read.
 * @error: (nullable): return location for a #GError.
 *
 * Reads one of the storage's four status words as the latest status event
 * left it.  Words 1 and 3 carry the storage manager's flags as they come,
 * so any 32-bit value may be returned; words 0 and 2 are 0 or 1.  Tell a
 * clear word from a failure by the error.
 *
 * Errors: %ZEL_STORAGE_ERROR_INVALID_ARGUMENT "Invalid argument" for a
 * %NULL @storage_id; %ZEL_STORAGE_ERROR_FAILED "Failed to get event status"
 * when no subscription of the storage exists in this process;
 * %ZEL_STORAGE_ERROR_INVALID_ARGUMENT "Invalid ZELStorageStatusEventId
 * argument" for a @word out of range.
 *
 * Returns: the status word, or 0 on failure.
 */
ZEL_STORAGE_GLIB_AVAILABLE
guint32            zel_storage_monitor_get_status     (ZelStorageMonitor   *monitor,
                                                       const gchar         *storage_id,
                                                       ZELStorageStatusEventId word,
                                                       GError             **error) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_monitor_setup_async:
 * @monitor: a monitor.
 * @storage_id: the storage to set up; it need not be watched.
 * @cancellable: (nullable): a #GCancellable, or %NULL.
 * @callback: (scope async) (closure user_data): called in the calling
 *   thread's thread-default main context when the setup completes.
 * @user_data: data handed to @callback.
 *
 * Asks the storage manager to set the storage up for this application.
 * Finish with zel_storage_monitor_setup_finish().
 *
 * Cancelling @cancellable completes the request at once with
 * %G_IO_ERROR_CANCELLED; if the storage manager sets the storage up
 * anyway, it is released again.  A failed setup is released too.  While
 * a cancelled setup is still under way at the storage manager, or such a
 * release, or that of a #ZelStorageMount, the setup waits for it and then
 * goes on.  After a refused release the setup goes on once the storage's
 * subscription is renewed (convention 4); if the storage manager still
 * counts the storage as set up, the setup fails with its error, and the
 * next one is tried anew.
 *
 * Before the first setup in a process the storages are listed once, if
 * zel_storage_monitor_list() has not been called, so that the storage
 * manager is given this application's name.
 */
ZEL_STORAGE_GLIB_AVAILABLE
void               zel_storage_monitor_setup_async    (ZelStorageMonitor   *monitor,
                                                       const gchar         *storage_id,
                                                       GCancellable        *cancellable,
                                                       GAsyncReadyCallback  callback,
                                                       gpointer             user_data) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_monitor_setup_finish:
 * @monitor: a monitor.
 * @result: the #GAsyncResult given to the callback.
 * @error: (nullable): return location for a #GError.
 *
 * Finishes a setup started with zel_storage_monitor_setup_async().
 *
 * Errors: %G_IO_ERROR_CANCELLED; %ZEL_STORAGE_ERROR_INVALID_ARGUMENT
 * "Invalid argument" for a %NULL storage id; %ZEL_STORAGE_ERROR_SETUP
 * "Storage already setup for use." while the storage is set up (a
 * #ZelStorageMount of it exists, or another setup is under way);
 * %ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED when the storage is subscribed in
 * this process outside this library; the errors of
 * zel_storage_monitor_list() for the first setup of a process; the storage
 * manager's own error when it refuses or fails the setup, refuses or fails
 * the release that a waiting setup waited for, or cannot renew the
 * storage's subscription after such a release.
 *
 * Returns: (transfer full): the set-up storage, or %NULL on failure.
 */
ZEL_STORAGE_GLIB_AVAILABLE
ZelStorageMount   *zel_storage_monitor_setup_finish   (ZelStorageMonitor   *monitor,
                                                       GAsyncResult        *result,
                                                       GError             **error) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_monitor_get_listing:
 * @monitor: a monitor.
 *
 * Returns: whether #ZelStorageMonitor:listing is on.
 *
 * Since: 1.1
 */
ZEL_STORAGE_GLIB_AVAILABLE
gboolean           zel_storage_monitor_get_listing    (ZelStorageMonitor   *monitor) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_monitor_set_listing:
 * @monitor: a monitor.
 * @listing: whether to list.
 *
 * Turns #ZelStorageMonitor:listing on or off: while it is on, the monitor
 * emits #ZelStorageMonitor::storage-added and
 * #ZelStorageMonitor::storage-removed.  The first listing runs at once.
 * This may be called from a signal handler.
 *
 * Since: 1.1
 */
ZEL_STORAGE_GLIB_AVAILABLE
void               zel_storage_monitor_set_listing    (ZelStorageMonitor   *monitor,
                                                       gboolean             listing) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_monitor_get_listing_interval:
 * @monitor: a monitor.
 *
 * Returns: #ZelStorageMonitor:listing-interval, in milliseconds.
 *
 * Since: 1.1
 */
ZEL_STORAGE_GLIB_AVAILABLE
guint              zel_storage_monitor_get_listing_interval (ZelStorageMonitor *monitor) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_monitor_set_listing_interval:
 * @monitor: a monitor.
 * @interval_ms: the time between two listings, in milliseconds; not 0.
 *
 * Sets #ZelStorageMonitor:listing-interval.  While listing is on, the
 * next listing comes @interval_ms after the one before, or sooner when
 * another monitor asks for a shorter interval.
 *
 * Since: 1.1
 */
ZEL_STORAGE_GLIB_AVAILABLE
void               zel_storage_monitor_set_listing_interval (ZelStorageMonitor *monitor,
                                                             guint              interval_ms) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_mount_get_storage_id:
 * @mount: a mount.
 *
 * Returns: (transfer none): the storage's id, valid as long as @mount.
 */
ZEL_STORAGE_GLIB_AVAILABLE
const gchar       *zel_storage_mount_get_storage_id   (ZelStorageMount     *mount) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_mount_get_path:
 * @mount: a mount.
 *
 * Returns: (transfer none) (nullable): the storage's path for this
 *   application, valid as long as @mount, or %NULL when the storage
 *   manager gave none.
 */
ZEL_STORAGE_GLIB_AVAILABLE
const gchar       *zel_storage_mount_get_path         (ZelStorageMount     *mount) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_mount_get_storage_type:
 * @mount: a mount.
 *
 * Returns: the storage's type.
 */
ZEL_STORAGE_GLIB_AVAILABLE
ZELStorageType     zel_storage_mount_get_storage_type (ZelStorageMount     *mount) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_mount_release_async:
 * @mount: a mount.
 * @cancellable: (nullable): a #GCancellable, or %NULL.
 * @callback: (scope async) (closure user_data): called in the calling
 *   thread's thread-default main context when the release completes.
 * @user_data: data handed to @callback.
 *
 * Asks the storage manager to release the storage.  Finish with
 * zel_storage_mount_release_finish().  Releasing a mount that is released
 * already succeeds at once.
 *
 * Cancelling @cancellable completes the request at once with
 * %G_IO_ERROR_CANCELLED; the release itself goes on, and the storage is
 * released when it succeeds.
 */
ZEL_STORAGE_GLIB_AVAILABLE
void               zel_storage_mount_release_async    (ZelStorageMount     *mount,
                                                       GCancellable        *cancellable,
                                                       GAsyncReadyCallback  callback,
                                                       gpointer             user_data) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_mount_release_finish:
 * @mount: a mount.
 * @result: the #GAsyncResult given to the callback.
 * @error: (nullable): return location for a #GError.
 *
 * Finishes a release started with zel_storage_mount_release_async().
 *
 * When the storage manager completes the release with an error, the
 * storage stays set up: the mount may be released again, and is when its
 * last reference goes.  When it refuses the request itself, libzelstorage
 * refuses every later release of the storage; the mount then counts as
 * released (a later release succeeds at once), and the next setup of the
 * storage goes on after this library has renewed its subscription.
 *
 * Errors: %G_IO_ERROR_CANCELLED; %ZEL_STORAGE_ERROR_FAILED "Releasing
 * storage is already in progress"; the storage manager's own error.
 *
 * Returns: %TRUE when the storage is released.
 */
ZEL_STORAGE_GLIB_AVAILABLE
gboolean           zel_storage_mount_release_finish   (ZelStorageMount     *mount,
                                                       GAsyncResult        *result,
                                                       GError             **error) ZEL_STORAGE_NOEXCEPT;

G_END_DECLS

#endif /* ZEL_STORAGE_GLIB_H */

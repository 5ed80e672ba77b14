/* libzelstorage - access to the storage areas of the platform's storage manager
 *
 * Conventions of this interface:
 *
 *  1. Errors.  Every function but zel_storage_error_quark() takes a
 *     `GError **` location last.  It follows the GLib rules: it may be NULL
 *     (nothing is reported), otherwise it must point to NULL on entry.  On
 *     failure exactly one error is set and the function returns 0, FALSE,
 *     NULL or %ZEL_STORAGE_TYPE_UNDEFINED.  Errors the library raises itself
 *     are in the %ZEL_STORAGE_ERROR domain with a fixed message; errors of
 *     the platform's storage manager are passed through unchanged, in their
 *     own domain.  Only zel_storage_list() can report an error and still
 *     return a result.
 *
 *  2. Ownership.  Strings and lists the library returns are new GLib
 *     allocations that belong to the caller: free them with g_free() and
 *     g_list_free_full (list, g_free).  An error handed to a callback belongs
 *     to the callback, which keeps it or frees it with g_error_free().
 *     A #ZELStorage handle stays the library's: it is valid from the setup
 *     callback that delivers it until its storage is unsubscribed, and must
 *     not be used after that.  Handles are not validated.
 *
 *  3. Threads.  Every function may be called from any thread.  Callbacks run
 *     on the thread on which the storage manager delivers the event or
 *     completion, after the library has given up its own hold of its lock,
 *     so they may call back into the library.  When the storage manager
 *     delivers synchronously inside a library call (zel_storage_subscribe(),
 *     zel_storage_setup_async(), the cancellation in
 *     zel_storage_unsubscribe()), the callback runs within that call on the
 *     caller's thread, while that call holds the library's lock: calling the
 *     library from there works, but waiting there for another thread that
 *     calls the library deadlocks.
 *
 *  4. Booleans.  A gboolean that comes from the storage manager is returned
 *     as the storage manager gave it: test it for nonzero, not for TRUE.
 */
#ifndef ZEL_STORAGE_H
#define ZEL_STORAGE_H

#include <glib.h>

G_BEGIN_DECLS

#if defined(ZEL_STORAGE_COMPILATION)
#  define ZEL_STORAGE_AVAILABLE __attribute__((visibility ("default")))
#else
#  define ZEL_STORAGE_AVAILABLE
#endif

/* No function of this library throws; C++ callers may rely on it. */
#if defined(__cplusplus)
#  define ZEL_STORAGE_NOEXCEPT noexcept
#else
#  define ZEL_STORAGE_NOEXCEPT
#endif

/**
 * ZEL_STORAGE_ERROR:
 *
 * Error domain of the library's own errors.  Errors in this domain carry a
 * code of #ZELStorageErrorCode and a fixed message.
 */
#define ZEL_STORAGE_ERROR zel_storage_error_quark ()

/**
 * ZELStorageErrorCode:
 * @ZEL_STORAGE_ERROR_FAILED: a request failed: "Failed to initiate",
 *   "Failed to initate", "Failed to get event status", "Failed to setup
 *   storage", "Releasing storage is already in progress".
 * @ZEL_STORAGE_ERROR_INVALID_ARGUMENT: an argument was refused: "Invalid
 *   argument", "Could not get a valid application name from package.conf",
 *   "Invalid ZELStorageStatusEventId argument", "Failed to unsubscribe, no
 *   storage matching subscription id found!".
 * @ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED: "Already have an active event
 *   subscription".
 * @ZEL_STORAGE_ERROR_BUSY: a callback of the storage is running: "Failed
 *   to unsubscribe, subscribe action in progress." (a subscription or
 *   setup callback), "Failed to unsubscribe, release of storage in
 *   progress." (the release callback).
 * @ZEL_STORAGE_ERROR_SETUP: "Storage already setup for use.", "Storage not
 *   found".
 *
 * Codes of the %ZEL_STORAGE_ERROR domain.  The values are fixed; 2 is not
 * used.
 */
typedef enum /*< underscore_name=zel_storage_error >*/ {
  ZEL_STORAGE_ERROR_FAILED = 0,
  ZEL_STORAGE_ERROR_INVALID_ARGUMENT = 1,
  ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED = 3,
  ZEL_STORAGE_ERROR_BUSY = 4,
  ZEL_STORAGE_ERROR_SETUP = 5
} ZELStorageErrorCode;

/**
 * ZELStorageType:
 * @ZEL_STORAGE_TYPE_0: the storage manager reports kind 0.
 * @ZEL_STORAGE_TYPE_1: the storage manager reports kind 1.
 * @ZEL_STORAGE_TYPE_UNDEFINED: any other kind; also the answer for a
 *   missing handle.
 *
 * The kind of a storage.
 */
typedef enum /*< prefix=ZEL_STORAGE >*/ {
  ZEL_STORAGE_TYPE_0 = 0,
  ZEL_STORAGE_TYPE_1 = 1,
  ZEL_STORAGE_TYPE_UNDEFINED = 2 /*< nick=undefined >*/
} ZELStorageType;

/**
 * ZELStorageStatusEventId:
 * @ZEL_STORAGE_STATUS_EVENT_0: 1 while the storage manager reports the
 *   storage's first or fifth flag set, else 0.
 * @ZEL_STORAGE_STATUS_EVENT_1: the storage manager's fifth flag, as it
 *   comes.
 * @ZEL_STORAGE_STATUS_EVENT_2: 1 while the first flag is set and neither
 *   the second nor the fourth is, else 0.
 * @ZEL_STORAGE_STATUS_EVENT_3: the storage manager's third flag, as it
 *   comes.
 *
 * Selects one of the four status words of a subscribed storage, refreshed
 * by every status event.  The words come from the five flags of the storage
 * manager's record of the storage, flag_a to flag_e (its first to fifth
 * flag).  What a flag means is the storage manager's to define: on a device
 * only the device tells, and `zel-storage record` shows what it sends
 * (`zel-storage probe` how it behaves).  The host simulator reads
 * the flags as a removable medium's state, and its presets set them so:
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
 * flag_b=1` (or `flag_d=1`) after an insert.  An application that waits
 * for word 2 to be 1 before it calls zel_storage_setup_async() meets fewer
 * refusals: a setup the storage manager refuses still counts as set up
 * until a release or the unsubscription.
 */
typedef enum /*< prefix=ZEL_STORAGE_STATUS >*/ {
  ZEL_STORAGE_STATUS_EVENT_0 = 0,
  ZEL_STORAGE_STATUS_EVENT_1 = 1,
  ZEL_STORAGE_STATUS_EVENT_2 = 2,
  ZEL_STORAGE_STATUS_EVENT_3 = 3
} ZELStorageStatusEventId;

/**
 * ZELStorage:
 *
 * Opaque handle of a subscribed storage, delivered by a setup callback.  It
 * stays the library's and is valid until its storage is unsubscribed.
 */
typedef struct _ZELStorage ZELStorage;

/**
 * ZELStorageSubscriptionCallback:
 * @storage_id: the id the storage was subscribed with; the library's own
 *   copy, valid during the call, not to be freed.
 * @user_data: (closure): the data given to zel_storage_subscribe().
 * @error: (nullable): always %NULL.
 *
 * Called for each status event of a subscribed storage, after the storage's
 * status words have been refreshed: zel_storage_get_status() called from
 * here already answers with the new words.  Runs on the storage manager's
 * delivery thread.  The storage cannot be unsubscribed while this runs: an
 * unsubscription is refused with %ZEL_STORAGE_ERROR_BUSY.
 */
typedef void (*ZELStorageSubscriptionCallback) (const gchar *storage_id,
                                                gpointer     user_data,
                                                GError      *error);

/**
 * ZELStorageSetupCallback:
 * @storage: (nullable): the storage's handle on success, else %NULL.
 * @user_data: (closure): the data given to zel_storage_setup_async().
 * @error: (nullable) (transfer full): the failure, else %NULL.
 *
 * Called when a setup request completes.  Exactly one of @storage and
 * @error is non-%NULL.  @storage stays valid until its storage is
 * unsubscribed; @error belongs to the callback.  Runs on the storage
 * manager's delivery thread.  While a callback that was handed @storage
 * runs, the storage cannot be unsubscribed, so @storage is valid for the
 * whole call: an unsubscription, from another thread or from the callback
 * itself, is refused with %ZEL_STORAGE_ERROR_BUSY.  Do not retry it from
 * inside the callback; it is refused for as long as the callback runs.
 */
typedef void (*ZELStorageSetupCallback) (ZELStorage *storage,
                                         gpointer    user_data,
                                         GError     *error);

/**
 * ZELStorageReleaseCallback:
 * @user_data: (closure): the data given to zel_storage_release_async().
 * @error: (nullable) (transfer full): the failure, else %NULL.
 *
 * Called when a release request completes.  Without an error the storage
 * may be set up again once the callback returns.  @error belongs to the
 * callback.  Runs on the storage manager's delivery thread; while it runs,
 * the storage cannot be unsubscribed or released again, nor set up again
 * if the release found it set up.
 */
typedef void (*ZELStorageReleaseCallback) (gpointer user_data,
                                           GError  *error);

/**
 * zel_storage_error_quark:
 *
 * Returns: the quark of the error domain "ZELStorageError", the same on
 *   every call.
 */
ZEL_STORAGE_AVAILABLE
GQuark          zel_storage_error_quark      (void) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_list:
 * @error: (nullable): return location for a #GError.
 *
 * Lists the storages that the storage manager knows, in its order, and
 * reads the application's name ("APPNAME" of its "package.conf"), which
 * later setup and release requests hand to the storage manager.  The
 * storage-manager client is initialised for the length of the call.
 *
 * A missing application name is reported with
 * %ZEL_STORAGE_ERROR_INVALID_ARGUMENT "Could not get a valid application
 * name from package.conf" but does not stop the listing: the result may be a
 * list and an error together.  If the listing itself fails, the storage
 * manager's error is reported instead.
 *
 * Errors: %ZEL_STORAGE_ERROR_FAILED "Failed to initate" when the client
 * cannot be initialised; %ZEL_STORAGE_ERROR_INVALID_ARGUMENT as above; the
 * storage manager's own error when the query fails.
 *
 * Returns: (transfer full) (element-type utf8) (nullable): the storage
 *   ids, or %NULL when there is none or on failure.  Free with
 *   `g_list_free_full (list, g_free)`.
 */
ZEL_STORAGE_AVAILABLE
GList          *zel_storage_list             (GError                        **error) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_subscribe:
 * @storage_id: the storage to watch.
 * @callback: (scope forever) (closure user_data): called for each status
 *   event, until the storage is unsubscribed.
 * @user_data: data handed to @callback.
 * @error: (nullable): return location for a #GError.
 *
 * Subscribes to a storage's status events and enters it in the library's
 * registry.  The first subscription initialises the storage-manager client
 * for all of them.  The storage is registered under the id that the storage
 * manager reports for it, which later calls use.
 *
 * Errors: %ZEL_STORAGE_ERROR_INVALID_ARGUMENT "Invalid argument" for a
 * %NULL @storage_id or @callback; %ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED when
 * the storage is subscribed already, or its subscription is still under way
 * (a subscription of the same id made from a callback that the storage
 * manager runs inside this call); %ZEL_STORAGE_ERROR_FAILED "Failed to
 * initiate" when the client cannot be initialised; the storage manager's
 * own error when it refuses the subscription or the storage.
 *
 * Returns: the subscription id (nonzero), or 0 on failure.
 */
ZEL_STORAGE_AVAILABLE
guint           zel_storage_subscribe        (const gchar                    *storage_id,
                                              ZELStorageSubscriptionCallback  callback,
                                              gpointer                        user_data,
                                              GError                        **error) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_unsubscribe:
 * @subscription_id: an id returned by zel_storage_subscribe().
 * @error: (nullable): return location for a #GError.
 *
 * Ends a subscription and removes its storage from the registry; its
 * #ZELStorage handle becomes invalid.  A release that was requested and has
 * not completed is cancelled first.  Once this returns nonzero, no callback
 * of the subscription or of its release runs any more.  A setup still under
 * way is not cancelled: if the storage manager completes it successfully,
 * its callback receives %ZEL_STORAGE_ERROR_SETUP "Storage not found".  The last
 * unsubscription de-initialises the storage-manager client.
 *
 * Errors: %ZEL_STORAGE_ERROR_INVALID_ARGUMENT "Failed to unsubscribe, no
 * storage matching subscription id found!"; %ZEL_STORAGE_ERROR_BUSY while
 * a subscription callback, a setup callback that was handed the storage's
 * handle, or the release callback of the storage runs, also when called
 * from inside that callback (retry from elsewhere: from inside, it is
 * refused until the callback returns); the storage manager's own error, in
 * which case the storage stays subscribed (a cancellation already made
 * stands).
 *
 * Returns: the storage manager's nonzero result, or %FALSE on failure.
 */
ZEL_STORAGE_AVAILABLE
gboolean        zel_storage_unsubscribe      (guint                           subscription_id,
                                              GError                        **error) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_get_status:
 * @storage_id: a subscribed storage.
 * @event: the status word to read.
 * @error: (nullable): return location for a #GError.
 *
 * Reads one of the status words of a subscribed storage, as the latest
 * status event (or the subscription) left it.  Since a clear word is
 * returned as 0, tell failure apart by the error.
 *
 * Errors: %ZEL_STORAGE_ERROR_INVALID_ARGUMENT "Invalid argument" for a
 * %NULL @storage_id; %ZEL_STORAGE_ERROR_FAILED "Failed to get event status"
 * when the storage is not subscribed; %ZEL_STORAGE_ERROR_INVALID_ARGUMENT
 * "Invalid ZELStorageStatusEventId argument" for a selector out of range.
 *
 * Returns: the status word, or %FALSE on failure.  Words 1 and 3 carry
 *   the storage manager's flags as they come, so any 32-bit value may be
 *   returned; words 0 and 2 are 0 or 1.
 */
ZEL_STORAGE_AVAILABLE
gboolean        zel_storage_get_status       (const gchar                    *storage_id,
                                              ZELStorageStatusEventId         event,
                                              GError                        **error) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_setup_async:
 * @storage_id: a subscribed storage.
 * @callback: (nullable) (scope async) (closure user_data): called once when
 *   the setup completes.
 * @user_data: data handed to @callback.
 * @error: (nullable): return location for a #GError.
 *
 * Asks the storage manager to set the storage up for the application.  From
 * the moment the request is accepted by the library, the storage counts as
 * set up, whatever the storage manager answers, until a release completes
 * without error or the storage is unsubscribed.  The callback receives the
 * storage's handle, or an error; a setup that succeeds after its storage
 * was released or unsubscribed receives %ZEL_STORAGE_ERROR_SETUP "Storage
 * not found" instead of the handle.
 *
 * Errors: %ZEL_STORAGE_ERROR_INVALID_ARGUMENT "Invalid argument" for a
 * %NULL @storage_id; %ZEL_STORAGE_ERROR_FAILED "Failed to setup storage"
 * when the storage is not subscribed; %ZEL_STORAGE_ERROR_SETUP "Storage
 * already setup for use."; the storage manager's own error when it refuses
 * the request.
 *
 * Returns: the storage manager's nonzero result when the request was
 *   started, else %FALSE.
 */
ZEL_STORAGE_AVAILABLE
gboolean        zel_storage_setup_async      (const gchar                    *storage_id,
                                              ZELStorageSetupCallback         callback,
                                              gpointer                        user_data,
                                              GError                        **error) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_release_async:
 * @storage: the handle delivered by the setup callback.
 * @callback: (nullable) (scope async) (closure user_data): called once when
 *   the release completes, unless the storage was unsubscribed meanwhile or
 *   a later release took this one's place.
 * @user_data: data handed to @callback.
 * @error: (nullable): return location for a #GError.
 *
 * Asks the storage manager to release the storage.  A release that
 * completes without error makes the storage free for a new setup; its path
 * stays readable.  Once accepted by the library, the release counts as
 * requested, whatever the storage manager answers, until its completion
 * runs or an unsubscription cancels it.  The storage need not be set up:
 * the request is passed on either way.
 *
 * Errors: %ZEL_STORAGE_ERROR_INVALID_ARGUMENT "Invalid argument" for a
 * %NULL @storage; %ZEL_STORAGE_ERROR_FAILED "Releasing storage is already
 * in progress"; the storage manager's own error when it refuses the request.
 *
 * Returns: the storage manager's nonzero result when the request was
 *   started, else %FALSE.
 */
ZEL_STORAGE_AVAILABLE
gboolean        zel_storage_release_async    (ZELStorage                     *storage,
                                              ZELStorageReleaseCallback       callback,
                                              gpointer                        user_data,
                                              GError                        **error) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_get_path:
 * @storage: a storage handle.
 * @error: (nullable): return location for a #GError.
 *
 * Errors: %ZEL_STORAGE_ERROR_INVALID_ARGUMENT "Invalid argument" for a
 * %NULL @storage.
 *
 * Returns: (transfer full) (nullable): a copy of the path of the latest
 *   successful setup, or %NULL (without an error) while none has completed.
 *   Free with g_free().
 */
ZEL_STORAGE_AVAILABLE
gchar          *zel_storage_get_path         (ZELStorage                     *storage,
                                              GError                        **error) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_get_storage_id:
 * @storage: a storage handle.
 * @error: (nullable): return location for a #GError.
 *
 * Errors: %ZEL_STORAGE_ERROR_INVALID_ARGUMENT "Invalid argument" for a
 * %NULL @storage.
 *
 * Returns: (transfer full) (nullable): a copy of the storage's id, or
 *   %NULL on failure.  Free with g_free().
 */
ZEL_STORAGE_AVAILABLE
gchar          *zel_storage_get_storage_id   (ZELStorage                     *storage,
                                              GError                        **error) ZEL_STORAGE_NOEXCEPT;

/**
 * zel_storage_get_type:
 * @storage: a storage handle.
 * @error: (nullable): return location for a #GError.
 *
 * Errors: %ZEL_STORAGE_ERROR_INVALID_ARGUMENT "Invalid argument" for a
 * %NULL @storage.
 *
 * Returns: the storage's type, or %ZEL_STORAGE_TYPE_UNDEFINED on failure.
 */
ZEL_STORAGE_AVAILABLE
ZELStorageType  zel_storage_get_type         (ZELStorage                     *storage,
                                              GError                        **error) ZEL_STORAGE_NOEXCEPT;

G_END_DECLS

#endif /* ZEL_STORAGE_H */

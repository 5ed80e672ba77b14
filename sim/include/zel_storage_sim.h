/* Control interface of the host simulator of the platform storage manager.
 *
 * The simulator is a real libstorage_manager.so (and a libzelpackage.so.1)
 * that stands in for the device's closed client libraries, so that
 * libzelstorage and applications built on it run on an ordinary Linux host.
 * This header is the simulator's own: tests, benchmarks and the demo use it
 * to shape the simulated platform.  Its symbols exist only in the simulator.
 *
 * The knobs are plain switches in the manner of a fault-injecting
 * environment: fail the next calls, deliver synchronously, hold deliveries
 * until dispatched.  All functions are thread-safe.  The simulator never
 * holds its own lock while it calls into a client's event or completion
 * function.
 */
#ifndef ZEL_STORAGE_SIM_H
#define ZEL_STORAGE_SIM_H

#include <gio/gio.h>
#include <glib.h>

G_BEGIN_DECLS

#define ZEL_SIM_AVAILABLE __attribute__((visibility ("default")))

/**
 * ZEL_SIM_ERROR:
 *
 * Error domain "ZelSimError" of the errors the simulator raises.
 */
#define ZEL_SIM_ERROR zel_sim_error_quark ()

typedef enum {
  ZEL_SIM_ERROR_INJECTED,         /* a failure asked for by a control call */
  ZEL_SIM_ERROR_NOT_INITIALISED,  /* an operation without init_lib_storage_manager() */
  ZEL_SIM_ERROR_UNKNOWN_STORAGE,  /* no storage with that id */
  ZEL_SIM_ERROR_BAD_NAME,         /* empty, "/", "." or ".." in an id or name, or a NULL name */
  ZEL_SIM_ERROR_UNKNOWN_SUBSCRIPTION,
  ZEL_SIM_ERROR_IO,               /* creating the storage's directory failed */
  ZEL_SIM_ERROR_INVALID_ARGUMENT  /* a NULL event or completion function */
} ZelSimErrorCode;

/* The platform operations, for fault injection and call counts. */
typedef enum {
  ZEL_SIM_OP_INIT,
  ZEL_SIM_OP_UNINIT,
  ZEL_SIM_OP_GET_ALL,
  ZEL_SIM_OP_GET,
  ZEL_SIM_OP_SUBSCRIBE,
  ZEL_SIM_OP_UNSUBSCRIBE,
  ZEL_SIM_OP_SETUP,
  ZEL_SIM_OP_RELEASE,
  ZEL_SIM_OP_DISPOSE,        /* storage_info_dispose and storage_info_dispose_array */
  ZEL_SIM_OP_PACKAGE_GET,    /* zel_package_get, counted only */
  ZEL_SIM_N_OPS
} ZelSimOp;

/* How events and completions reach the client. */
typedef enum {
  ZEL_SIM_DELIVER_THREAD,  /* on the simulator's dispatch thread (default, as on a device) */
  ZEL_SIM_DELIVER_SYNC,    /* inside the call that causes them, on the caller's thread */
  ZEL_SIM_DELIVER_QUEUED   /* held until zel_sim_dispatch() */
} ZelSimDelivery;

/* The five flags of a storage's info. */
typedef struct {
  guint32 flag_a;
  guint32 flag_b;
  guint32 flag_c;
  guint32 flag_d;
  guint32 flag_e;
} ZelSimFlags;

ZEL_SIM_AVAILABLE GQuark   zel_sim_error_quark (void);

/* --- Lifetime ------------------------------------------------------------ */

/* Back to the state at load: the storages of the key file named by
 * ZEL_STORAGE_SIM_CONFIG, else the two built-in ones; no subscription, no
 * request, no queued delivery (queued ones are dropped, the dispatch thread
 * is drained first); delivery on the dispatch thread; no fault; counters,
 * records and depth zero.  Tests call it in their fixture. */
ZEL_SIM_AVAILABLE void     zel_sim_reset (void);

/* The directory under which storages without a root of their own live;
 * default "<tmp>/zel-storage-sim-<uid>".  NULL restores the default. */
ZEL_SIM_AVAILABLE void     zel_sim_set_root (const gchar *root);

/* --- Storages ------------------------------------------------------------ */

/* Adds a storage at the end of the list (FALSE if the id exists).  @root may
 * be NULL for the default root. */
ZEL_SIM_AVAILABLE gboolean zel_sim_add_storage    (const gchar       *storage_id,
                                                   guint32            kind,
                                                   const ZelSimFlags *flags,
                                                   const gchar       *root);
ZEL_SIM_AVAILABLE gboolean zel_sim_remove_storage (const gchar       *storage_id);
ZEL_SIM_AVAILABLE void     zel_sim_clear_storages (void);
ZEL_SIM_AVAILABLE gboolean zel_sim_set_flags      (const gchar       *storage_id,
                                                   const ZelSimFlags *flags);
ZEL_SIM_AVAILABLE gboolean zel_sim_set_kind       (const gchar       *storage_id,
                                                   guint32            kind);
/* Makes the infos of @storage_id carry @info_id as their storage id (NULL
 * restores its own), as a storage manager that reports an alias would. */
ZEL_SIM_AVAILABLE gboolean zel_sim_set_info_id    (const gchar       *storage_id,
                                                   const gchar       *info_id);
/* Number of storages. */
ZEL_SIM_AVAILABLE guint    zel_sim_n_storages     (void);

/* Emits one status event, with the storage's current info, to every live
 * subscription of @storage_id, through the delivery mode.  Returns the
 * number of events emitted. */
ZEL_SIM_AVAILABLE guint    zel_sim_emit           (const gchar       *storage_id);
/* Changes the flags, then emits. */
ZEL_SIM_AVAILABLE guint    zel_sim_change         (const gchar       *storage_id,
                                                   const ZelSimFlags *flags);
/* Whether storage_subscribe() emits one event with the current info right
 * away, through the delivery mode (default FALSE). */
ZEL_SIM_AVAILABLE void     zel_sim_set_event_on_subscribe (gboolean enabled);

/* --- Delivery ------------------------------------------------------------ */

ZEL_SIM_AVAILABLE void     zel_sim_set_delivery   (ZelSimDelivery     mode);
ZEL_SIM_AVAILABLE ZelSimDelivery zel_sim_get_delivery (void);
/* Deliveries held in queued mode. */
ZEL_SIM_AVAILABLE guint    zel_sim_pending        (void);
/* Delivers up to @max held deliveries (0: all, including those queued by the
 * deliveries themselves) in order, on the calling thread; returns how many. */
ZEL_SIM_AVAILABLE guint    zel_sim_dispatch       (guint              max);
/* Waits until the dispatch thread has delivered everything handed to it so
 * far (and what those deliveries caused). */
ZEL_SIM_AVAILABLE void     zel_sim_flush          (void);
/* Delivers the next setup or release completion twice. */
ZEL_SIM_AVAILABLE void     zel_sim_duplicate_next_completion (void);
/* When TRUE (default), deliveries already queued for a subscription that
 * has ended, or a request whose subscription ended, are still delivered, as
 * a storage manager may do for a delivery already under way. */
ZEL_SIM_AVAILABLE void     zel_sim_set_late_delivery (gboolean enabled);

/* --- Faults -------------------------------------------------------------- */

/* The next @n calls of @op fail: NULL/0/FALSE with a ZEL_SIM_ERROR_INJECTED
 * error where the operation has an error location.  0 clears. */
ZEL_SIM_AVAILABLE void     zel_sim_fail_next      (ZelSimOp           op,
                                                   guint              n);
/* The @k-th platform call from now (1 = the next one, of any operation but
 * the disposals and zel_package_get) fails; with @persistent every later one
 * too.  0 clears. */
ZEL_SIM_AVAILABLE void     zel_sim_fail_call      (guint              k,
                                                   gboolean           persistent);
/* The next setup (release) completes with @error (transfer full; a flag of 0
 * for a setup) instead of succeeding. */
ZEL_SIM_AVAILABLE void     zel_sim_fail_next_setup_completion   (GError *error);
ZEL_SIM_AVAILABLE void     zel_sim_fail_next_release_completion (GError *error);
/* The value that successful boolean operations return (default TRUE), to
 * check that results are passed on as they come. */
ZEL_SIM_AVAILABLE void     zel_sim_set_true_value (gboolean           value);

/* Raw arguments, for the client's checks of its storage manager.  The next
 * event emitted passes a NULL info and/or NULL user data. */
ZEL_SIM_AVAILABLE void     zel_sim_next_event_raw (gboolean           null_info,
                                                   gboolean           null_user_data);
/* The next setup completion passes exactly these arguments (@path copied;
 * @with_error adds an injected error; @null_user_data passes NULL). */
ZEL_SIM_AVAILABLE void     zel_sim_next_setup_raw (guint32            success,
                                                   const gchar       *path,
                                                   gboolean           with_error,
                                                   gboolean           null_user_data);

/* --- Records of what was called ----------------------------------------- */

/* Current initialisation depth (init minus uninit calls that succeeded;
 * never below 0). */
ZEL_SIM_AVAILABLE gint     zel_sim_init_depth     (void);
ZEL_SIM_AVAILABLE guint    zel_sim_calls          (ZelSimOp           op);
/* Live subscriptions. */
ZEL_SIM_AVAILABLE guint    zel_sim_n_subscriptions (void);
ZEL_SIM_AVAILABLE guint32  zel_sim_last_subscription_id (void);
/* The storage id and the two names given to the latest call of @op
 * (ZEL_SIM_OP_SETUP or ZEL_SIM_OP_RELEASE; GET and SUBSCRIBE record the
 * storage id only): @which 0 is the storage id, 1 and 2 the names.  Returns
 * a copy (NULL if the argument was NULL or no call was made). */
ZEL_SIM_AVAILABLE gchar   *zel_sim_last_arg       (ZelSimOp           op,
                                                   guint              which);
/* The cancellable given to the latest setup or release call (transfer
 * full, may be NULL). */
ZEL_SIM_AVAILABLE GCancellable *zel_sim_last_cancellable (ZelSimOp    op);
/* Infos handed out and not yet disposed (arrays count their entries). */
ZEL_SIM_AVAILABLE guint    zel_sim_live_infos     (void);
/* Setup and release requests accepted whose completion has not been
 * delivered. */
ZEL_SIM_AVAILABLE guint    zel_sim_pending_requests (void);

G_END_DECLS

#endif /* ZEL_STORAGE_SIM_H */

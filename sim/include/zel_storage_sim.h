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
 *
 * How the simulated platform calls behave:
 *
 * 1. Initialisation nests: init_lib_storage_manager() adds one to a depth,
 *    uninit_lib_storage_manager() takes one off and returns FALSE when the
 *    depth is already 0.  Every other operation but the disposals fails
 *    with ZEL_SIM_ERROR_NOT_INITIALISED while the depth is 0.
 * 2. An injected failure is decided before anything else, the
 *    initialisation included.  A failure sets one error where there is a
 *    location and never sets one over an error the location already holds.
 * 3. One length limit, the same in process and through the service: a
 *    storage id, application name or owner name longer than 4096 bytes
 *    makes the call itself fail with ZEL_SIM_ERROR_BAD_NAME "The storage id
 *    is longer than 4096 bytes" ("application name", "owner name"), after
 *    the injected failures, the depth and the NULL functions are looked at.
 *    storage_get() and storage_subscribe() take a storage by its own id;
 *    infos carry the id set with zel_sim_set_info_id(), if any.
 *    Subscription ids count up from 1 and are never reused in a process,
 *    not even after zel_sim_reset().
 * 4. storage_setup_async() and storage_release_async() accept every request
 *    that is not refused by an injected failure, the depth or a NULL
 *    completion (ZEL_SIM_ERROR_INVALID_ARGUMENT), and report everything
 *    else through the completion, which is called once.  The storage id
 *    and both names must be non-NULL, non-empty, without '/' and neither
 *    "." nor ".." (ZEL_SIM_ERROR_BAD_NAME, 'Bad storage id or name "NAME"'),
 *    then the storage must exist (ZEL_SIM_ERROR_UNKNOWN_STORAGE).  A setup
 *    creates "<root>/<storage id>/<app name>" with mode 0700 (failing with
 *    ZEL_SIM_ERROR_IO) and completes with success 1 and that path; a
 *    release completes with result 1, or 0 and a G_IO_ERROR_CANCELLED error
 *    "Operation was cancelled" when its cancellable is cancelled at the
 *    request or at delivery.  Setup ignores its cancellable.
 *    A removable storage whose medium is absent refuses setups (see 7).
 * 5. Ownership: an event's info is freed when the event function returns;
 *    a completion's path when the completion returns; a completion's error
 *    passes to the completion (transfer full).  A cancellable is kept
 *    referenced until the completion has been delivered.
 * 6. Disposing of an info or array that was not handed out, or twice, is a
 *    g_critical() and frees nothing.
 * 7. A medium that leaves.  A storage is removable when its flag_c is
 *    nonzero, and its medium is absent when flag_a and flag_e are both 0
 *    (status word 0 is then 0), whatever set the flags: a change, a key
 *    file, the service's eject or set, a scenario.  While a removable
 *    storage's medium is absent, the simulator models a card pulled out of
 *    a device: the storage's tree, "<root>/<storage id>", is renamed within
 *    <root> to ".zel-storage-sim-medium-out.<pid>.<storage id>", so that
 *    every path a setup gave out stops resolving, and a setup completes
 *    with ZEL_SIM_ERROR_NO_MEDIUM 'No medium in storage "ID"'.  When the
 *    medium returns, the tree is renamed back with all its files.  Trees
 *    are never copied or deleted, and only renamed where <root> is the
 *    simulator's root or lies under it (symbolic links resolved): a change
 *    that would move one elsewhere, or whose rename fails (its hidden name,
 *    or on return its own name, taken), is refused and changes nothing,
 *    with the reason on stderr in-process and as the D-Bus error of the
 *    service's call; a storage of the key file that starts so counts as a
 *    mistake in the file (see zel_sim_reset()).  A storage without a tree
 *    yet has nothing to move.
 *    A setup made before the medium left stays set up: its release
 *    succeeds.  zel_sim_set_medium_fixed() (the key file's
 *    "medium=fixed") keeps a storage's tree in place whatever its flags,
 *    as before this model existed; a storage that is not removable never
 *    loses its tree.  Removing a storage, clearing the storages and
 *    zel_sim_reset() put its tree back first; trees that a simulator which
 *    ended left aside, in its root or its storages' roots, are put back
 *    when the next one starts there (its process gone, or this one's).
 *    What the model cannot imitate: a file or directory already open keeps
 *    working (a device gives I/O errors), a path resolved to a descriptor
 *    beforehand keeps reaching the files, and in-process simulators of
 *    several processes that share a root share its trees (give each its
 *    own root, or use the service).
 *
 * In-process or as a service.  The simulated storage manager either lives
 * in the process that loads this library, or in a service of its own,
 * zel-storage-simd, that any number of processes share over D-Bus (the
 * interface is described in org.zelstorage.StorageManagerSim1.xml), so
 * that a storage inserted or ejected with the zel-storage-sim command
 * reaches every application at once.  The environment variable
 * ZEL_STORAGE_SIM_SERVICE chooses, at the process's first call:
 *
 *   none      in-process, exactly as described above.  Tests, benchmarks,
 *             the fuzzer and the demo set it, so that they never depend on
 *             what runs on the machine.
 *   session   the service under the name org.zelstorage.StorageManagerSim1
 *             on the session bus (started by D-Bus activation where its
 *             service file is installed).
 *   ADDRESS   a D-Bus address: the service on the message bus there, or,
 *             where no bus answers, the service itself serving peers
 *             directly (zel-storage-sim serve --address ADDRESS).
 *   unset     the service on the session bus if it runs or can be
 *             activated there, else in-process.  Decided once: a service
 *             started later is not seen by a process that chose in-process.
 *             That fallback is said only at debug level, in the log domain
 *             "zel_sim" (G_MESSAGES_DEBUG=zel_sim shows it); a tool says it
 *             on stderr through zel_sim_local_fallback().
 *
 * In service mode:
 *
 *  - The platform calls behave as listed above, with the state (storages,
 *    subscriptions, setups, faults) the service's, shared by every client.
 *    The initialisation depth is the process's own.  Events and completions
 *    arrive on the simulator's dispatch thread in this process, as they do
 *    in-process by default.
 *  - Every call to the service waits at most 5 seconds for its answer
 *    (connecting included); then it fails with ZEL_SIM_ERROR_NO_SERVICE.  A
 *    call that cannot reach the service fails with the same code, naming
 *    why; where D-Bus activation is available the call starts a service.
 *    Only init_lib_storage_manager(), which has no error location, succeeds
 *    without a service, so that the calls after it can say what is wrong:
 *    the next call of the same thread, made within those 5 seconds, fails
 *    at once with its error rather than wait a second time, so that a
 *    stopped service costs zel_storage_list() one timeout, not two.
 *  - When the service goes away (killed, crashed, its bus gone), every
 *    setup and release under way completes once with
 *    ZEL_SIM_ERROR_SERVICE_VANISHED "The storage manager service vanished";
 *    storage_unsubscribe() of a subscription succeeds, as nothing is left
 *    to end; and the subscriptions are made again by themselves as soon as
 *    a service is back (on a bus, when the name has an owner again; at a
 *    peer address, by trying twice a second), each then delivering one
 *    status event with the storage's current info.  A new service accepts
 *    the release of a setup made at the one before it.
 *  - Error messages travel as UTF-8: bytes of an id that is not UTF-8 show
 *    as U+FFFD in them.
 *  - Every zel_sim_* function below but zel_sim_error_quark() and
 *    zel_sim_local_fallback() acts on this process's own state, which
 *    nobody uses then: each reports a critical warning and returns 0,
 *    FALSE or NULL.  The service is controlled with
 *    zel-storage-sim (or its D-Bus control interface) instead.
 *  - A forked child must not use the simulator: the D-Bus connection and
 *    its thread stay with the parent.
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
  ZEL_SIM_ERROR_BAD_NAME,         /* empty, "/", "." or ".." in an id or name, a NULL name,
                                   * or more than 4096 bytes */
  ZEL_SIM_ERROR_UNKNOWN_SUBSCRIPTION,
  ZEL_SIM_ERROR_IO,               /* creating the storage's directory failed */
  ZEL_SIM_ERROR_INVALID_ARGUMENT, /* a NULL event or completion function; of the service's
                                   * control interface, a request that does not apply */
  ZEL_SIM_ERROR_NO_SERVICE,       /* service mode: the service cannot be reached, or did not
                                   * answer within the timeout */
  ZEL_SIM_ERROR_SERVICE_VANISHED, /* service mode: the service went away before the request
                                   * completed */
  ZEL_SIM_ERROR_NO_MEDIUM         /* a setup of a removable storage whose medium is out */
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

/* How events and completions reach the client: a mode of the simulator,
 * despite the name (not one event on its way, nor the C++ header's
 * zel::storage::Delivery, which says where an application's own handler
 * runs). */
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

/* The simulator chosen for this process (choosing it now, as the first
 * platform call would, if none has been) runs in-process only because
 * ZEL_STORAGE_SIM_SERVICE is unset and no service answered: a one-line
 * explanation, static, for a tool to print; NULL otherwise (set to
 * anything, or a service found), in both modes.  A tool that must also
 * run against a device's storage manager looks it up at run time
 * (dlsym (RTLD_DEFAULT, "zel_sim_local_fallback")) instead of linking it. */
ZEL_SIM_AVAILABLE const gchar *zel_sim_local_fallback (void);

/* --- Lifetime ------------------------------------------------------------ */

/* Back to the state at load: the storages of the key file named by
 * ZEL_STORAGE_SIM_CONFIG, else the two built-in ones ("internal", kind 0,
 * flag_a 1, and "removable", kind 1, flag_a 1, flag_c 1, all other flags
 * 0); no subscription, no request, no queued delivery (queued ones are
 * dropped, the dispatch thread is drained first); delivery on the dispatch
 * thread; no fault; counters, records and depth zero.  Tests call it in
 * their fixture.
 *
 * The environment is read anew, and with it the key file: one group per
 * storage, in list order; missing numbers are 0, root and info_id are
 * optional (sim/README.md describes the format):
 *
 *   [storage internal]
 *   kind=0
 *   flag_a=1
 *   flag_b=0
 *   flag_c=0
 *   flag_d=0
 *   flag_e=0
 *   root=/var/tmp/storages
 *   info_id=alias
 *   medium=fixed        (or removable, the default: see 7 above)
 *
 * A key file that cannot be read or holds a mistake (another group, a
 * storage twice, a storage id that zel-storage-sim add refuses: empty, with
 * '/', "." or "..", longer than 4096 bytes; an unknown or repeated key, an
 * empty value, a number that is not a 32-bit unsigned one, a root that is
 * not an absolute path) is reported on stderr when it is read, with its
 * line, and then every init_lib_storage_manager() fails until a reset
 * reads a valid one; the control calls keep working, on no storage.
 *
 * A root is an absolute path wherever it is given (the key file's root=,
 * ZEL_STORAGE_SIM_ROOT, zel-storage-sim serve --root and add --root): a
 * relative one would resolve against each process's working directory,
 * the service's for all of its applications.  A relative
 * ZEL_STORAGE_SIM_ROOT is reported on stderr the same way, and every
 * initialisation fails until zel_sim_set_root() gives a root or a reset
 * reads an absolute one.
 *
 * Infos handed out before the reset still count in zel_sim_live_infos()
 * and may still be disposed.
 *
 * More settings of the environment, for programs that cannot call
 * this interface (a Python program through GObject Introspection), take
 * the place of the defaults above; a test's own calls override them:
 *
 *   ZEL_STORAGE_SIM_DELIVERY=thread|sync|queued  the delivery mode
 *   ZEL_STORAGE_SIM_DISPATCH_MS=N                in queued mode, a thread of
 *                                                the simulator delivers all
 *                                                that is held every N ms
 *                                                (1 to 60000; required)
 *   ZEL_STORAGE_SIM_EVENT_ON_SUBSCRIBE=1|0       as zel_sim_set_event_on_subscribe()
 *   ZEL_STORAGE_SIM_LATE_DELIVERY=1|0            as zel_sim_set_late_delivery()
 *   ZEL_STORAGE_SIM_DUPLICATE_COMPLETIONS=1|0    every setup and release
 *                                                completion twice, as
 *                                                zel_sim_duplicate_next_completion()
 *                                                does for the next one
 *
 * Another value is reported on stderr and the default used, but for
 * ZEL_STORAGE_SIM_DELIVERY=queued without a valid
 * ZEL_STORAGE_SIM_DISPATCH_MS: nothing would ever deliver what it holds to
 * a program that cannot call zel_sim_dispatch(), so that is reported and
 * every init_lib_storage_manager() fails, until zel_sim_set_delivery()
 * (a program that dispatches by itself) or a reset that reads a valid
 * setting.  In service mode they do nothing in the clients; the service
 * takes ZEL_STORAGE_SIM_EVENT_ON_SUBSCRIBE from its own environment, for
 * every client, and ignores ZEL_STORAGE_SIM_DELIVERY and
 * ZEL_STORAGE_SIM_DISPATCH_MS there, since it hands every event on as it
 * comes. */
ZEL_SIM_AVAILABLE void     zel_sim_reset (void);

/* The directory under which storages without a root of their own live;
 * default $ZEL_STORAGE_SIM_ROOT if set, else "<tmp>/zel-storage-sim-<uid>".
 * NULL restores the default (and a relative ZEL_STORAGE_SIM_ROOT's
 * refusal, above). */
ZEL_SIM_AVAILABLE void     zel_sim_set_root (const gchar *root);

/* --- Storages ------------------------------------------------------------ */

/* Adds a storage at the end of the list (FALSE if the id exists or is
 * NULL, or if its medium is absent and its tree cannot be moved aside).
 * @flags may be NULL for all 0, @root NULL for the default root.
 * zel_sim_set_flags() and zel_sim_change() return FALSE and 0 when the
 * flags would move a tree where it cannot go (see 7 above). */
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
/* Whether the tree of @storage_id stays in place while its medium is
 * absent (default FALSE; the key file's "medium=fixed" says TRUE), moving
 * the tree back or aside as its flags then require (see 7 above).  FALSE
 * for an unknown storage or a refused move. */
ZEL_SIM_AVAILABLE gboolean zel_sim_set_medium_fixed (const gchar     *storage_id,
                                                     gboolean         fixed);
/* Number of storages. */
ZEL_SIM_AVAILABLE guint    zel_sim_n_storages     (void);

/* Emits one status event, with the storage's current info, to every live
 * subscription of @storage_id, through the delivery mode.  Returns the
 * number of events emitted (0 for an unknown storage).  The depth is not
 * consulted: subscriptions outlive an uninitialisation here. */
ZEL_SIM_AVAILABLE guint    zel_sim_emit           (const gchar       *storage_id);
/* Changes the flags (NULL: all 0), then emits. */
ZEL_SIM_AVAILABLE guint    zel_sim_change         (const gchar       *storage_id,
                                                   const ZelSimFlags *flags);
/* Whether storage_subscribe() emits one event with the current info right
 * away, through the delivery mode (default FALSE). */
ZEL_SIM_AVAILABLE void     zel_sim_set_event_on_subscribe (gboolean enabled);

/* --- Delivery ------------------------------------------------------------ */

/* Deliveries already held stay held when the mode changes. */
ZEL_SIM_AVAILABLE void     zel_sim_set_delivery   (ZelSimDelivery     mode);
ZEL_SIM_AVAILABLE ZelSimDelivery zel_sim_get_delivery (void);
/* Deliveries held in queued mode. */
ZEL_SIM_AVAILABLE guint    zel_sim_pending        (void);
/* Delivers up to @max held deliveries (0: all, including those queued by the
 * deliveries themselves) in order, on the calling thread; returns how many. */
ZEL_SIM_AVAILABLE guint    zel_sim_dispatch       (guint              max);
/* Waits until the dispatch thread has delivered everything handed to it so
 * far (and what those deliveries caused).  Called from a delivery on the
 * dispatch thread it returns at once, as waiting would wait for itself. */
ZEL_SIM_AVAILABLE void     zel_sim_flush          (void);
/* Delivers the next setup or release completion twice, the second right
 * after the first, with the same user data and a copy of the error. */
ZEL_SIM_AVAILABLE void     zel_sim_duplicate_next_completion (void);
/* When TRUE (default), deliveries already queued for a subscription that
 * has ended, or a request whose subscription ended, are still delivered, as
 * a storage manager may do for a delivery already under way.  When FALSE
 * they are dropped at delivery.  A request belongs to the newest live
 * subscription of its storage id when it is made, if there is one. */
ZEL_SIM_AVAILABLE void     zel_sim_set_late_delivery (gboolean enabled);

/* --- Faults -------------------------------------------------------------- */

/* The next @n calls of @op fail: NULL/0/FALSE with a ZEL_SIM_ERROR_INJECTED
 * error "Injected failure of <function>" where the operation has an error
 * location.  0 clears.  The disposals and zel_package_get() do not fail. */
ZEL_SIM_AVAILABLE void     zel_sim_fail_next      (ZelSimOp           op,
                                                   guint              n);
/* The @k-th platform call from now (1 = the next one, of any operation but
 * the disposals and zel_package_get) fails; with @persistent every later one
 * too.  0 clears. */
ZEL_SIM_AVAILABLE void     zel_sim_fail_call      (guint              k,
                                                   gboolean           persistent);
/* The next setup (release) accepted completes with @error (transfer full;
 * a flag of 0) instead of succeeding; nothing is checked and no directory
 * is created for it.  NULL clears. */
ZEL_SIM_AVAILABLE void     zel_sim_fail_next_setup_completion   (GError *error);
ZEL_SIM_AVAILABLE void     zel_sim_fail_next_release_completion (GError *error);
/* The value that successful boolean operations return (default TRUE), to
 * check that results are passed on as they come. */
ZEL_SIM_AVAILABLE void     zel_sim_set_true_value (gboolean           value);

/* Raw arguments, for the client's checks of its storage manager.  The next
 * event emitted (one event, also one of several emitted at once) passes a
 * NULL info and/or NULL user data. */
ZEL_SIM_AVAILABLE void     zel_sim_next_event_raw (gboolean           null_info,
                                                   gboolean           null_user_data);
/* The next setup completion passes exactly these arguments (@path copied;
 * @with_error adds a ZEL_SIM_ERROR_INJECTED error; @null_user_data passes
 * NULL), in place of what the request would have caused: nothing is
 * checked and no directory is created for it. */
ZEL_SIM_AVAILABLE void     zel_sim_next_setup_raw (guint32            success,
                                                   const gchar       *path,
                                                   gboolean           with_error,
                                                   gboolean           null_user_data);

/* --- Seeded random scheduling ------------------------------------------- */

/* Turns the seeded random mode on, until zel_sim_reset().  In it every
 * event and completion goes out in a way drawn at random, in place of the
 * delivery mode:
 *
 *  - synchronously, inside the call that causes it, on the caller's thread;
 *  - on the dispatch thread, in order with the others sent there;
 *  - on a small pool of other threads, where deliveries overlap, also two
 *    events of one subscription;
 *  - held back, then handed to the dispatch thread or the pool: after up to
 *    16 more platform calls, or once its subscription has ended, so that it
 *    arrives after the unsubscription (and a release after the cancellation
 *    that the unsubscription made); a subscription that does not end within
 *    512 platform calls has its deliveries let out then.
 *
 * A release completion may further be drawn to be dropped if its
 * cancellable is cancelled when it is due: a storage manager need never
 * complete a cancelled request.  Nothing else is ever dropped.
 *
 * Faults: each platform call fails with probability @fault_probability, as
 * with zel_sim_fail_next(), but for uninit_lib_storage_manager() (whose
 * result the client ignores, so that failing it would only leak the depth),
 * the disposals and zel_package_get().  A setup or release completion that
 * would succeed carries a ZEL_SIM_ERROR_INJECTED error "Injected failure of
 * the setup completion" (release) with the same probability.
 *
 * All draws come from one generator seeded with @seed (0: a seed taken from
 * the clock; read it with zel_sim_get_random_seed() and print it), made by
 * the thread whose call causes them, never at delivery.  A run that calls
 * the simulator in the same order therefore replays the same choices: a
 * single-threaded run whose callbacks make no platform calls from the
 * delivery threads.  zel_sim_flush() lets out everything held back and
 * waits for the pool as well as the dispatch thread. */
ZEL_SIM_AVAILABLE void     zel_sim_set_random_delivery (guint64    seed,
                                                        gdouble    fault_probability);
/* The seed of the random mode, 0 while it is off. */
ZEL_SIM_AVAILABLE guint64  zel_sim_get_random_seed     (void);

/* Figures since the latest reset, counted in every mode. */
typedef struct {
  guint64 events_delivered;       /* status events that reached the client */
  guint64 completions_delivered;  /* setup and release completions, duplicates included */
  guint64 dropped;                /* not made: late ones with late delivery off,
                                   * cancelled releases the random mode drops */
  guint64 faults_injected;        /* failed platform calls and completions */
  /* The ways the random mode drew. */
  guint64 sync;
  guint64 dispatched;
  guint64 pooled;
  guint64 held;
} ZelSimStats;

ZEL_SIM_AVAILABLE void     zel_sim_get_stats           (ZelSimStats *stats);

/* --- Records of what was called ----------------------------------------- */

/* zel_sim_calls() counts every call, failed ones included;
 * ZEL_SIM_OP_PACKAGE_GET counts zel_package_get() calls since the latest
 * reset, when libzelpackage.so.1 is loaded. */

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
/* Infos handed out and not yet disposed (arrays count their entries); the
 * infos passed to events are the simulator's and do not count. */
ZEL_SIM_AVAILABLE guint    zel_sim_live_infos     (void);
/* Setup and release requests accepted whose completion has not been
 * delivered. */
ZEL_SIM_AVAILABLE guint    zel_sim_pending_requests (void);

/* --- Stepping replay of a recording ------------------------------------ */

/* A recording that "zel-storage record" made (docs/recording-format.md),
 * replayed one step at a time and never in real time, so that a test of
 * an application runs a device's behaviour deterministically:
 *
 *   ZelSimReplay *replay = zel_sim_replay_open ("device.jsonl", &error);
 *   ... subscribe as the application does ...
 *   while (zel_sim_replay_step (replay, &error))
 *     ... check what the application saw ...
 *   zel_sim_replay_free (replay);
 */
typedef struct _ZelSimReplay ZelSimReplay;

/* Reads and checks the whole recording (a mistake is a G_IO_ERROR
 * "FILE:LINE: reason"; NULL then, with nothing changed), then gives the
 * simulator the storages of its inventory: those it lacks are added, the
 * others take the recorded kind and flags, without an event. */
ZEL_SIM_AVAILABLE ZelSimReplay *zel_sim_replay_open      (const gchar   *path,
                                                          GError       **error);
/* Applies the next step: an event changes the storage's flags and emits
 * (zel_sim_change()), an appearance adds the storage, a disappearance
 * removes it.  FALSE when none is left (@error unset) or the step could not
 * be applied (the storage it names is no longer the simulator's). */
ZEL_SIM_AVAILABLE gboolean      zel_sim_replay_step      (ZelSimReplay  *replay,
                                                          GError       **error);
/* The recorded time of the next step, in microseconds since the
 * recording's start; -1 when none is left. */
ZEL_SIM_AVAILABLE gint64        zel_sim_replay_next_time (ZelSimReplay  *replay);
ZEL_SIM_AVAILABLE void          zel_sim_replay_free      (ZelSimReplay  *replay);

G_END_DECLS

#endif /* ZEL_STORAGE_SIM_H */

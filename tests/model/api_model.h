// A reference model of the library and of the simulated storage manager
// beneath it, for single-threaded runs with queued or synchronous delivery.
//
// The model knows the registry (records in subscription order, keyed by the
// id the storage manager's info carries), each record's status words, type,
// path, setup and release state and cancellable, the requests still owed a
// completion, the application name and the client initialisation held for
// the subscriptions; and of the simulator its storages, subscriptions,
// faults, held deliveries and call counts.  For every call it predicts the
// result, the error and every callback the call causes, with their
// arguments, in order, as a trace of entries that the interpreter compares
// with what the library really did.
//
// It follows the library's documented behaviour, including what keeps late
// and repeated deliveries harmless: an event or completion whose
// subscription or request has gone does nothing, a request's data stays
// valid until its one completion, a completion acts only on its own
// request's record, a failed unsubscription leaves later releases a fresh
// cancellable, and no error is set over another.
#ifndef ZEL_MODEL_API_MODEL_H
#define ZEL_MODEL_API_MODEL_H

#include <glib.h>

#include <array>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zel_model {

struct ErrDesc {
  std::string domain;
  int code = 0;
  std::string message;
};
using Err = std::optional<ErrDesc>;
std::string describe (const Err &error);

// One thing that happened: a call's result or a callback.  Handles are not
// part of the text, since the model and the library name them differently:
// the model by its record (@record, -1 for NULL), the library by pointer.
struct Entry {
  std::string text;
  bool has_handle = false;
  int record = -1;
  const void *handle = nullptr;
};
using Trace = std::vector<Entry>;

enum class Fn : std::uint8_t { list, subscribe, unsubscribe, get_status, setup, release, get_path, get_storage_id, get_type };

// A call of the library's interface with its arguments resolved.
struct Call {
  Fn fn = Fn::list;
  std::optional<std::string> storage_id;  // nullopt: NULL
  bool with_callback = true;
  gint event = 0;
  guint subscription_id = 0;
  int record = -1;               // the handle, as the model names it (-1: NULL)
  const void *handle = nullptr;  // the handle, as the library names it
  guintptr user_data = 0;
  bool no_error_location = false;  // NULL for the GError ** argument
};
// The call's text as it appears in a trace entry.
std::string describe (const Call &call);

enum CallbackKind : int { kEventCallback, kSetupCallback, kReleaseCallback, kNCallbackKinds };

// What an armed callback does from inside itself, with the library's lock
// given up: it calls the library about its own storage.
enum class Nested : std::uint8_t {
  none,
  unsubscribe_own,
  get_status_own,
  setup_own,
  release_own,
  get_path_own,
  subscribe_own,  // a second subscription of the id the request was made with
  n_actions
};

// Where a nested call's handle comes from on the library's side.
enum class HandleFrom : std::uint8_t { none, callback_argument, release_request };

// A nested call the model predicts a callback makes; the interpreter's
// callback makes exactly this call when it is called for @kind and
// @user_data.
struct PlannedCall {
  CallbackKind kind;
  guintptr callback_user_data;
  Call call;
  HandleFrom handle_from = HandleFrom::none;
};

// The simulator's operations, in ZelSimOp order (the counted ones).
enum SimOp : int { kInit, kUninit, kGetAll, kGet, kSubscribe, kUnsubscribe, kSetup, kRelease, kNSimOps };

enum class Package : std::uint8_t { named, missing, bad_name };

struct Flags {
  guint32 a = 0, b = 0, c = 0, d = 0, e = 0;
};

class ApiModel {
 public:
  // The storages the interpreter adds after the simulator's reset, beside
  // its two built-in ones.
  static constexpr const char *kOddStorage = "odd";
  static constexpr guint32 kOddKind = 7;
  static Flags odd_flags () { return { 0, 0, 0xffffffffu, 0, 1 }; }
  static constexpr const char *kAppName = "zel-model-app";
  static constexpr const char *kBadAppName = "bad/name";

  explicit ApiModel (std::string root);

  // zel_sim_reset() followed by the interpreter's own set-up: queued
  // delivery, the odd storage, the root.  The library keeps its state.
  void reset_simulator ();

  // --- The library's interface --------------------------------------------
  void call (const Call &call, Trace &trace);
  // After a step whose subscriptions the model predicted to succeed: the
  // ids the library returned, in the order of the subscriptions.
  void bind_subscription_ids (const std::vector<guint> &subscription_ids);

  // --- The simulator ------------------------------------------------------
  guint emit (std::size_t storage, Trace &trace);
  guint change_flags (std::size_t storage, const Flags &flags, Trace &trace);
  void set_flags (std::size_t storage, const Flags &flags);
  guint dispatch (guint max, Trace &trace);
  void fail_call (guint k, bool persistent);
  void fail_next (SimOp op);
  void fail_next_setup_completion (ErrDesc error);
  void fail_next_release_completion (ErrDesc error);
  void clear_completion_failures ();
  void set_info_id (std::size_t storage, std::optional<std::string> info_id);
  void duplicate_next_completion () { sim_.duplicate_next = true; }
  void set_synchronous (bool synchronous) { sim_.synchronous = synchronous; }
  void set_event_on_subscribe (bool enabled) { sim_.event_on_subscribe = enabled; }
  void set_package (Package package) { package_ = package; }
  void set_true_value (gboolean value) { sim_.true_value = value; }
  void arm (CallbackKind kind, Nested action) { armed_[kind] = action; }
  void disarm ();
  void clear_faults ();

  // --- What the interpreter reads -----------------------------------------
  struct RecordView {
    int uid;
    std::string storage_id;
    guint subscription_id;
    bool set_up;
  };
  std::vector<RecordView> records () const;
  bool record_exists (int uid) const;
  std::size_t n_storages () const { return sim_.storages.size (); }
  const std::string &storage_name (std::size_t i) const { return sim_.storages[i].id; }
  // The four status words get_status answers for @storage_id, or nothing
  // when it answers "Failed to get event status".
  std::optional<std::array<guint32, 4>> status_words (const std::string &storage_id) const;
  // What get_path, get_storage_id and get_type answer for a live record.
  struct HandleView {
    std::optional<std::string> path;
    std::string storage_id;
    guint32 type;
    bool operator== (const HandleView &o) const
    {
      return path == o.path && storage_id == o.storage_id && type == o.type;
    }
  };
  HandleView handle_view (int uid) const;
  bool manager_initialized () const { return manager_initialized_; }
  bool registry_empty () const { return records_.empty (); }
  gint depth () const { return sim_.depth; }
  guint live_subscriptions () const;
  std::size_t held () const { return sim_.held.size (); }
  guint pending_requests () const { return sim_.pending_requests; }
  guint calls (SimOp op) const { return sim_.calls[op]; }
  // Whether a fault injected with fail_call() or fail_next() has struck
  // since the last call of this function, and the platform function.
  std::optional<std::string> take_fault_struck ();

  // Nested calls predicted since the last take.
  std::deque<PlannedCall> take_planned ();
  // User data for the nested calls of the next step start here.
  void set_nested_user_data (guintptr next) { next_nested_ud_ = next; }
  guintptr nested_user_data () const { return next_nested_ud_; }

 private:
  struct Cancellable {
    bool cancelled = false;
  };

  enum class ReleaseState { idle, requested, running };

  struct Record {
    int uid = 0;
    std::string storage_id;
    guint32 type = 2;
    guint32 status[4] = {};
    guint subscription_id = 0;
    std::size_t sim_subscription = 0;
    int cancellable = -1;
    ReleaseState release_state = ReleaseState::idle;
    guintptr subscribe_request = 0;
    guintptr setup_request = 0;  // 0: not set up
    guintptr release_request = 0;
    std::optional<std::string> path;
    int setup_callbacks = 0;  // setup callbacks running with its handle
  };

  struct Request {
    CallbackKind kind = kEventCallback;
    bool with_callback = true;
    std::string storage_id;
    int record = -1;
    guint subscription_id = 0;
    bool live = false;  // a subscription: its data is still the record's
    bool owed = false;  // a setup or release: accepted, not completed yet
    int running = 0;    // a subscription: its callbacks running now
    int cancellable = -1;
  };

  struct SimStorage {
    std::string id;
    guint32 kind = 0;
    Flags flags;
    std::optional<std::string> info_id;
  };

  struct SimSubscription {
    std::string storage_id;
    guintptr user_data = 0;
    bool live = true;
  };

  struct Info {
    std::string storage_id;
    guint32 kind = 0;
    Flags flags;
  };

  struct Delivery {
    CallbackKind kind = kEventCallback;
    guintptr user_data = 0;
    bool counts_as_request = false;
    Flags flags;
    guint32 success = 0;
    std::optional<std::string> path;
    Err error;
    int cancellable = -1;
  };

  struct Sim {
    std::vector<SimStorage> storages;
    gint depth = 0;
    std::vector<SimSubscription> subscriptions;
    guint calls[kNSimOps] = {};
    guint fail_next[kNSimOps] = {};
    guint fail_call_at = 0;
    bool fail_call_persistent = false;
    guint counted_calls = 0;
    Err setup_completion_error;
    Err release_completion_error;
    bool duplicate_next = false;
    bool event_on_subscribe = false;
    bool synchronous = false;
    std::deque<Delivery> held;
    guint pending_requests = 0;
    gboolean true_value = TRUE;
  };

  // The library.
  void list (const Call &c, Trace &t);
  void subscribe (const Call &c, Trace &t);
  void unsubscribe (const Call &c, Trace &t);
  void get_status (const Call &c, Trace &t);
  void setup (const Call &c, Trace &t);
  void release (const Call &c, Trace &t);
  void accessor (const Call &c, Trace &t);
  void deinit_storage_manager ();
  void subscribe_events_cb (guintptr user_data, const Flags &flags, Trace &t);
  void setup_cb (guint32 success, const std::optional<std::string> &path, guintptr user_data,
                 Err error, Trace &t);
  void release_cb (guintptr user_data, Err error, Trace &t);
  void nested (CallbackKind kind, guintptr callback_user_data, const Request &request,
               int callback_record, Trace &t);

  Record *find_storage (const std::string &storage_id);
  const Record *find_storage (const std::string &storage_id) const;
  Record *find_record (int uid);
  const Record *find_record (int uid) const;
  Record *find_subscription (guint subscription_id);
  static void derive_status (Record &record, const Flags &flags);

  // The simulator.
  bool injected (SimOp op, const char *function, Err *error);
  bool not_initialised (const char *function, Err *error);
  bool sim_init ();
  void sim_uninit ();
  std::optional<std::vector<std::string>> sim_get_all (Err *error);
  std::optional<Info> sim_get (const std::string &storage_id, Err *error);
  std::optional<std::size_t> sim_subscribe (const std::string &storage_id, guintptr user_data,
                                            Err *error, Trace &t);
  bool sim_unsubscribe (std::size_t subscription, Err *error);
  bool sim_setup (const std::string &storage_id, const std::optional<std::string> &name,
                  guintptr user_data, Err *error, Trace &t);
  bool sim_release (const std::string &storage_id, const std::optional<std::string> &name,
                    guintptr user_data, int cancellable, Err *error, Trace &t);
  bool check_request (const std::string &storage_id, const std::optional<std::string> &name,
                      Err *error) const;
  void hand_over (std::vector<Delivery> batch, Trace &t);
  std::vector<Delivery> completions (Delivery d);
  void deliver (Delivery d, Trace &t);
  SimStorage *sim_storage (const std::string &id);
  Info info_of (const SimStorage &storage) const;
  guint emit_storage (SimStorage &storage, Trace &t);
  int new_cancellable ();

  std::string root_;
  Sim sim_;
  Package package_ = Package::named;

  // The library's own state.
  std::list<Record> records_;
  std::optional<std::string> app_name_;
  bool manager_initialized_ = false;
  std::unordered_map<guintptr, Request> requests_;
  std::vector<Cancellable> cancellables_;
  int next_record_uid_ = 1;
  // Records subscribed in this step, waiting for their subscription ids.
  std::vector<int> subscribed_records_;
  // The ids whose subscriptions are under way, innermost last.
  std::vector<std::string> subscribing_;

  Nested armed_[kNCallbackKinds] = {};
  std::deque<PlannedCall> planned_;
  guintptr next_nested_ud_ = 1;
  std::optional<std::string> fault_struck_;
};

}  // namespace zel_model

#endif

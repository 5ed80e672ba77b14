// The simulator half of the reference model: the simulated storage
// manager and package lookup as the library sees them, for single-threaded
// runs with queued or synchronous delivery.
//
// It knows the storages (with the ids their infos carry), the
// subscriptions, the client's initialisation depth, the faults it is told
// to inject, the deliveries it holds back, the cancellables handed to it and
// its call counts.  What it delivers it hands to the library half through
// DeliveryTarget, with the trace of the step.
#ifndef ZEL_MODEL_SIM_MODEL_H
#define ZEL_MODEL_SIM_MODEL_H

#include "trace.h"

#include <glib.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace zel_model {

// The simulator's operations, in ZelSimOp order (the counted ones).
enum SimOp : int { kInit, kUninit, kGetAll, kGet, kSubscribe, kUnsubscribe, kSetup, kRelease, kNSimOps };

// Which package.conf the next listing reads.
enum class Package : std::uint8_t { named, missing, bad_name };

struct Flags {
  guint32 a = 0, b = 0, c = 0, d = 0, e = 0;
};

enum CallbackKind : int { kEventCallback, kSetupCallback, kReleaseCallback, kNCallbackKinds };

// What the simulator's deliveries reach: the library's event function and
// completions.
class DeliveryTarget {
 public:
  virtual void subscribe_events_cb (guintptr user_data, const Flags &flags, Trace &t) = 0;
  virtual void setup_cb (guint32 success, const std::optional<std::string> &path, guintptr user_data,
                         Err error, Trace &t) = 0;
  virtual void release_cb (guintptr user_data, Err error, Trace &t) = 0;

 protected:
  ~DeliveryTarget () = default;
};

class SimModel {
 public:
  // The storages the interpreter adds after the simulator's reset, beside
  // its two built-in ones.
  static constexpr const char *kOddStorage = "odd";
  static constexpr guint32 kOddKind = 7;
  static Flags odd_flags () { return { 0, 0, 0xffffffffu, 0, 1 }; }
  static constexpr const char *kAppName = "zel-model-app";
  static constexpr const char *kBadAppName = "bad/name";

  struct Info {
    std::string storage_id;
    guint32 kind = 0;
    Flags flags;
  };

  SimModel (std::string root, DeliveryTarget &target);

  // zel_sim_reset() followed by the interpreter's own set-up: queued
  // delivery, the odd storage, the root.
  void reset ();

  // --- The storage manager's client, as the library calls it ---------------
  bool init ();
  void uninit ();
  std::optional<std::vector<std::string>> get_all (Err *error);
  std::optional<Info> get (const std::string &storage_id, Err *error);
  // The index of the new subscription.
  std::optional<std::size_t> subscribe (const std::string &storage_id, guintptr user_data, Err *error,
                                        Trace &t);
  bool unsubscribe (std::size_t subscription, Err *error);
  bool setup (const std::string &storage_id, const std::optional<std::string> &name, guintptr user_data,
              Err *error, Trace &t);
  bool release (const std::string &storage_id, const std::optional<std::string> &name, guintptr user_data,
                int cancellable, Err *error, Trace &t);
  // What a successful call returns (zel_sim_set_true_value()).
  gboolean true_value () const { return state_.true_value; }

  // GCancellables, by number: made by the library, cancelled by it, read
  // by the storage manager.
  int new_cancellable ();
  void cancel (int cancellable) { cancellables_[cancellable] = true; }

  // --- The package lookup ----------------------------------------------------
  // What zel_package_get ("APPNAME") finds, or nothing.
  std::optional<std::string> app_name () const;

  // --- The simulator's control -----------------------------------------------
  guint emit (std::size_t storage, Trace &t);
  guint change_flags (std::size_t storage, const Flags &flags, Trace &t);
  void set_flags (std::size_t storage, const Flags &flags);
  guint dispatch (guint max, Trace &t);
  void fail_call (guint k, bool persistent);
  void fail_next (SimOp op);
  void fail_next_setup_completion (ErrDesc error);
  void fail_next_release_completion (ErrDesc error);
  void clear_completion_failures ();
  void set_info_id (std::size_t storage, std::optional<std::string> info_id);
  void duplicate_next_completion () { state_.duplicate_next = true; }
  void set_synchronous (bool synchronous) { state_.synchronous = synchronous; }
  void set_event_on_subscribe (bool enabled) { state_.event_on_subscribe = enabled; }
  void set_package (Package package) { package_ = package; }
  void set_true_value (gboolean value) { state_.true_value = value; }
  void clear_faults ();

  // --- What the interpreter reads ------------------------------------------
  std::size_t n_storages () const { return state_.storages.size (); }
  const std::string &storage_name (std::size_t i) const { return state_.storages[i].id; }
  gint depth () const { return state_.depth; }
  guint live_subscriptions () const;
  std::size_t held () const { return state_.held.size (); }
  guint pending_requests () const { return state_.pending_requests; }
  guint calls (SimOp op) const { return state_.calls[op]; }
  // Whether a fault injected with fail_call() or fail_next() has struck
  // since the last call of this function, and the platform function.
  std::optional<std::string> take_fault_struck ();

 private:
  struct Storage {
    std::string id;
    guint32 kind = 0;
    Flags flags;
    std::optional<std::string> info_id;
  };

  struct Subscription {
    std::string storage_id;
    guintptr user_data = 0;
    bool live = true;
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

  struct State {
    std::vector<Storage> storages;
    gint depth = 0;
    std::vector<Subscription> subscriptions;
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

  bool injected (SimOp op, const char *function, Err *error);
  bool not_initialised (const char *function, Err *error);
  bool check_request (const std::string &storage_id, const std::optional<std::string> &name,
                      Err *error) const;
  // A removable storage whose medium is absent refuses setups.
  bool check_medium (const std::string &storage_id, Err *error) const;
  void hand_over (std::vector<Delivery> batch, Trace &t);
  std::vector<Delivery> completions (Delivery d);
  void deliver (Delivery d, Trace &t);
  Storage *find (const std::string &id);
  Info info_of (const Storage &storage) const;
  guint emit_storage (Storage &storage, Trace &t);

  std::string root_;
  DeliveryTarget &target_;
  State state_;
  Package package_ = Package::named;
  std::vector<bool> cancellables_;  // whether each is cancelled
  std::optional<std::string> fault_struck_;
};

}  // namespace zel_model

#endif

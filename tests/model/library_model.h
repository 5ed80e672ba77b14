// The library half of the reference model, over the simulator half
// (sim_model.h), for single-threaded runs with queued or synchronous
// delivery.
//
// It knows the registry (records in subscription order, keyed by the id the
// storage manager's info carries, and the subscriptions under way), each
// record's status words, type, path, setup and release state and
// cancellable, the requests still owed a completion, the application name
// and the client initialisation held for the subscriptions.  For every call
// it predicts the result, the error and every callback the call causes,
// with their arguments, in order, as a trace of entries that the
// interpreter compares with what the library really did.
//
// It follows the library's documented behaviour, including what keeps late
// and repeated deliveries harmless: an event or completion whose
// subscription or request has gone does nothing, a request's data stays
// valid until its one completion, a completion acts only on its own
// request's record, a failed unsubscription leaves later releases a fresh
// cancellable, and no error is set over another.
#ifndef ZEL_MODEL_LIBRARY_MODEL_H
#define ZEL_MODEL_LIBRARY_MODEL_H

#include "sim_model.h"
#include "trace.h"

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

class LibraryModel : private DeliveryTarget {
 public:
  explicit LibraryModel (std::string root);

  // The simulator half, which the interpreter drives directly too.
  SimModel &sim () { return sim_; }
  const SimModel &sim () const { return sim_; }

  // Resets the simulator half.  The library keeps its state, which must be
  // clean: no record, and no request still owed a delivery.
  void reset_simulator ();

  // --- The library's interface --------------------------------------------
  void call (const Call &call, Trace &trace);
  // After a step whose subscriptions the model predicted to succeed: the
  // ids the library returned, in the order of the subscriptions.
  void bind_subscription_ids (const std::vector<guint> &subscription_ids);
  void arm (CallbackKind kind, Nested action) { armed_[kind] = action; }
  void disarm ();

  // --- What the interpreter reads -----------------------------------------
  struct RecordView {
    int uid;
    std::string storage_id;
    guint subscription_id;
    bool set_up;
  };
  std::vector<RecordView> records () const;
  bool record_exists (int uid) const;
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

  // Nested calls predicted since the last take.
  std::deque<PlannedCall> take_planned ();
  // User data for the nested calls of the next step start here.
  void set_nested_user_data (guintptr next) { next_nested_ud_ = next; }
  guintptr nested_user_data () const { return next_nested_ud_; }

 private:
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

  void list (const Call &c, Trace &t);
  void subscribe (const Call &c, Trace &t);
  void unsubscribe (const Call &c, Trace &t);
  void get_status (const Call &c, Trace &t);
  void setup (const Call &c, Trace &t);
  void release (const Call &c, Trace &t);
  void accessor (const Call &c, Trace &t);
  void deinit_storage_manager ();
  void nested (CallbackKind kind, guintptr callback_user_data, const Request &request,
               int callback_record, Trace &t);

  // The simulator's deliveries.
  void subscribe_events_cb (guintptr user_data, const Flags &flags, Trace &t) override;
  void setup_cb (guint32 success, const std::optional<std::string> &path, guintptr user_data, Err error,
                 Trace &t) override;
  void release_cb (guintptr user_data, Err error, Trace &t) override;

  Record *find_storage (const std::string &storage_id);
  const Record *find_storage (const std::string &storage_id) const;
  Record *find_record (int uid);
  const Record *find_record (int uid) const;
  Record *find_subscription (guint subscription_id);
  static void derive_status (Record &record, const Flags &flags);

  SimModel sim_;

  std::list<Record> records_;
  std::optional<std::string> app_name_;
  bool manager_initialized_ = false;
  std::unordered_map<guintptr, Request> requests_;
  int next_record_uid_ = 1;
  // Records subscribed in this step, waiting for their subscription ids.
  std::vector<int> subscribed_records_;
  // The ids whose subscriptions are under way, innermost last.
  std::vector<std::string> subscribing_;

  Nested armed_[kNCallbackKinds] = {};
  std::deque<PlannedCall> planned_;
  guintptr next_nested_ud_ = 1;
};

}  // namespace zel_model

#endif

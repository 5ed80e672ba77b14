// What the parts of the service's client share: its tables and connection
// state, under one mutex, and the client's own thread (the I/O thread).
//
// Threads: the application's threads make the calls, each a synchronous
// D-Bus call bounded by bus::kCallTimeoutMs, connecting included.  The I/O
// thread owns every D-Bus object that needs a main context: the
// connection's closing, the watch on the service's name, the signals, the
// subscriptions made again after a restart.  It never runs application
// code and never waits for the library: events and completions go from it
// to the simulator's dispatch thread, which delivers them as it does
// in-process, so that a delivery blocked on the library's lock never keeps
// a call from connecting.
//
// Names: a subscription is known to the application by the client's own id
// (its tag), which stays the same while the service behind it restarts;
// a request by its tag.  Both travel with the call and come back in every
// signal, so that a signal that overtakes its call's reply still finds
// what it belongs to.
//
// Lock: the mutex guards everything below it.  It is never held across a
// D-Bus call, a wait for the I/O thread, or a g_cancellable_disconnect()
// (which waits for a cancelled handler that takes it).
#ifndef ZEL_SIM_CLIENT_STATE_H
#define ZEL_SIM_CLIENT_STATE_H

#include "sim_state.h"

#include <condition_variable>
#include <functional>

namespace zel_sim {
namespace client {

struct Subscription {
  std::optional<std::string> storage_id;
  StorageEventFunc func = nullptr;
  gpointer user_data = nullptr;
  guint32 service_id = 0;     // 0: not subscribed at the current service
  std::string owner;          // the service that @service_id belongs to
  bool establishing = false;  // a Subscribe call for it is under way
};

// A setup or release the service has been asked for, until it completes.
struct ServiceRequest {
  PendingDelivery::Kind kind = PendingDelivery::Kind::setup;
  StorageSetupFunc setup_func = nullptr;
  StorageReleaseFunc release_func = nullptr;
  gpointer user_data = nullptr;
  zel::GObjectPtr<GCancellable> cancellable;
  gulong cancel_handler = 0;
  bool accepted = false;       // the service's reply has been seen
  bool vanished = false;       // the service went away before that
  bool cancel_wanted = false;  // cancelled before it was accepted
};

// A connection as the callers use it, outside the lock.
struct Link {
  zel::GObjectPtr<GDBusConnection> connection;
  bool bus = false;
  std::string owner;  // bus: the name's owner when taken; peer: this connection
};

using Clock = std::chrono::steady_clock;

struct ClientState {
  ClientState ();
  ClientState (const ClientState &) = delete;
  ClientState &operator= (const ClientState &) = delete;

  // The connection as it is.  Caller holds the mutex.
  void take_link (Link *out);
  // The same while a service is there to call.  Caller holds the mutex.
  bool at_service (Link *out);

  GMainContext *const context;  // the I/O thread's

  std::mutex mutex;
  std::condition_variable attempt_done;
  zel::GObjectPtr<GDBusConnection> connection;
  bool bus = false;
  bool ready = false;  // connected, and the name's owner known
  bool connecting = false;
  guint64 attempts = 0;  // finished connection attempts
  std::string last_problem;
  std::string owner;  // the current service; empty while there is none
  guint64 peers = 0;  // peer connections made, naming each
  bool retry_pending = false;
  // The I/O thread's handles on the connection (its own, not guarded).
  guint watch = 0;
  guint signal = 0;
  gulong closed_handler = 0;

  gint depth = 0;
  std::map<guint32, Subscription> subscriptions;
  guint32 next_subscription = 1;
  std::unordered_map<guint32, ServiceRequest> requests;
  guint32 next_tag = 1;
};

// The process's client, created at first use and never destroyed: its
// thread runs until the process ends.
ClientState &client ();

// Runs @task on the I/O thread, after the tasks posted before it; also
// when posted there, never inside the call.
void on_io (std::function<void ()> task);

}  // namespace client
}  // namespace zel_sim

#endif  // ZEL_SIM_CLIENT_STATE_H

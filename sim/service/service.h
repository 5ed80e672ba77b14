// zel-storage-simd: the simulated storage manager as a service.
//
// One process holds the simulator's state (the in-process simulator of
// sim_platform.h) and serves it over D-Bus to any number of clients: the
// platform interface on their behalf, the control interface for
// zel-storage-sim.  Everything the service does happens on its main
// thread; the simulator's dispatch thread only hands its events and
// completions over to it, so that the service's own tables need no lock
// and every signal leaves after the reply of the call that caused it.
#ifndef ZEL_SIM_SERVICE_H
#define ZEL_SIM_SERVICE_H

#include "glib_ptr.h"
#include "sim_dbus.h"
#include "sim_platform.h"
#include "sim_tasks.h"

#include <cstdio>
#include <initializer_list>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace zel_sim {
namespace service {

// At most ten minutes of latency for an operation: enough to hold a
// request under way for as long as anyone watches it.
constexpr guint kMaxDelayMs = 600000;

// A setup the service made for a client and the client has not released.
struct HeldSetup {
  std::optional<std::string> storage_id;
  std::optional<std::string> app_name;
  std::optional<std::string> owner_name;
  std::string path;
};

// What one client may hold and be sent, so that no client costs the
// service more than a bounded amount of memory and time, and no reply
// exceeds what D-Bus carries.  ZEL_STORAGE_SIMD_LIMITS (NAME=N,...) lowers
// them, for tests that reach them in seconds; it never raises one.
struct Limits {
  std::size_t subscriptions = 10000;  // per client
  std::size_t requests = 1000;        // setups and releases under way, per client
  std::size_t setups = 1000;          // setups held or under way, per client
  std::size_t delayed_calls = 1000;   // calls held back by Delay, per client
  std::size_t queued = 10000;         // messages not yet written to a peer connection
  std::size_t show_bytes = 1 << 20;   // the records of one Show reply, about
};

// The limits, lowered by the environment's; a malformed setting is
// reported on @err and ignored.
Limits read_limits (FILE *err);

// A client of the platform interface and what it holds.
struct Peer {
  std::string name;  // its unique bus name, or "peer N"
  guint64 serial = 0;  // tells a client from a later one of the same name
  zel::GObjectPtr<GDBusConnection> connection;
  bool on_bus = false;
  guint watch = 0;            // bus: the watch on its name
  gulong closed_handler = 0;  // peer: its connection closing
  std::unordered_set<guint32> subscriptions;
  std::unordered_set<guint32> requests;
  std::unordered_map<guint32, guint32> releases;  // its tag -> the request
  std::vector<HeldSetup> setups;
  std::size_t setups_under_way = 0;
  std::size_t delayed_calls = 0;
  // Peer connections: messages handed to GDBus and not known to be
  // written, and how many of them the flush under way covers.
  std::size_t queued = 0;
  std::size_t flushing = 0;
  // Its process, as the bus or the socket's credentials say; 0 and empty
  // until known.
  guint32 pid = 0;
  std::string command;
};

struct SubscriptionRecord {
  std::string peer;
  guint32 tag = 0;
  guint32 model_id = 0;
  std::optional<std::string> storage_id;
};

struct RequestRecord {
  std::string peer;
  guint32 tag = 0;
  PendingDelivery::Kind kind = PendingDelivery::Kind::setup;
  std::optional<std::string> storage_id;
  std::optional<std::string> app_name;
  std::optional<std::string> owner_name;
  zel::GObjectPtr<GCancellable> cancellable;  // releases
};

class Service {
public:
  Service (GMainContext *context, const Limits &limits)
    : limits (limits), context_ (context), tasks_ (context), delayed_ (context)
  {
  }

  // The service of this process (the_service ()), made at the first call,
  // with @context and @limits.
  static Service &start (GMainContext *context, const Limits &limits);

  // The peer that sent @invocation, registered at its first call; NULL
  // with the D-Bus error returned when it may hold no more.
  Peer *peer_of (GDBusMethodInvocation *invocation);
  Peer *find_peer (const std::string &name);
  // A client connected directly.
  void add_direct_peer (GDBusConnection *connection);
  // Forgets the client of @connection, closing or closed, and what it
  // held.
  void direct_gone (GDBusConnection *connection);
  // Ends what @name held and forgets it.
  void peer_gone (const std::string &name);
  // Emits @signal of the platform interface, with @values as its
  // arguments, to @peer_name, if it is still there.
  void emit (const std::string &peer_name, const char *signal,
             std::initializer_list<GVariant *> values);
  // Counts a message handed to @peer's connection; a peer connection that
  // does not read what it is sent is closed once too much waits for it.
  void sent (Peer &peer);
  // Runs @task on the main thread, after @delay_ms; from another thread,
  // only with no delay.
  void later (guint delay_ms, std::function<void ()> task);
  // A new key for a subscription or a request: never 0.
  guint32 next_key () { return next_key_ == 0 ? (next_key_ = 2, 1) : next_key_++; }

  // Serves both interfaces on @connection.
  bool register_objects (GDBusConnection *connection, GError **error);
  void unregister_objects (GDBusConnection *connection);

  const Limits limits;
  // The reply to GetAll, kept until the storages change.
  zel::GVariantPtr listing;

  // The tables, read and changed on the main thread only.
  std::map<std::string, Peer> peers;
  // In the order of the service's ids, which count up: Show pages
  // through them.
  std::map<guint32, SubscriptionRecord> subscriptions;
  std::unordered_map<guint32, RequestRecord> requests;
  // The latency of each operation, in ms, as Delay sets it.
  guint delays[ZEL_SIM_N_OPS] = {};

private:
  void learn_credentials (Peer &peer, GDBusConnection *connection);
  // Flushes @peer's connection, counting what the flush covers.
  void flush (Peer &peer);

  GMainContext *context_;
  TaskQueue tasks_;  // also from the simulator's dispatch thread
  DelayedTasks delayed_;
  guint32 next_key_ = 1;
  guint64 next_serial_ = 1;
  guint64 direct_peers_ = 0;
  std::unordered_map<GDBusConnection *, std::string> direct_;
  std::unordered_map<GDBusConnection *, std::vector<guint>> registrations_;
};

// The service of this process; its callbacks from the simulator find it
// here.
Service &the_service ();

}  // namespace service
}  // namespace zel_sim

#endif  // ZEL_SIM_SERVICE_H

// The platform operations as the service's client performs them.
#include "sim_client.h"

#include "client_call.h"
#include "client_resubscribe.h"
#include "client_signals.h"
#include "client_state.h"
#include "sim_dbus.h"
#include "sim_errors.h"

namespace zel_sim {
namespace client {

namespace {

// The next of the tags that @next counts, never 0 (which means none),
// also once the count wraps.
guint32
take_tag (guint32 &next)
{
  guint32 tag = next++;
  if (next == 0)
    next = 1;
  return tag;
}

// The info that this thread's latest Subscribe reply carried.  A
// subscriber asks for the storage's info next (libzelstorage does, for its
// first status): that storage_get() is answered from it, so that
// subscribing costs one round trip.  Taken by the next storage_get() or
// listing of the thread; what changes after the reply reaches the
// subscription as an event.
struct Subscribed {
  std::optional<std::string> storage_id;
  InfoPtr info;
};
thread_local Subscribed last_subscribed;

// Tells the service that the release @tag is cancelled; never starts one.
void
cancel_release (guint32 tag)
{
  send_no_reply (Method::cancel_release, tuple ({ g_variant_new_uint32 (tag) }));
}

void
on_cancelled (GCancellable *, gpointer data)
{
  guint32 tag = GPOINTER_TO_UINT (data);
  ClientState &c = client ();
  {
    std::lock_guard<std::mutex> lock (c.mutex);
    auto found = c.requests.find (tag);
    if (found == c.requests.end ())
      return;
    if (!found->second.accepted)
      {
        found->second.cancel_wanted = true;
        return;
      }
  }
  cancel_release (tag);
}

gboolean
init ()
{
  GError *raw = nullptr;
  zel::GVariantPtr reply = call (Method::init, nullptr, nullptr, &raw);
  zel::GErrorPtr error (raw);
  // Only a failure the service injects refuses the initialisation; one
  // without a service lets the calls that follow say so, with an error.
  if (!reply && g_error_matches (error.get (), ZEL_SIM_ERROR, ZEL_SIM_ERROR_INJECTED))
    return FALSE;
  if (!reply && g_error_matches (error.get (), ZEL_SIM_ERROR, ZEL_SIM_ERROR_NO_SERVICE))
    keep_unanswered_init (std::move (error));
  ClientState &c = client ();
  std::lock_guard<std::mutex> lock (c.mutex);
  c.depth++;
  return TRUE;
}

gboolean
uninit ()
{
  ClientState &c = client ();
  std::lock_guard<std::mutex> lock (c.mutex);
  if (c.depth == 0)
    return FALSE;
  c.depth--;
  return TRUE;
}

bool
not_initialised (const char *function, GError **error)
{
  ClientState &c = client ();
  std::lock_guard<std::mutex> lock (c.mutex);
  if (c.depth > 0)
    return false;
  set_sim_error (error, ZEL_SIM_ERROR_NOT_INITIALISED,
                 "%s called while the storage manager is not initialised", function);
  return true;
}

guint32
subscribe (const gchar *storage_id, StorageEventFunc func, gpointer user_data, GError **error)
{
  last_subscribed = Subscribed{};
  ClientState &c = client ();
  guint32 tag;
  {
    std::lock_guard<std::mutex> lock (c.mutex);
    tag = take_tag (c.next_subscription);
    Subscription &sub = c.subscriptions[tag];
    if (storage_id != nullptr)
      sub.storage_id = std::string (storage_id);
    sub.func = func;
    sub.user_data = user_data;
    sub.establishing = true;
  }
  std::string owner;
  GError *raw = nullptr;
  zel::GVariantPtr reply = call (Method::subscribe,
                                 tuple ({ bus::nullable_bytes (storage_id),
                                          g_variant_new_uint32 (tag) }),
                                 &owner, &raw);
  bool stale = false;
  {
    std::lock_guard<std::mutex> lock (c.mutex);
    if (!reply)
      {
        c.subscriptions.erase (tag);
        g_propagate_error (error, raw);
        return 0;
      }
    auto found = c.subscriptions.find (tag);
    if (found != c.subscriptions.end ())
      {
        Subscription &sub = found->second;
        zel::GVariantPtr id (g_variant_get_child_value (reply.get (), 0));
        sub.service_id = g_variant_get_uint32 (id.get ());
        sub.owner = owner;
        sub.establishing = false;
        stale = owner != c.owner;
        zel::GVariantPtr info (g_variant_get_child_value (reply.get (), 1));
        last_subscribed.storage_id = sub.storage_id;
        last_subscribed.info = bus::read_info (info.get ());
      }
  }
  if (stale)
    on_io ([tag] { check_owner (tag); });
  return tag;
}

gboolean
unsubscribe (guint32 id, GError **error)
{
  ClientState &c = client ();
  guint32 service_id;
  {
    std::lock_guard<std::mutex> lock (c.mutex);
    auto found = c.subscriptions.find (id);
    if (found == c.subscriptions.end ())
      {
        set_sim_error (error, ZEL_SIM_ERROR_UNKNOWN_SUBSCRIPTION, "No subscription %u", id);
        return FALSE;
      }
    service_id = found->second.service_id;
    // Not subscribed at any service (it went away), or being subscribed
    // again (the reply will find it gone and end it there): nothing is
    // left to end.
    if (service_id == 0)
      {
        c.subscriptions.erase (found);
        return TRUE;
      }
  }
  GError *raw = nullptr;
  zel::GVariantPtr reply = call (Method::unsubscribe, tuple ({ g_variant_new_uint32 (service_id) }),
                                 nullptr, &raw);
  zel::GErrorPtr failure (raw);
  // A service that is gone, or one that no longer knows the subscription
  // (a new one), has ended it; a service that refuses has not.
  if (!reply && !g_error_matches (failure.get (), ZEL_SIM_ERROR, ZEL_SIM_ERROR_NO_SERVICE)
      && !g_error_matches (failure.get (), ZEL_SIM_ERROR, ZEL_SIM_ERROR_UNKNOWN_SUBSCRIPTION))
    {
      g_propagate_error (error, failure.release ());
      return FALSE;
    }
  std::lock_guard<std::mutex> lock (c.mutex);
  c.subscriptions.erase (id);
  return TRUE;
}

gboolean
request (PendingDelivery::Kind kind, const gchar *storage_id, const gchar *app_name,
         const gchar *owner_name, StorageSetupFunc setup_func, StorageReleaseFunc release_func,
         GCancellable *cancellable, gpointer user_data, GError **error)
{
  const bool release = kind == PendingDelivery::Kind::release;
  const char *function = release ? "storage_release_async" : "storage_setup_async";
  if (not_initialised (function, error))
    return FALSE;
  if (setup_func == nullptr && release_func == nullptr)
    {
      set_sim_error (error, ZEL_SIM_ERROR_INVALID_ARGUMENT, "%s: no completion function", function);
      return FALSE;
    }
  ClientState &c = client ();
  guint32 tag;
  {
    std::lock_guard<std::mutex> lock (c.mutex);
    tag = take_tag (c.next_tag);
    ServiceRequest &request = c.requests[tag];
    request.kind = kind;
    request.setup_func = setup_func;
    request.release_func = release_func;
    request.user_data = user_data;
    // Setup ignores its cancellable, as in-process.
    if (release && cancellable != nullptr)
      request.cancellable.reset (G_CANCELLABLE (g_object_ref (cancellable)));
  }
  GVariant *args;
  if (release)
    args = tuple ({ bus::nullable_bytes (storage_id), bus::nullable_bytes (app_name),
                    bus::nullable_bytes (owner_name), g_variant_new_uint32 (tag),
                    g_variant_new_boolean (g_cancellable_is_cancelled (cancellable)) });
  else
    args = tuple ({ bus::nullable_bytes (storage_id), bus::nullable_bytes (app_name),
                    bus::nullable_bytes (owner_name), g_variant_new_uint32 (tag) });
  GError *raw = nullptr;
  zel::GVariantPtr reply = call (release ? Method::release : Method::setup, args, nullptr, &raw);
  zel::GErrorPtr failure (raw);

  bool vanished = false;
  bool cancel = false;
  {
    std::lock_guard<std::mutex> lock (c.mutex);
    auto found = c.requests.find (tag);
    // Gone: its completion has come already, so it was accepted whatever
    // the call says (a reply lost to the timeout's race).
    if (found == c.requests.end ())
      return TRUE;
    if (!reply)
      {
        c.requests.erase (found);
        g_propagate_error (error, failure.release ());
        return FALSE;
      }
    found->second.accepted = true;
    vanished = found->second.vanished;
    cancel = found->second.cancel_wanted;
  }
  if (vanished)
    {
      finish (tag, vanished_error ());
      return TRUE;
    }
  if (!release || cancellable == nullptr)
    return TRUE;
  if (cancel)
    cancel_release (tag);
  // Later cancellations reach the service; the handler runs at once if the
  // cancellable is cancelled already, which the request said.
  gulong handler = g_cancellable_connect (cancellable, G_CALLBACK (on_cancelled),
                                          GUINT_TO_POINTER (tag), nullptr);
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock (c.mutex);
    auto found = c.requests.find (tag);
    if (found != c.requests.end ())
      {
        found->second.cancel_handler = handler;
        kept = true;
      }
  }
  if (!kept && handler != 0)
    g_cancellable_disconnect (cancellable, handler);
  return TRUE;
}

StorageInfo *
track (InfoPtr info)
{
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  track_info (s, info.get ());
  return info.release ();
}

}  // namespace

gboolean
init_lib_storage_manager (void)
{
  return init ();
}

gboolean
uninit_lib_storage_manager (void)
{
  return uninit ();
}

StorageInfo **
storage_get_all (GError **error)
{
  last_subscribed = Subscribed{};
  if (not_initialised ("storage_get_all", error))
    return nullptr;
  zel::GVariantPtr reply = call (Method::get_all, nullptr, nullptr, error);
  if (!reply)
    return nullptr;
  zel::GVariantPtr bytes (g_variant_get_child_value (reply.get (), 0));
  gsize n = 0;
  StorageInfo **infos = bus::read_info_list (bytes.get (), &n);
  State &s = state ();
  std::lock_guard<std::mutex> lock (s.mutex);
  track_array (s, infos, n);
  return infos;
}

StorageInfo *
storage_get (const gchar *storage_id, GError **error)
{
  Subscribed subscribed = std::move (last_subscribed);
  last_subscribed = Subscribed{};
  if (not_initialised ("storage_get", error))
    return nullptr;
  std::optional<std::string> id;
  if (storage_id != nullptr)
    id = std::string (storage_id);
  if (subscribed.info && subscribed.storage_id == id)
    return track (std::move (subscribed.info));
  zel::GVariantPtr reply = call (Method::get, tuple ({ bus::nullable_bytes (storage_id) }), nullptr,
                                 error);
  if (!reply)
    return nullptr;
  zel::GVariantPtr info (g_variant_get_child_value (reply.get (), 0));
  return track (bus::read_info (info.get ()));
}

guint32
storage_subscribe (const gchar *storage_id, guint32 flags, StorageEventFunc event_func,
                   gpointer user_data, GError **error)
{
  (void) flags;  // always 0 from the client; it means nothing here
  if (not_initialised ("storage_subscribe", error))
    return 0;
  if (event_func == nullptr)
    {
      set_sim_error (error, ZEL_SIM_ERROR_INVALID_ARGUMENT, "storage_subscribe: no event function");
      return 0;
    }
  return subscribe (storage_id, event_func, user_data, error);
}

gboolean
storage_unsubscribe (guint32 subscription_id, GError **error)
{
  if (not_initialised ("storage_unsubscribe", error))
    return FALSE;
  return unsubscribe (subscription_id, error);
}

gboolean
storage_setup_async (const gchar *storage_id, const gchar *app_name, const gchar *owner_name,
                     StorageSetupFunc completion, GCancellable *cancellable, gpointer user_data,
                     GError **error)
{
  return request (PendingDelivery::Kind::setup, storage_id, app_name, owner_name, completion, nullptr,
                  cancellable, user_data, error);
}

gboolean
storage_release_async (const gchar *storage_id, const gchar *app_name, const gchar *owner_name,
                       StorageReleaseFunc completion, GCancellable *cancellable, gpointer user_data,
                       GError **error)
{
  return request (PendingDelivery::Kind::release, storage_id, app_name, owner_name, nullptr, completion,
                  cancellable, user_data, error);
}

}  // namespace client
}  // namespace zel_sim

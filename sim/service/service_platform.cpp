/* The platform interface of the service: each call is the in-process
 * simulator's platform operation made on the caller's behalf, and each
 * event and completion goes back to the caller that it belongs to.
 *
 * The simulator delivers on its dispatch thread; the callbacks here only
 * hand what they were given to the main thread, where the tables live.
 * A completion thus always leaves after the reply of its request. */
#include "service.h"

namespace zel_sim {
namespace service {

namespace {

struct Operation {
  const char *method;
  ZelSimOp op;
};

constexpr Operation kOperations[] = {
  { "Init", ZEL_SIM_OP_INIT },        { "GetAll", ZEL_SIM_OP_GET_ALL },
  { "Get", ZEL_SIM_OP_GET },          { "Subscribe", ZEL_SIM_OP_SUBSCRIBE },
  { "Unsubscribe", ZEL_SIM_OP_UNSUBSCRIBE }, { "Setup", ZEL_SIM_OP_SETUP },
  { "Release", ZEL_SIM_OP_RELEASE },
};

bool
operation_of (const gchar *method, ZelSimOp *op)
{
  for (const Operation &o : kOperations)
    if (g_str_equal (o.method, method))
      {
        *op = o.op;
        return true;
      }
  return false;
}

void
return_limit (GDBusMethodInvocation *invocation, const char *what, std::size_t limit)
{
  g_dbus_method_invocation_return_error (invocation, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                                         "A client may hold at most %zu %s", limit, what);
}

/* Reads the (bay) arguments @first.. of @args; returns the error if one is
 * malformed. */
bool
read_names (GDBusMethodInvocation *invocation, GVariant *args,
            std::initializer_list<std::pair<std::optional<std::string> *, const char *>> names)
{
  gsize i = 0;
  for (const auto &name : names)
    {
      VariantPtr value (g_variant_get_child_value (args, i++));
      GError *raw = nullptr;
      if (!bus::read_nullable_bytes (value.get (), name.first, name.second, &raw))
        {
          ErrorPtr error (raw);
          return_error (invocation, error.get ());
          return false;
        }
    }
  return true;
}

const gchar *
c_str (const std::optional<std::string> &text)
{
  return text ? text->c_str () : nullptr;
}

GVariant *
info_reply (StorageInfo *info)
{
  return g_variant_new ("(@(ayuuuuuu))", bus::info_value (*info));
}

}  // namespace

/* A call held back counts against its client from its arrival, as one
 * under way would; it then runs as if it had just come. */
bool
Service::hold_back (GDBusMethodInvocation *invocation, const gchar *method)
{
  ZelSimOp op = ZEL_SIM_N_OPS;
  /* Setup and release are accepted at once and complete late instead. */
  if (!operation_of (method, &op) || op == ZEL_SIM_OP_SETUP || op == ZEL_SIM_OP_RELEASE
      || delays[op] == 0)
    return false;
  Peer *peer = peer_of (invocation);
  if (peer == nullptr)
    return true;
  if (peer->delayed_calls >= limits.delayed_calls)
    {
      return_limit (invocation, "delayed calls", limits.delayed_calls);
      return true;
    }
  peer->delayed_calls++;
  later (delays[op], [this, invocation, name = peer->name, serial = peer->serial] {
    Peer *held = find_peer (name);
    if (held != nullptr && held->serial == serial)
      held->delayed_calls--;
    platform_call (invocation, true);
  });
  return true;
}

void
Service::platform_call (GDBusMethodInvocation *invocation, bool delayed)
{
  const gchar *method = g_dbus_method_invocation_get_method_name (invocation);
  GVariant *args = g_dbus_method_invocation_get_parameters (invocation);
  if (!delayed && hold_back (invocation, method))
    return;
  Peer *peer = peer_of (invocation);
  if (peer == nullptr)
    return;

  GError *raw = nullptr;
  if (g_str_equal (method, "Init"))
    {
      if (!local::init_allowed (&raw))
        {
          ErrorPtr error (raw);
          return_error (invocation, error.get ());
          return;
        }
      g_dbus_method_invocation_return_value (invocation, nullptr);
    }
  else if (g_str_equal (method, "GetAll"))
    list (invocation, *peer);
  else if (g_str_equal (method, "Get"))
    {
      std::optional<std::string> id;
      if (!read_names (invocation, args, { { &id, "storage id" } }))
        return;
      StorageInfo *info = local::storage_get (c_str (id), &raw);
      ErrorPtr error (raw);
      if (info == nullptr)
        {
          return_error (invocation, error.get ());
          return;
        }
      g_dbus_method_invocation_return_value (invocation, info_reply (info));
      dispose_info (info);
    }
  else if (g_str_equal (method, "Subscribe"))
    subscribe (invocation, *peer, args);
  else if (g_str_equal (method, "Unsubscribe"))
    unsubscribe (invocation, *peer, args);
  else if (g_str_equal (method, "Setup"))
    start_request (invocation, *peer, Delivery::Kind::SETUP, args);
  else if (g_str_equal (method, "Release"))
    start_request (invocation, *peer, Delivery::Kind::RELEASE, args);
  else if (g_str_equal (method, "CancelRelease"))
    cancel_release (invocation, *peer, args);
  else
    g_dbus_method_invocation_return_error (invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                           "No method %s", method);
}

/* The listing is the same for every client until the storages change: it
 * is built once, as bytes, and each reply copies them. */
void
Service::list (GDBusMethodInvocation *invocation, Peer &peer)
{
  GError *raw = nullptr;
  if (!local::get_all_allowed (&raw))
    {
      ErrorPtr error (raw);
      return_error (invocation, error.get ());
      return;
    }
  if (!listing)
    {
      GVariantBuilder list;
      g_variant_builder_init (&list, G_VARIANT_TYPE ("a(ayuuuuuu)"));
      for (const Storage &storage : view_model ().storages)
        g_variant_builder_add_value (&list, bus::info_value (*make_info (storage)));
      listing.reset (g_variant_ref_sink (
        g_variant_new ("(@ay)", bus::packed (g_variant_builder_end (&list)))));
    }
  g_dbus_method_invocation_return_value (invocation, listing.get ());
  sent (peer);
}

/* --- Subscriptions ------------------------------------------------------- */

void
Service::subscribe (GDBusMethodInvocation *invocation, Peer &peer, GVariant *args)
{
  SubscriptionRecord record;
  if (!read_names (invocation, args, { { &record.storage_id, "storage id" } }))
    return;
  g_variant_get_child (args, 1, "u", &record.tag);
  if (peer.subscriptions.size () >= limits.subscriptions)
    {
      return_limit (invocation, "subscriptions", limits.subscriptions);
      return;
    }
  record.peer = peer.name;
  guint32 key = next_key ();
  GError *raw = nullptr;
  /* The simulator delivers on another thread, which looks the key up only
   * on this one, after this call has returned. */
  record.model_id = local::storage_subscribe (c_str (record.storage_id), 0, on_event,
                                              GUINT_TO_POINTER (key), &raw);
  ErrorPtr error (raw);
  if (record.model_id == 0)
    {
      return_error (invocation, error.get ());
      return;
    }
  /* The storage cannot go between the two: control calls run on this
   * thread too. */
  InfoPtr info = local::current_info (c_str (record.storage_id));
  if (!info)
    {
      local::end_subscription (record.model_id);
      g_dbus_method_invocation_return_error_literal (invocation, ZEL_SIM_ERROR,
                                                     ZEL_SIM_ERROR_UNKNOWN_STORAGE,
                                                     "The storage went away");
      return;
    }
  subscriptions[key] = std::move (record);
  peer.subscriptions.insert (key);
  g_dbus_method_invocation_return_value (invocation,
                                         g_variant_new ("(u@(ayuuuuuu))", key,
                                                        bus::info_value (*info)));
}

void
Service::unsubscribe (GDBusMethodInvocation *invocation, Peer &peer, GVariant *args)
{
  guint32 key = 0;
  g_variant_get (args, "(u)", &key);
  auto found = subscriptions.find (key);
  /* Only the client that subscribed may end a subscription. */
  if (found == subscriptions.end () || found->second.peer != peer.name)
    {
      g_dbus_method_invocation_return_error (invocation, ZEL_SIM_ERROR,
                                             ZEL_SIM_ERROR_UNKNOWN_SUBSCRIPTION,
                                             "No subscription %u", key);
      return;
    }
  GError *raw = nullptr;
  if (!local::storage_unsubscribe (found->second.model_id, &raw))
    {
      ErrorPtr error (raw);
      return_error (invocation, error.get ());
      return;
    }
  subscriptions.erase (found);
  peer.subscriptions.erase (key);
  g_dbus_method_invocation_return_value (invocation, nullptr);
}

void
Service::on_event (StorageInfo *info, gpointer user_data)
{
  guint32 key = GPOINTER_TO_UINT (user_data);
  std::shared_ptr<GVariant> value (g_variant_ref_sink (bus::info_value (*info)), g_variant_unref);
  Service &service = the_service ();
  service.later (0, [&service, key, info = std::move (value)] {
    auto found = service.subscriptions.find (key);
    /* Ended meanwhile: the event has nobody to go to. */
    if (found == service.subscriptions.end ())
      return;
    service.emit (found->second.peer, "StatusChanged",
                  g_variant_new ("(uu@(ayuuuuuu))", key, found->second.tag, info.get ()));
  });
}

/* --- Setups and releases ------------------------------------------------- */

void
Service::start_request (GDBusMethodInvocation *invocation, Peer &peer, Delivery::Kind kind,
                        GVariant *args)
{
  RequestRecord record;
  record.kind = kind;
  if (!read_names (invocation, args,
                   { { &record.storage_id, "storage id" },
                     { &record.app_name, "application name" },
                     { &record.owner_name, "owner name" } }))
    return;
  g_variant_get_child (args, 3, "u", &record.tag);
  if (peer.requests.size () >= limits.requests)
    {
      return_limit (invocation, "requests under way", limits.requests);
      return;
    }
  /* Each setup the service holds is kept for its client until released:
   * counted from its request on, so that requests under way cannot carry
   * a client past the limit. */
  if (kind == Delivery::Kind::SETUP && peer.setups.size () + peer.setups_under_way >= limits.setups)
    {
      return_limit (invocation, "setups", limits.setups);
      return;
    }
  record.peer = peer.name;
  guint32 key = next_key ();
  GError *raw = nullptr;
  gboolean accepted;
  if (kind == Delivery::Kind::SETUP)
    accepted = local::storage_setup_async (c_str (record.storage_id), c_str (record.app_name),
                                           c_str (record.owner_name), on_setup, nullptr,
                                           GUINT_TO_POINTER (key), &raw);
  else
    {
      gboolean cancelled = FALSE;
      g_variant_get_child (args, 4, "b", &cancelled);
      record.cancellable.reset (g_cancellable_new ());
      if (cancelled)
        g_cancellable_cancel (record.cancellable.get ());
      accepted = local::storage_release_async (c_str (record.storage_id), c_str (record.app_name),
                                               c_str (record.owner_name), on_release,
                                               record.cancellable.get (), GUINT_TO_POINTER (key),
                                               &raw);
    }
  ErrorPtr error (raw);
  if (!accepted)
    {
      return_error (invocation, error.get ());
      return;
    }
  if (kind == Delivery::Kind::RELEASE)
    {
      /* A tag used twice names the newer release. */
      peer.releases[record.tag] = key;
    }
  else
    peer.setups_under_way++;
  peer.requests.insert (key);
  requests[key] = std::move (record);
  g_dbus_method_invocation_return_value (invocation, nullptr);
}

void
Service::cancel_release (GDBusMethodInvocation *invocation, Peer &peer, GVariant *args)
{
  guint32 tag = 0;
  g_variant_get (args, "(u)", &tag);
  auto found = peer.releases.find (tag);
  if (found != peer.releases.end ())
    {
      auto request = requests.find (found->second);
      if (request != requests.end () && request->second.cancellable)
        g_cancellable_cancel (request->second.cancellable.get ());
    }
  g_dbus_method_invocation_return_value (invocation, nullptr);
}

void
Service::on_setup (guint32 success, const gchar *path, gpointer user_data, GError *error)
{
  guint32 key = GPOINTER_TO_UINT (user_data);
  std::optional<std::string> kept;
  if (path != nullptr)
    kept = std::string (path);
  auto owned = std::make_shared<ErrorPtr> (error);
  Service &service = the_service ();
  service.later (0, [&service, key, success, kept, owned] {
    service.finish_setup (key, success, kept, std::move (*owned));
  });
}

void
Service::on_release (guint32, gpointer user_data, GError *error)
{
  guint32 key = GPOINTER_TO_UINT (user_data);
  auto owned = std::make_shared<ErrorPtr> (error);
  Service &service = the_service ();
  service.later (0, [&service, key, owned] { service.release_done (key, std::move (*owned)); });
}

/* The completion leaves late if "setup" is delayed; its setup counts from
 * then on. */
void
Service::finish_setup (guint32 key, guint32 success, const std::optional<std::string> &path,
                       ErrorPtr error)
{
  guint delay = delays[ZEL_SIM_OP_SETUP];
  auto owned = std::make_shared<ErrorPtr> (std::move (error));
  later (delay, [this, key, success, path, owned] {
    auto found = requests.find (key);
    if (found == requests.end ())
      return;
    RequestRecord record = std::move (found->second);
    requests.erase (found);
    Peer *peer = find_peer (record.peer);
    /* Its client went away while it was under way: nobody holds it. */
    if (peer == nullptr)
      return;
    peer->requests.erase (key);
    peer->setups_under_way--;
    if (success != 0)
      peer->setups.push_back (
        HeldSetup{ record.storage_id, record.app_name, record.owner_name, path ? *path : "" });
    emit (record.peer, "SetupCompleted",
          g_variant_new ("(uu@(bay)@(bsis))", record.tag, success,
                         bus::nullable_bytes (path ? path->c_str () : nullptr),
                         bus::error_value (owned->get ())));
  });
}

void
Service::release_done (guint32 key, ErrorPtr error)
{
  guint delay = delays[ZEL_SIM_OP_RELEASE];
  auto owned = std::make_shared<ErrorPtr> (std::move (error));
  later (delay, [this, key, owned] { finish_release (key, std::move (*owned)); });
}

void
Service::finish_release (guint32 key, ErrorPtr error)
{
  auto found = requests.find (key);
  if (found == requests.end ())
    return;
  RequestRecord record = std::move (found->second);
  requests.erase (found);
  /* Cancelled while its completion was held back. */
  if (!error && g_cancellable_is_cancelled (record.cancellable.get ()))
    error.reset (g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled"));
  Peer *peer = find_peer (record.peer);
  if (peer == nullptr)
    return;
  peer->requests.erase (key);
  auto tag = peer->releases.find (record.tag);
  if (tag != peer->releases.end () && tag->second == key)
    peer->releases.erase (tag);
  if (!error)
    {
      /* The client's own setup of that storage for that application, if
       * the service made one; a release of a setup it never made (one of a
       * service before it) succeeds all the same. */
      auto &setups = peer->setups;
      for (auto it = setups.begin (); it != setups.end (); ++it)
        if (it->storage_id == record.storage_id && it->app_name == record.app_name)
          {
            setups.erase (it);
            break;
          }
    }
  emit (record.peer, "ReleaseCompleted",
        g_variant_new ("(uu@(bsis))", record.tag, error ? 0u : 1u, bus::error_value (error.get ())));
}

}  // namespace service
}  // namespace zel_sim

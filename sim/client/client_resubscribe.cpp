// Subscriptions made again at a new service.
#include "client_resubscribe.h"

#include "client_call.h"
#include "client_signals.h"
#include "sim_dbus.h"

namespace zel_sim {
namespace client {

namespace {

// Restores subscriptions at the current service without blocking the thread that asks.
// subscribe_again() picks those with no service id, marks them as establishing and sends a
// Subscribe for each; the reply reaches subscribed_again(), which stores the new id and posts one
// event. A reply counts only if it comes from the current owner, so an id from a service that has
// been replaced is not kept. check_owner() applies the same test to a subscription already
// recorded and sends it round again.
void
subscribed_again (GDBusConnection *connection, guint32 tag, GAsyncResult *result)
{
  GError *raw = nullptr;
  zel::GObjectPtr<GDBusMessage> reply (
      g_dbus_connection_send_message_with_reply_finish (connection, result, &raw));
  zel::GErrorPtr error (raw);
  // An error reply still arrives as a message, so it has to be turned into an error here. The id
  // then stays 0, which below means that nothing was subscribed.
  if (reply && g_dbus_message_to_gerror (reply.get (), &raw))
    {
      error.reset (raw);
      reply.reset ();
    }
  guint32 service_id = 0;
  InfoPtr info;
  const gchar *sender = nullptr;
  if (reply)
    {
      zel::GVariantPtr body = reply_body (Method::subscribe, reply.get (), &sender);
      if (body)
        {
          zel::GVariantPtr id_value (g_variant_get_child_value (body.get (), 0));
          zel::GVariantPtr info_value (g_variant_get_child_value (body.get (), 1));
          service_id = g_variant_get_uint32 (id_value.get ());
          info = bus::read_info (info_value.get ());
        }
    }

  ClientState &c = client ();
  std::vector<PendingDelivery> event;
  bool orphan = false;
  {
    std::lock_guard<std::mutex> lock (c.mutex);
    // Looked up by tag, since the entry may have been erased while the call was under way.
    auto found = c.subscriptions.find (tag);
    if (found == c.subscriptions.end ())
      orphan = service_id != 0;  // unsubscribed meanwhile
    else
      {
        Subscription &sub = found->second;
        sub.establishing = false;
        // A peer connection has no sender, so the reply is taken as the current owner's. On a bus,
        // a reply from ":1.5" when the owner is now ":1.9" leaves the id at 0, and with
        // establishing cleared the next subscribe_again() picks it up.
        std::string owner = sender != nullptr ? sender : c.owner;
        if (service_id != 0 && owner == c.owner)
          {
            sub.service_id = service_id;
            sub.owner = owner;
            // One event, so that the application sees the words of the
            // service it has now.
            event.push_back (status_event (sub, std::move (info)));
          }
        // Otherwise the service is gone already, or the storage with it:
        // the next service is asked again.
      }
  }
  if (orphan)
    send_no_reply (Method::unsubscribe, tuple ({ g_variant_new_uint32 (service_id) }));
  post_to_thread (std::move (event));
}

void
on_subscribed_again (GObject *source, GAsyncResult *result, gpointer tag)
{
  subscribed_again (G_DBUS_CONNECTION (source), GPOINTER_TO_UINT (tag), result);
}

}  // namespace

// Marking entries under the lock keeps a second run from sending another Subscribe for the same
// tag. Tags and storage ids are copied because the map may change once the lock is released for
// sending.
void
subscribe_again ()
{
  ClientState &c = client ();
  std::vector<std::pair<guint32, std::optional<std::string>>> wanted;
  Link link;
  {
    std::lock_guard<std::mutex> lock (c.mutex);
    if (!c.at_service (&link))
      return;
    for (auto &entry : c.subscriptions)
      if (entry.second.service_id == 0 && !entry.second.establishing)
        {
          entry.second.establishing = true;
          wanted.emplace_back (entry.first, entry.second.storage_id);
        }
  }
  for (const auto &entry : wanted)
    {
      const std::optional<std::string> &id = entry.second;
      zel::GObjectPtr<GDBusMessage> message
          = method_call (link, Method::subscribe,
                         tuple ({ bus::nullable_bytes (id ? id->c_str () : nullptr),
                                  g_variant_new_uint32 (entry.first) }));
      // The tag travels as the user data, not a pointer to the entry, which may be gone when the
      // reply comes.
      g_dbus_connection_send_message_with_reply (link.connection.get (), message.get (),
                                                 G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                 bus::kCallTimeoutMs, nullptr, nullptr,
                                                 on_subscribed_again,
                                                 GUINT_TO_POINTER (entry.first));
    }
}

// Clearing the id is what makes subscribe_again() take the entry, as it skips those with one. It
// is called after unlocking, since it locks the mutex itself.
void
check_owner (guint32 tag)
{
  ClientState &c = client ();
  bool again = false;
  {
    std::lock_guard<std::mutex> lock (c.mutex);
    auto found = c.subscriptions.find (tag);
    if (found != c.subscriptions.end () && found->second.service_id != 0
        && found->second.owner != c.owner)
      {
        found->second.service_id = 0;
        found->second.owner.clear ();
        again = true;
      }
  }
  if (again)
    subscribe_again ();
}

}  // namespace client
}  // namespace zel_sim

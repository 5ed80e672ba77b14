// ZelStorageMonitor: one per thread-default main context, the storages it
// watches, and its signals, emitted in that context: storage-changed, and
// storage-added and storage-removed while it lists.
#include "monitor.h"

#include <atomic>
#include <new>

#include "list_storages.h"
#include "main_context.h"
#include "messages.h"
#include "no_destructor.h"
#include "setup_request.h"
#include "storage_listing.h"

using namespace zel_glib;

struct _ZelStorageMonitor {
  GObject parent_instance;
  GMainContext *context;                // owned
  std::shared_ptr<MonitorLink> link;    // constructed in _init, destroyed in _finalize
  std::atomic<bool> listing;            // constructed in _init
  std::atomic<guint> listing_interval;  // constructed in _init
};

G_DEFINE_FINAL_TYPE (ZelStorageMonitor, zel_storage_monitor, G_TYPE_OBJECT)

namespace {

enum { storage_changed, storage_added, storage_removed, n_signals };
guint signals[n_signals];

enum { prop_0, prop_listing, prop_listing_interval, n_props };
GParamSpec *properties[n_props];

// The monitor of each main context, while it lives.  Under layer_lock().
using Monitors = std::map<GMainContext *, ZelStorageMonitor *>;

Monitors &
monitors ()
{
  static zel::NoDestructor<Monitors> map;
  return *map;
}

// Tells watches of one storage id apart.  Under layer_lock().
guint64 next_token = 1;

// The four status words as one event left them, read when it was
// delivered; a word that could not be read is not known.
struct EventWords {
  bool known[4] = {};
  guint32 value[4] = {};
};

// The storage-changed emission under way on this thread, whose handlers
// read the words its event left.
struct Emission {
  const ZelStorageMonitor *monitor;
  const std::string *storage_id;
  const EventWords *words;
  const Emission *outer;  // a handler may iterate the context into another
};
thread_local const Emission *current_emission = nullptr;

void
emit_change (const std::shared_ptr<MonitorLink> &link, const std::string &storage_id, guint64 token,
             const std::shared_ptr<const EventWords> &words)
{
  zel::GObjectPtr<ZelStorageMonitor> monitor;
  {
    LayerGuard guard (layer_lock ());
    if (link->object == nullptr)
      return;
    auto it = link->watched.find (storage_id);
    if (it == link->watched.end () || it->second != token)
      return;
    monitor = zel::new_ref (link->object);
  }
  const Emission emission{ monitor.get (), &storage_id, words.get (), current_emission };
  current_emission = &emission;
  g_signal_emit (monitor.get (), signals[storage_changed], 0, storage_id.c_str ());
  current_emission = emission.outer;
}

// The word of @storage_id that the emission under way on this thread
// carries for @monitor, if any.
const guint32 *
emitted_word (const ZelStorageMonitor *monitor, const gchar *storage_id,
              ZELStorageStatusEventId word)
{
  for (const Emission *e = current_emission; e != nullptr; e = e->outer)
    if (e->monitor == monitor && e->words != nullptr && storage_id != nullptr
        && *e->storage_id == storage_id)
      {
        const auto i = static_cast<std::size_t> (word);
        if (i < G_N_ELEMENTS (e->words->value) && e->words->known[i])
          return &e->words->value[i];
        return nullptr;
      }
  return nullptr;
}

// The monitor of @link, while it is in use, as a reference.
zel::GObjectPtr<ZelStorageMonitor>
monitor_of (const MonitorLink &link)
{
  LayerGuard guard (layer_lock ());
  if (link.object == nullptr)
    return zel::GObjectPtr<ZelStorageMonitor> ();
  return zel::new_ref (link.object);
}

// Removes @link's watch of @entry and lets @entry go on without it.
void
drop_watch (MonitorLink &link, const std::shared_ptr<StorageEntry> &entry, guint64 token,
            Deferred &later)
{
  auto &watches = entry->watches;
  for (auto it = watches.begin (); it != watches.end (); ++it)
    if (it->link.get () == &link && it->token == token)
      {
        watches.erase (it);
        break;
      }
  advance_entry (entry, later);
}

gboolean
fail_invalid (GError **error, const gchar *message)
{
  g_set_error_literal (error, ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, message);
  return FALSE;
}

void
emit_listed (const std::shared_ptr<MonitorLink> &link, guint64 token,
             const std::vector<ListedChange> &changes)
{
  // Checked before each emission: a handler may turn the listing off, or
  // off and on again, which starts a new report of every storage.
  for (const ListedChange &change : changes)
    {
      if (!listing_current (link.get (), token))
        return;
      zel::GObjectPtr<ZelStorageMonitor> monitor = monitor_of (*link);
      if (!monitor)
        return;
      g_signal_emit (monitor.get (), signals[change.added ? storage_added : storage_removed], 0,
                     change.storage_id.c_str ());
    }
}

}  // namespace

namespace zel_glib {

namespace {

// The words of @storage_id as libzelstorage keeps them now.  Under the
// lock, which comes before libzelstorage's, as everywhere in this layer.
std::shared_ptr<const EventWords>
read_event_words (const gchar *storage_id)
{
  auto words = std::make_shared<EventWords> ();
  for (std::size_t i = 0; i < G_N_ELEMENTS (words->value); i++)
    {
      GError *error = nullptr;
      words->value[i] = static_cast<guint32> (
        zel_storage_get_status (storage_id, static_cast<ZELStorageStatusEventId> (i), &error));
      words->known[i] = error == nullptr;
      g_clear_error (&error);
    }
  return words;
}

}  // namespace

void
deliver_event (StorageEntry &entry)
{
  // A storage held for a setup alone has no handler to read them.
  if (entry.watches.empty ())
    return;
  std::shared_ptr<const EventWords> words = read_event_words (entry.storage_id.c_str ());
  for (const StorageEntry::Watch &watch : entry.watches)
    if (watch.link->object != nullptr)
      zel::post (watch.link->context, G_PRIORITY_DEFAULT,
                 [link = watch.link, id = entry.storage_id, token = watch.token,
                  words] (GMainContext *) { emit_change (link, id, token, words); });
}

}  // namespace zel_glib

static void
zel_storage_monitor_init (ZelStorageMonitor *self)
{
  ::new (&self->link) std::shared_ptr<MonitorLink> (std::make_shared<MonitorLink> ());
  ::new (&self->listing) std::atomic<bool> (false);
  ::new (&self->listing_interval) std::atomic<guint> (kListingInterval);
}

// Every monitor belongs to the thread-default context it was made in, also
// one that g_object_new() made rather than zel_storage_monitor_get(); only
// the latter is the one that context's callers share.
static void
zel_storage_monitor_constructed (GObject *object)
{
  ZelStorageMonitor *self = ZEL_STORAGE_MONITOR (object);
  G_OBJECT_CLASS (zel_storage_monitor_parent_class)->constructed (object);
  self->context = g_main_context_ref_thread_default ();
  LayerGuard guard (layer_lock ());
  self->link->object = self;
  self->link->context = self->context;
}

static void
zel_storage_monitor_dispose (GObject *object)
{
  ZelStorageMonitor *self = ZEL_STORAGE_MONITOR (object);
  {
    // Under the lock, through which zel_storage_monitor_get() and the
    // deliveries take their references: while the last one is being
    // dropped, a reference taken meanwhile keeps the monitor alive (the
    // count is above 1 then) and it stays in use; otherwise no one can
    // find it any more.
    LayerGuard guard (layer_lock ());
    if (g_atomic_int_get (reinterpret_cast<gint *> (&object->ref_count)) == 1
        && self->link->object == self)
      {
        self->link->object = nullptr;
        auto it = monitors ().find (self->context);
        if (it != monitors ().end () && it->second == self)
          monitors ().erase (it);
      }
  }
  G_OBJECT_CLASS (zel_storage_monitor_parent_class)->dispose (object);
}

static void
zel_storage_monitor_finalize (GObject *object)
{
  ZelStorageMonitor *self = ZEL_STORAGE_MONITOR (object);
  listing_stop (self->link.get ());
  {
    Deferred later;
    LayerGuard guard (layer_lock ());
    MonitorLink &link = *self->link;
    std::map<std::string, guint64> watched;
    watched.swap (link.watched);
    for (const auto &w : watched)
      if (auto entry = find_entry (w.first.c_str ()))
        drop_watch (link, entry, w.second, later);
  }
  self->link.~shared_ptr ();
  self->listing.~atomic ();
  self->listing_interval.~atomic ();
  g_main_context_unref (self->context);
  G_OBJECT_CLASS (zel_storage_monitor_parent_class)->finalize (object);
}

static void
zel_storage_monitor_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *param)
{
  ZelStorageMonitor *self = ZEL_STORAGE_MONITOR (object);
  switch (prop_id)
    {
    case prop_listing:
      g_value_set_boolean (value, self->listing);
      break;
    case prop_listing_interval:
      g_value_set_uint (value, self->listing_interval);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, param);
    }
}

static void
zel_storage_monitor_set_property (GObject *object, guint prop_id, const GValue *value,
                                  GParamSpec *param)
{
  ZelStorageMonitor *self = ZEL_STORAGE_MONITOR (object);
  switch (prop_id)
    {
    case prop_listing:
      zel_storage_monitor_set_listing (self, g_value_get_boolean (value));
      break;
    case prop_listing_interval:
      zel_storage_monitor_set_listing_interval (self, g_value_get_uint (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, param);
    }
}

static void
zel_storage_monitor_class_init (ZelStorageMonitorClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  object_class->constructed = zel_storage_monitor_constructed;
  object_class->dispose = zel_storage_monitor_dispose;
  object_class->finalize = zel_storage_monitor_finalize;
  object_class->get_property = zel_storage_monitor_get_property;
  object_class->set_property = zel_storage_monitor_set_property;

  auto flags = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_EXPLICIT_NOTIFY
                                         | G_PARAM_STATIC_STRINGS);
  properties[prop_listing] = g_param_spec_boolean ("listing", nullptr, nullptr, FALSE, flags);
  properties[prop_listing_interval] = g_param_spec_uint ("listing-interval", nullptr, nullptr, 1,
                                                         G_MAXUINT, kListingInterval, flags);
  g_object_class_install_properties (object_class, n_props, properties);

  signals[storage_changed] = g_signal_new ("storage-changed", G_TYPE_FROM_CLASS (klass),
                                           G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                                           G_TYPE_NONE, 1, G_TYPE_STRING);
  signals[storage_added] = g_signal_new ("storage-added", G_TYPE_FROM_CLASS (klass),
                                         G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                                         G_TYPE_NONE, 1, G_TYPE_STRING);
  signals[storage_removed] = g_signal_new ("storage-removed", G_TYPE_FROM_CLASS (klass),
                                           G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                                           G_TYPE_NONE, 1, G_TYPE_STRING);
}

ZelStorageMonitor *
zel_storage_monitor_get (void) noexcept
{
  zel::GMainContextPtr context (g_main_context_ref_thread_default ());
  LayerGuard guard (layer_lock ());
  auto it = monitors ().find (context.get ());
  if (it != monitors ().end ())
    return zel::new_ref (it->second).release ();
  auto *self = static_cast<ZelStorageMonitor *> (g_object_new (ZEL_STORAGE_TYPE_MONITOR, nullptr));
  monitors ()[self->context] = self;
  return self;
}

gchar **
zel_storage_monitor_list (ZelStorageMonitor *monitor, GError **error) noexcept
{
  g_return_val_if_fail (ZEL_STORAGE_IS_MONITOR (monitor), nullptr);
  return list_storages (error).release ();
}

gboolean
zel_storage_monitor_watch (ZelStorageMonitor *monitor, const gchar *storage_id,
                           GError **error) noexcept
{
  g_return_val_if_fail (ZEL_STORAGE_IS_MONITOR (monitor), FALSE);
  if (storage_id == nullptr)
    return fail_invalid (error, zel::message::invalid_argument);

  LayerGuard guard (layer_lock ());
  MonitorLink &link = *monitor->link;
  if (link.watched.count (storage_id) != 0)
    {
      g_set_error_literal (error, ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED,
                           zel::message::already_subscribed);
      return FALSE;
    }
  std::shared_ptr<StorageEntry> entry = find_or_add_entry (storage_id);
  guint64 token = next_token++;
  // Watching before subscribing: an event delivered inside the
  // subscription is this watch's first.
  link.watched[storage_id] = token;
  entry->watches.push_back ({ monitor->link, token });
  if (ensure_subscribed (entry, error))
    return TRUE;
  link.watched.erase (storage_id);
  entry->watches.pop_back ();
  forget_if_unused (entry);
  return FALSE;
}

gboolean
zel_storage_monitor_unwatch (ZelStorageMonitor *monitor, const gchar *storage_id,
                             GError **error) noexcept
{
  g_return_val_if_fail (ZEL_STORAGE_IS_MONITOR (monitor), FALSE);
  if (storage_id == nullptr)
    return fail_invalid (error, zel::message::invalid_argument);

  Deferred later;
  LayerGuard guard (layer_lock ());
  MonitorLink &link = *monitor->link;
  auto it = link.watched.find (storage_id);
  if (it == link.watched.end ())
    return fail_invalid (error, "Storage not watched");
  guint64 token = it->second;
  link.watched.erase (it);
  if (auto entry = find_entry (storage_id))
    drop_watch (link, entry, token, later);
  return TRUE;
}

guint32
zel_storage_monitor_get_status (ZelStorageMonitor *monitor, const gchar *storage_id,
                                ZELStorageStatusEventId word, GError **error) noexcept
{
  g_return_val_if_fail (ZEL_STORAGE_IS_MONITOR (monitor), 0);
  if (const guint32 *emitted = emitted_word (monitor, storage_id, word))
    return *emitted;
  GError *local = nullptr;
  // The word as libzelstorage keeps it, in a gboolean: every bit counts.
  guint32 value = static_cast<guint32> (zel_storage_get_status (storage_id, word, &local));
  if (local != nullptr)
    {
      g_propagate_error (error, local);
      return 0;
    }
  return value;
}

void
zel_storage_monitor_setup_async (ZelStorageMonitor *monitor, const gchar *storage_id,
                                 GCancellable *cancellable, GAsyncReadyCallback callback,
                                 gpointer user_data) noexcept
{
  g_return_if_fail (ZEL_STORAGE_IS_MONITOR (monitor));
  g_return_if_fail (cancellable == nullptr || G_IS_CANCELLABLE (cancellable));
  zel::GObjectPtr<GTask> task (g_task_new (monitor, cancellable, callback, user_data));
  g_task_set_source_tag (task.get (), reinterpret_cast<gpointer> (zel_storage_monitor_setup_async));
  g_task_set_name (task.get (), "zel_storage_monitor_setup_async");
  if (storage_id == nullptr)
    {
      g_task_return_new_error (task.get (), ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_INVALID_ARGUMENT,
                               "%s", zel::message::invalid_argument);
      return;
    }
  start_setup_request (std::move (task), storage_id);
}

ZelStorageMount *
zel_storage_monitor_setup_finish (ZelStorageMonitor *monitor, GAsyncResult *result,
                                  GError **error) noexcept
{
  g_return_val_if_fail (ZEL_STORAGE_IS_MONITOR (monitor), nullptr);
  g_return_val_if_fail (g_task_is_valid (result, monitor), nullptr);
  g_return_val_if_fail (g_async_result_is_tagged (result, reinterpret_cast<gpointer> (
                                                            zel_storage_monitor_setup_async)),
                        nullptr);
  return finish_setup_request (G_TASK (result), error);
}

gboolean
zel_storage_monitor_get_listing (ZelStorageMonitor *monitor) noexcept
{
  g_return_val_if_fail (ZEL_STORAGE_IS_MONITOR (monitor), FALSE);
  return monitor->listing;
}

void
zel_storage_monitor_set_listing (ZelStorageMonitor *monitor, gboolean listing) noexcept
{
  g_return_if_fail (ZEL_STORAGE_IS_MONITOR (monitor));
  bool on = listing != FALSE;
  if (monitor->listing.exchange (on) == on)
    return;
  if (on)
    listing_start (monitor->link, monitor->listing_interval, emit_listed);
  else
    listing_stop (monitor->link.get ());
  g_object_notify_by_pspec (G_OBJECT (monitor), properties[prop_listing]);
}

guint
zel_storage_monitor_get_listing_interval (ZelStorageMonitor *monitor) noexcept
{
  g_return_val_if_fail (ZEL_STORAGE_IS_MONITOR (monitor), kListingInterval);
  return monitor->listing_interval;
}

void
zel_storage_monitor_set_listing_interval (ZelStorageMonitor *monitor, guint interval_ms) noexcept
{
  g_return_if_fail (ZEL_STORAGE_IS_MONITOR (monitor));
  g_return_if_fail (interval_ms > 0);
  if (monitor->listing_interval.exchange (interval_ms) == interval_ms)
    return;
  listing_set_interval (monitor->link.get (), interval_ms);
  g_object_notify_by_pspec (G_OBJECT (monitor), properties[prop_listing_interval]);
}

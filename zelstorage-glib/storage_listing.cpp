// The listing thread: zel_storage_list() at an interval, compared with the
// list each monitor saw last.
#include "storage_listing.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "main_context.h"
#include "no_destructor.h"

namespace zel_glib {

namespace {

using Clock = std::chrono::steady_clock;

struct Listener {
  std::shared_ptr<MonitorLink> link;
  ListedHandler emit;
  guint interval_ms;
  guint64 token;
  // The storages this monitor was last told of, in listing order.
  std::vector<std::string> known;
};

// One batch of changes for one monitor, to post once the lock is
// released.
struct Batch {
  std::shared_ptr<MonitorLink> link;
  ListedHandler emit;
  guint64 token;
  std::vector<ListedChange> changes;
};

class Lister {
 public:
  void start (const std::shared_ptr<MonitorLink> &link, guint interval_ms, ListedHandler emit)
  {
    std::lock_guard<std::mutex> lock (mutex_);
    for (const Listener &l : listeners_)
      if (l.link == link)
        return;
    listeners_.push_back ({ link, emit, interval_ms, next_token_++, {} });
    list_now_ = true;
    if (!thread_.joinable ())
      thread_ = std::thread ([this] { run (); });
    wake_.notify_one ();
  }

  void set_interval (const MonitorLink *link, guint interval_ms)
  {
    std::lock_guard<std::mutex> lock (mutex_);
    for (Listener &l : listeners_)
      if (l.link.get () == link)
        l.interval_ms = interval_ms;
    wake_.notify_one ();
  }

  void stop (const MonitorLink *link)
  {
    std::shared_ptr<MonitorLink> last;  // let go of outside the lock
    std::unique_lock<std::mutex> lock (mutex_);
    auto it = std::find_if (listeners_.begin (), listeners_.end (),
                            [link] (const Listener &l) { return l.link.get () == link; });
    if (it == listeners_.end ())
      return;
    last = std::move (it->link);
    listeners_.erase (it);
    // A listing under way is waited for: once the call returns, the
    // storage manager is asked no more on this monitor's behalf, and
    // nothing at all once no monitor lists.
    idle_.wait (lock, [this] { return !in_listing_; });
  }

  bool current (const MonitorLink *link, guint64 token)
  {
    std::lock_guard<std::mutex> lock (mutex_);
    for (const Listener &l : listeners_)
      if (l.link.get () == link)
        return l.token == token;
    return false;
  }

 private:
  // The thread, once started, stays for the process: while no monitor
  // lists, it waits and costs nothing.
  [[noreturn]] void run ()
  {
    std::unique_lock<std::mutex> lock (mutex_);
    for (;;)
      {
        if (listeners_.empty ())
          wake_.wait (lock);
        else if (!list_now_)
          wake_.wait_until (lock, last_listing_ + shortest_interval ());
        if (listeners_.empty ()
            || (!list_now_ && Clock::now () < last_listing_ + shortest_interval ()))
          continue;
        list_now_ = false;
        last_listing_ = Clock::now ();
        in_listing_ = true;
        lock.unlock ();
        GError *error = nullptr;
        GList *ids = zel_storage_list (&error);
        lock.lock ();
        in_listing_ = false;
        idle_.notify_all ();
        bool newly_failing = false;
        std::vector<Batch> batches = compare (ids, error, newly_failing);
        lock.unlock ();
        // A storage manager's failure at run time is no programming error:
        // a warning would abort an application run with fatal warnings.
        if (newly_failing)
          g_debug ("Listing the storages failed: %s; storage-added and storage-removed wait for a "
                   "listing that succeeds",
                   error->message);
        g_list_free_full (ids, g_free);
        if (error != nullptr)
          g_error_free (error);
        post_batches (batches);
        lock.lock ();
      }
  }

  std::chrono::milliseconds shortest_interval () const
  {
    guint shortest = G_MAXUINT;
    for (const Listener &l : listeners_)
      shortest = std::min (shortest, l.interval_ms);
    return std::chrono::milliseconds (shortest);
  }

  // The changes of every listener since its last listing.  A listing that
  // returns nothing with an error failed: the lists stay as they were, so
  // that the next listing that succeeds reports what changed meanwhile;
  // @newly_failing is set for the first failure after a success, which is
  // warned of once.  One that returns storages with an error (this
  // application's name could not be read) has listed them.  Caller holds
  // the lock.
  std::vector<Batch> compare (GList *ids, const GError *error, bool &newly_failing)
  {
    std::vector<Batch> batches;
    if (ids == nullptr && error != nullptr)
      {
        newly_failing = !failing_;
        failing_ = true;
        return batches;
      }
    failing_ = false;
    std::vector<std::string> now;
    std::set<std::string> seen;
    for (GList *l = ids; l != nullptr; l = l->next)
      if (seen.insert (static_cast<const char *> (l->data)).second)
        now.emplace_back (static_cast<const char *> (l->data));

    for (Listener &listener : listeners_)
      {
        Batch batch{ listener.link, listener.emit, listener.token, {} };
        std::set<std::string> before (listener.known.begin (), listener.known.end ());
        for (const std::string &id : listener.known)
          if (seen.count (id) == 0)
            batch.changes.push_back ({ false, id });
        for (const std::string &id : now)
          if (before.count (id) == 0)
            batch.changes.push_back ({ true, id });
        listener.known = now;
        if (!batch.changes.empty ())
          batches.push_back (std::move (batch));
      }
    return batches;
  }

  // A monitor's main context lives as long as the monitor: posting to it
  // is safe while the monitor is found under layer_lock().
  static void post_batches (std::vector<Batch> &batches)
  {
    LayerGuard guard (layer_lock ());
    for (Batch &batch : batches)
      if (batch.link->object != nullptr)
        zel::post (batch.link->context, G_PRIORITY_DEFAULT,
                   [emit = batch.emit, link = batch.link, token = batch.token,
                    changes = std::move (batch.changes)] (GMainContext *) {
                     emit (link, token, changes);
                   });
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::thread thread_;
  std::vector<Listener> listeners_;
  guint64 next_token_ = 1;
  bool list_now_ = false;
  bool in_listing_ = false;
  bool failing_ = false;
  Clock::time_point last_listing_;
};

Lister &
lister ()
{
  static zel::NoDestructor<Lister> the_lister;
  return *the_lister;
}

}  // namespace

void
listing_start (const std::shared_ptr<MonitorLink> &link, guint interval_ms, ListedHandler emit)
{
  lister ().start (link, interval_ms, emit);
}

void
listing_set_interval (const MonitorLink *link, guint interval_ms)
{
  lister ().set_interval (link, interval_ms);
}

void
listing_stop (const MonitorLink *link)
{
  lister ().stop (link);
}

bool
listing_current (const MonitorLink *link, guint64 token)
{
  return lister ().current (link, token);
}

}  // namespace zel_glib

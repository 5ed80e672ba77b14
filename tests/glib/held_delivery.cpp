// Deliveries of libzelstorage held at the end of their callback.
#include "held_delivery.h"

#include <dlfcn.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "no_destructor.h"
#include "sim_fixture.h"

namespace {

// State shared by the wrapped callbacks, which wait in stop_here(), and by HeldDelivery, which
// arms, observes and releases them. The mutex guards every field; the one condition variable
// signals a delivery arriving, the release, and a delivery leaving.
struct Hold {
  std::mutex mutex;
  std::condition_variable cv;
  int kinds = 0;  // what is held
  int held = 0;   // deliveries waiting now
  bool released = false;
};

// Never destroyed, like the wrappers below: a delivery may still stop here
// while the process exits.
Hold &
hold ()
{
  static zel::NoDestructor<Hold> h;
  return *h;
}

void
stop_here (zel_test::HeldDelivery::Kind kind)
{
  Hold &h = hold ();
  std::unique_lock<std::mutex> lock (h.mutex);
  // kinds is a bit mask: with kinds 3, a release (2) gives 3 & 2 = 2 and stops; with kinds 1 it
  // gives 0 and passes. After Release() later deliveries pass too.
  if ((h.kinds & kind) == 0 || h.released)
    return;
  h.held++;
  // Wakes WaitHeld(); the notification after the decrement wakes the destructor, which waits for
  // held to reach 0.
  h.cv.notify_all ();
  h.cv.wait (lock, [&h] { return h.released; });
  h.held--;
  h.cv.notify_all ();
}

struct WrappedEvent {
  ZELStorageSubscriptionCallback callback;
  gpointer user_data;
};
struct WrappedRelease {
  ZELStorageReleaseCallback callback;
  gpointer user_data;
};

// A subscription's wrapper lives as long as the process: the test cannot
// know when libzelstorage is done with it.
std::vector<std::unique_ptr<WrappedEvent>> &
event_wrappers ()
{
  static zel::NoDestructor<std::vector<std::unique_ptr<WrappedEvent>>> wrappers;
  return *wrappers;
}

void
held_event_cb (const gchar *storage_id, gpointer user_data, GError *error)
{
  auto *wrapped = static_cast<WrappedEvent *> (user_data);
  wrapped->callback (storage_id, wrapped->user_data, error);
  stop_here (zel_test::HeldDelivery::events);
}

void
held_release_cb (gpointer user_data, GError *error)
{
  // Takes back the ownership given up in zel_storage_release_async(), so the wrapper is freed when
  // this callback returns, after any hold.
  std::unique_ptr<WrappedRelease> wrapped (static_cast<WrappedRelease *> (user_data));
  wrapped->callback (wrapped->user_data, error);
  stop_here (zel_test::HeldDelivery::releases);
}

bool
holding (zel_test::HeldDelivery::Kind kind)
{
  Hold &h = hold ();
  std::lock_guard<std::mutex> lock (h.mutex);
  // Asked when a call is made, so a callback registered while nothing is held is passed on
  // unwrapped and can't be stopped later.
  return (h.kinds & kind) != 0 && !h.released;
}

template <typename F>
F
real (const char *name)
{
  // RTLD_NEXT looks past this program's own definition; an ordinary lookup could find the wrapper
  // itself and recurse.
  return reinterpret_cast<F> (dlsym (RTLD_NEXT, name));
}

}  // namespace

extern "C" guint
zel_storage_subscribe (const gchar *storage_id, ZELStorageSubscriptionCallback callback,
                       gpointer user_data, GError **error) noexcept
{
  using Subscribe = guint (*) (const gchar *, ZELStorageSubscriptionCallback, gpointer, GError **);
  static Subscribe subscribe = real<Subscribe> ("zel_storage_subscribe");
  if (callback == nullptr || !holding (zel_test::HeldDelivery::events))
    return subscribe (storage_id, callback, user_data, error);
  // Each wrapper is its own allocation, so the pointer handed out stays valid when the vector
  // grows.
  event_wrappers ().push_back (
    std::make_unique<WrappedEvent> (WrappedEvent{ callback, user_data }));
  return subscribe (storage_id, held_event_cb, event_wrappers ().back ().get (), error);
}

extern "C" gboolean
zel_storage_release_async (ZELStorage *storage, ZELStorageReleaseCallback callback,
                           gpointer user_data, GError **error) noexcept
{
  using ReleaseAsync = gboolean (*) (ZELStorage *, ZELStorageReleaseCallback, gpointer, GError **);
  static ReleaseAsync release = real<ReleaseAsync> ("zel_storage_release_async");
  if (callback == nullptr || !holding (zel_test::HeldDelivery::releases))
    return release (storage, callback, user_data, error);
  auto wrapped = std::make_unique<WrappedRelease> (WrappedRelease{ callback, user_data });
  gboolean started = release (storage, held_release_cb, wrapped.get (), error);
  // If the completion already ran inside the call, the wrapper is gone by now; release() only
  // forgets the pointer and doesn't touch it. When the start fails, the unique_ptr frees the
  // wrapper.
  if (started)
    wrapped.release ();  // held_release_cb's now
  return started;
}

namespace zel_test {

HeldDelivery::HeldDelivery (int kinds)
{
  Hold &h = hold ();
  std::lock_guard<std::mutex> lock (h.mutex);
  h.kinds = kinds;
  h.released = false;
}

HeldDelivery::~HeldDelivery ()
{
  // Must come before the lock below, since Release() takes the same non-recursive mutex.
  Release ();
  Hold &h = hold ();
  std::unique_lock<std::mutex> lock (h.mutex);
  // The held ones leave before the next test holds again.
  h.cv.wait_for (lock, kPatience, [&h] { return h.held == 0; });
  h.kinds = 0;
}

bool
HeldDelivery::WaitHeld ()
{
  Hold &h = hold ();
  std::unique_lock<std::mutex> lock (h.mutex);
  // False on timeout; held counts deliveries waiting now, not those that have already left.
  return h.cv.wait_for (lock, kPatience, [&h] { return h.held > 0; });
}

void
HeldDelivery::Release ()
{
  Hold &h = hold ();
  std::lock_guard<std::mutex> lock (h.mutex);
  h.released = true;
  h.cv.notify_all ();
}

}  // namespace zel_test

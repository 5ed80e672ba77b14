/*
 * Defines six storage manager calls in the executable, each of which either passes the call on to
 * the next definition or answers it on the spot. One process-wide switch decides for setup and
 * release, another for subscribing and storage_get. Disposal and unsubscription ignore the
 * switches and go by the info's address or the id they are given. Each successful subscription,
 * whoever answers it, overwrites the pair that last_subscription reads.
 */
#include "platform_probe.h"

#include <dlfcn.h>

#include <atomic>

namespace {

std::atomic<StorageEventFunc> last_func{ nullptr };
std::atomic<gpointer> last_user_data{ nullptr };
// Both switches start off, so calls reach the simulator until a case asks otherwise.
std::atomic<bool> answer_here{ false };
std::atomic<bool> answer_subscriptions{ false };
// The subscription ids the executable hands out, far from the simulator's.
constexpr guint32 kFirstProbeId = 0x80000000u;
std::atomic<guint32> next_probe_id{ kFirstProbeId };
// The info handed out for a subscription answered here; never freed.
thread_local StorageInfo probe_info;

// The next definition after the executable's own: the simulator's.
template <typename Func>
Func
simulator (const char *name) noexcept
{
  // Callers keep the result in a function-local static, so each symbol is looked up once, on the
  // first call, even when that call is answered here.
  return reinterpret_cast<Func> (dlsym (RTLD_NEXT, name));
}

using SubscribeFunc = guint32 (*) (const gchar *, guint32, StorageEventFunc, gpointer, GError **);
using GetFunc = StorageInfo *(*) (const gchar *, GError **);
using DisposeFunc = void (*) (StorageInfo *);
using UnsubscribeFunc = gboolean (*) (guint32, GError **);
using SetupFunc = gboolean (*) (const gchar *, const gchar *, const gchar *, StorageSetupFunc,
                                GCancellable *, gpointer, GError **);
using ReleaseFunc = gboolean (*) (const gchar *, const gchar *, const gchar *, StorageReleaseFunc,
                                  GCancellable *, gpointer, GError **);

}  // namespace

namespace zel_bench {

CapturedSubscription
last_subscription () noexcept
{
  return CapturedSubscription{ last_func.load (), last_user_data.load () };
}

void
answer_requests_here (bool enabled) noexcept
{
  answer_here.store (enabled);
}

void
answer_subscriptions_here (bool enabled) noexcept
{
  answer_subscriptions.store (enabled);
}

}  // namespace zel_bench

extern "C" guint32
storage_subscribe (const gchar *storage_id, guint32 flags, StorageEventFunc event_func,
                   gpointer user_data, GError **error)
{
  static const auto real = simulator<SubscribeFunc> ("storage_subscribe");
  guint32 id = 0;
  if (answer_subscriptions.load ())
    {
      id = next_probe_id++;
      if (id == 0)  // after 2^31 subscriptions
        id = next_probe_id = kFirstProbeId;
    }
  else
    id = real (storage_id, flags, event_func, user_data, error);
  // An id of 0 means the subscription was refused; the pair from the last successful one then
  // stays.
  if (id != 0)
    {
      last_func.store (event_func);
      last_user_data.store (user_data);
    }
  return id;
}

extern "C" StorageInfo *
storage_get (const gchar *storage_id, GError **error)
{
  static const auto real = simulator<GetFunc> ("storage_get");
  if (!answer_subscriptions.load ())
    return real (storage_id, error);
  // Resetting the thread's single info clears what the previous call left, so an earlier result on
  // this thread does not outlive the next call. The id is borrowed, not copied.
  probe_info = StorageInfo ();
  probe_info.storage_id = const_cast<gchar *> (storage_id);
  probe_info.flag_a = 1;
  return &probe_info;
}

extern "C" void
storage_info_dispose (StorageInfo *info)
{
  static const auto real = simulator<DisposeFunc> ("storage_info_dispose");
  // The address is that of the calling thread's info, so an info answered here must be disposed of
  // on the thread that got it.
  if (info != &probe_info)
    real (info);
}

extern "C" gboolean
storage_unsubscribe (guint32 subscription_id, GError **error)
{
  static const auto real = simulator<UnsubscribeFunc> ("storage_unsubscribe");
  // The id alone tells who answered: 0x80000001 ends here, 7 goes to the simulator, even if the
  // switch has changed since subscribing.
  if (subscription_id >= kFirstProbeId)
    return TRUE;
  return real (subscription_id, error);
}

extern "C" gboolean
storage_setup_async (const gchar *storage_id, const gchar *app_name, const gchar *owner_name,
                     StorageSetupFunc completion, GCancellable *cancellable, gpointer user_data,
                     GError **error)
{
  static const auto real = simulator<SetupFunc> ("storage_setup_async");
  if (!answer_here.load ())
    return real (storage_id, app_name, owner_name, completion, cancellable, user_data, error);
  // The completion runs before this function returns, so whatever it touches must be ready before
  // the request is made.
  completion (1, "/storage/bench", user_data, nullptr);
  return TRUE;
}

extern "C" gboolean
storage_release_async (const gchar *storage_id, const gchar *app_name, const gchar *owner_name,
                       StorageReleaseFunc completion, GCancellable *cancellable,
                       gpointer user_data, GError **error)
{
  static const auto real = simulator<ReleaseFunc> ("storage_release_async");
  if (!answer_here.load ())
    return real (storage_id, app_name, owner_name, completion, cancellable, user_data, error);
  completion (1, user_data, nullptr);
  return TRUE;
}

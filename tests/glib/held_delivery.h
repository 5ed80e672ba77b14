// Holds a delivery of libzelstorage inside its callback, after the
// callback of libzelstorage-glib has returned and before libzelstorage's
// own has: the window in which libzelstorage refuses to unsubscribe (code
// 4) or to set the storage up again (code 5), as when the storage
// manager's thread is slow to come back.
//
// The test program defines zel_storage_subscribe() and
// zel_storage_release_async() itself, ahead of libzelstorage's, which they
// call with the library's callback wrapped.
#ifndef ZEL_TESTS_GLIB_HELD_DELIVERY_H
#define ZEL_TESTS_GLIB_HELD_DELIVERY_H

namespace zel_test {

class HeldDelivery {
 public:
  enum Kind { events = 1, releases = 2 };

  // From now on, deliveries of @kinds stop at the end of their callback
  // until Release(); subscriptions and releases made before are not held.
  explicit HeldDelivery (int kinds);
  // Lets every held delivery go and holds no more.
  ~HeldDelivery ();
  HeldDelivery (const HeldDelivery &) = delete;
  HeldDelivery &operator= (const HeldDelivery &) = delete;

  // Waits (a bounded time) until a delivery is held.
  bool WaitHeld ();
  // Lets the held deliveries go.
  void Release ();
};

}  // namespace zel_test

#endif

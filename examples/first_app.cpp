// first_app.cpp: first_app.c again, on the C++ interface zel_storage.hpp.
//
// It sets the first storage that the storage manager knows up, keeps the
// set-up Storage after its setup handler has returned, writes a file into
// it, and releases it with a handler that says how the release went.  The
// Subscription ends when it goes out of scope.
//
// The Subscription is given Delivery::in (nullptr): its handlers, and the
// setup and release handlers of its requests, run where the global default
// context is iterated, in the main loop below, on this thread.  Nothing is
// handed across threads by hand, so the handlers simply store what they
// receive.
#include <zel_storage.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zs = zel::storage;

namespace {

// Iterates the default context until @done () holds.
template <typename Done>
void
run_until (Done done)
{
  while (!done ())
    g_main_context_iteration (nullptr, TRUE);
}

int
first_app ()
{
  // 1. Which storages are there?  The listing also reads this
  //    application's name from its package.conf; list () throws when it
  //    cannot.
  std::vector<std::string> ids = zs::list ();
  if (ids.empty ())
    {
      std::fprintf (stderr, "first_app: the storage manager knows no storage\n");
      return 1;
    }

  // 2. Subscribe: until `subscription` is destroyed, the storage is in the
  //    library's registry.
  zs::Subscription subscription (ids.front (), [] (const zs::Event &event) {
    if (event.status)
      std::printf ("status event of %s: word 0 is %u\n", event.storage_id.c_str (),
                   (*event.status)[ZEL_STORAGE_STATUS_EVENT_0]);
  }, zs::Delivery::in (nullptr));
  std::printf ("subscribed to %s\n", subscription.storage_id ().c_str ());

  // 3. Ask for a setup.  The handler moves the Storage out of its Result:
  //    held here, it stays set up after the handler returns, until it is
  //    released or destroyed.
  std::optional<zs::Result<zs::Storage>> setup;
  subscription.setup ([&] (zs::Result<zs::Storage> storage) { setup.emplace (std::move (storage)); });
  run_until ([&] { return setup.has_value (); });
  if (!*setup)
    {
      std::fprintf (stderr, "first_app: %s\n", setup->error ()->what ());
      return 1;
    }
  zs::Storage storage = std::move (*setup).value ();

  // 4. Use it: its path is a directory of this application's.
  std::string file = storage.path () + "/hello.txt";
  GError *error = nullptr;
  if (!g_file_set_contents (file.c_str (), "Hello from first_app.cpp\n", -1, &error))
    throw zs::Error::take (error);
  std::printf ("wrote %s\n", file.c_str ());

  // 5. Release it, with a handler for the outcome.  From here on `storage`
  //    is empty; had it been destroyed instead, it would have been released
  //    without a handler.
  std::optional<zs::Result<void>> released;
  storage.release ([&] (zs::Result<void> outcome) { released.emplace (std::move (outcome)); });
  run_until ([&] { return released.has_value (); });
  if (!*released)
    {
      std::fprintf (stderr, "first_app: %s\n", released->error ()->what ());
      return 1;
    }
  std::printf ("released %s\n", subscription.storage_id ().c_str ());
  return 0;
  // 6. `subscription` ends here.  Should the library refuse for a moment
  //    (a callback of the storage still returning), the destructor retries
  //    at later calls into the interface, never by waiting in a callback.
}

}  // namespace

int
main ()
{
  try
    {
      return first_app ();
    }
  catch (const zs::Error &error)
    {
      std::fprintf (stderr, "first_app: %s\n", error.what ());
      return 1;
    }
}

// The C++ interface as its users meet it: zel_storage.hpp from strict C++17
// with every warning that a careful application turns on, and the example
// of it in docs/applications.md, run against the simulator with its default
// delivery on a thread of its own.  The example is example () below, as the
// page shows it but for its name.
#include <zel_storage.hpp>

#include <unistd.h>

namespace zs = zel::storage;

static int
example ()
{
  zs::list ();  // reads the application's name
  GMainLoop *loop = g_main_loop_new (nullptr, FALSE);
  int status = 1;
  // The handlers run where the global default context is iterated: in the
  // loop below, on this thread.
  zs::Subscription sub ("internal", [] (const zs::Event &event) {
    g_print ("%s changed\n", event.storage_id.c_str ());
  }, zs::Delivery::in (nullptr));
  sub.setup ([&] (zs::Result<zs::Storage> storage) {  // runs where sub's handler runs
    if (storage)
      {
        g_print ("set up at %s\n", storage.value ().path ().c_str ());
        status = 0;
      }
    else
      g_printerr ("%s\n", storage.error ()->what ());
    g_main_loop_quit (loop);
    // the Storage goes out of scope here and releases the storage
  });
  g_main_loop_run (loop);
  g_main_loop_unref (loop);
  return status;
}

int
main ()
{
  alarm (30);  // fails the test should the handler never come
  return example ();
}

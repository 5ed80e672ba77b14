/*
 * Moves one shared World between three states: storages subscribed through the library, storages
 * subscribed straight at the simulator, or a catalog with nothing subscribed. init() has to come
 * first, as it makes the temporary directory, points the environment at it and fills the
 * simulator. With a nonzero count, library() and bare() first end the other kind's subscriptions,
 * and catalog() ends both. Errors that reach fail() end the process, so the cases have no error
 * path of their own.
 */
#include "world.h"

#include "file_tree.h"
#include "glib_ptr.h"
#include "zel_storage.h"
#include "zel_storage_sim.h"

#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zel_bench {

namespace {

using CharPtr = zel::GCharPtr;

// Null until init() has made the directory, which is what cleanup() tests. The pointer owns the
// path string only; the tree on disk goes through remove_tree().
CharPtr work_dir;  // holds package/ and storages/

void
fail (const char *what, GError *error)
{
  std::fprintf (stderr, "zel-storage-bench: %s: %s\n", what,
                error != nullptr ? error->message : "failed");
  std::exit (1);
}

}  // namespace

void
ignore_event (StorageInfo *, gpointer)
{
}

void
ignore_status (const gchar *, gpointer, GError *)
{
}

void
World::init ()
{
  GError *error = nullptr;
  work_dir.reset (g_dir_make_tmp ("zel-storage-bench-XXXXXX", &error));
  if (!work_dir)
    fail ("temporary directory", error);
  CharPtr package_dir (g_build_filename (work_dir.get (), "package", nullptr));
  CharPtr conf (g_build_filename (package_dir.get (), "package.conf", nullptr));
  CharPtr root (g_build_filename (work_dir.get (), "storages", nullptr));
  g_mkdir (package_dir.get (), 0700);
  if (!g_file_set_contents (conf.get (), "APPNAME=zel-bench\n", -1, &error))
    fail ("package.conf", error);
  g_setenv ("ZEL_PACKAGE_DIR", package_dir.get (), TRUE);
  g_setenv ("ZEL_STORAGE_SIM_ROOT", root.get (), TRUE);
  g_unsetenv ("ZEL_STORAGE_SIM_CONFIG");  // the built-in storages come first
  get ().standard_catalog ();
}

void
World::cleanup ()
{
  // Subscriptions end before the directories go, so nothing is unsubscribed against a removed
  // tree.
  World &world = get ();
  world.drop_all ();
  if (work_dir)
    zel::remove_tree (work_dir.get ());
}

World &
World::get ()
{
  static World world;
  return world;
}

World::World ()
{
  // The ids are never changed after this, so the pointers that id() hands out stay valid. An index
  // must stay below max_storages, because id() does not check it.
  ids_.reserve (max_storages);
  for (std::size_t i = 0; i < max_storages; i++)
    {
      char id[32];
      std::snprintf (id, sizeof id, "bench-%05zu", i);
      ids_.emplace_back (id);
    }
  library_subscriptions_.reserve (max_storages);
  captured_.reserve (max_storages);
  bare_subscriptions_.reserve (max_storages);
}

// The simulator's two built-in storages, then every benchmark storage.
void
World::standard_catalog ()
{
  // Reached only with nothing subscribed: init() runs before any case, and standard_ turns false
  // only in catalog(), which drops all subscriptions first.
  zel_sim_reset ();
  zel_sim_set_delivery (ZEL_SIM_DELIVER_SYNC);
  const ZelSimFlags flags = { 1, 0, 0, 0, 0 };
  for (const std::string &id : ids_)
    zel_sim_add_storage (id.c_str (), 0, &flags, nullptr);
  standard_ = true;
}

void
World::drop_all ()
{
  library (0);
  bare (0);
}

void
World::library (std::size_t n)
{
  // Skipping this block for 0 also keeps library() and bare() from calling each other without end.
  if (n > 0)
    {
      bare (0);
      if (!standard_)
        standard_catalog ();
    }
  // Both vectors work as stacks in which entry i belongs to ids_[i]. Going from 1000 to 100 ends
  // storages 999 down to 100; going back adds 100 to 999.
  while (library_subscriptions_.size () > n)
    {
      GError *error = nullptr;
      if (!zel_storage_unsubscribe (library_subscriptions_.back (), &error))
        fail ("zel_storage_unsubscribe", error);
      library_subscriptions_.pop_back ();
      captured_.pop_back ();
    }
  while (library_subscriptions_.size () < n)
    {
      GError *error = nullptr;
      guint id = zel_storage_subscribe (this->id (library_subscriptions_.size ()), ignore_status,
                                        nullptr, &error);
      if (id == 0)
        fail ("zel_storage_subscribe", error);
      library_subscriptions_.push_back (id);
      // Taken straight after its own subscription, so that captured_[i] describes storage i.
      captured_.push_back (last_subscription ());
    }
}

void
World::bare (std::size_t n)
{
  if (n > 0)
    {
      library (0);
      if (!standard_)
        standard_catalog ();
      if (bare_subscriptions_.empty ())
        init_lib_storage_manager ();
    }
  // Noted before the loop empties the vector, so that bare (0) undoes the initialisation only if a
  // subscription had required it.
  const bool had_any = !bare_subscriptions_.empty ();
  while (bare_subscriptions_.size () > n)
    {
      storage_unsubscribe (bare_subscriptions_.back (), nullptr);
      bare_subscriptions_.pop_back ();
    }
  while (bare_subscriptions_.size () < n)
    {
      GError *error = nullptr;
      guint32 id = storage_subscribe (this->id (bare_subscriptions_.size ()), 0, ignore_event,
                                      nullptr, &error);
      if (id == 0)
        fail ("storage_subscribe", error);
      bare_subscriptions_.push_back (id);
    }
  if (had_any && n == 0)
    uninit_lib_storage_manager ();
}

void
World::catalog (std::size_t n)
{
  drop_all ();
  zel_sim_clear_storages ();
  const ZelSimFlags flags = { 1, 0, 0, 0, 0 };
  for (std::size_t i = 0; i < n; i++)
    zel_sim_add_storage (id (i), 0, &flags, nullptr);
  // Makes the next library() or bare() with a nonzero count rebuild the full catalog.
  standard_ = false;
}

void
load_app_name ()
{
  GError *error = nullptr;
  GList *ids = zel_storage_list (&error);
  // The error is tested rather than the list, since a missing application name is reported even
  // when a list is returned.
  if (error != nullptr)
    fail ("zel_storage_list", error);
  g_list_free_full (ids, g_free);
}

}  // namespace zel_bench

// The model's configuration as it is passed in: a model given a source of
// its own (as the service gives it its options) is built from that source
// at first and at every reset, whatever the process's environment says,
// and restores that source's root.
#include "sim_config.h"
#include "sim_mode.h"
#include "sim_platform.h"
#include "sim_state.h"
#include "sim_storage_changes.h"

#include "files.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST (SimConfigTest, AModelGivenItsSourceIgnoresTheEnvironmentAcrossResets)
{
  // As the service does: nothing of this process's environment reaches
  // the model unless its source reads it.
  zel_sim::use_local_mode ();
  // Each of these would stop the storage manager from initialising.
  g_setenv ("ZEL_STORAGE_SIM_CONFIG", "/nonexistent/storages.conf", TRUE);
  g_setenv ("ZEL_STORAGE_SIM_ROOT", "relative/root", TRUE);
  g_setenv ("ZEL_STORAGE_SIM_DELIVERY", "queued", TRUE);

  std::string dir = zel_test::MakeTempDir ("zel-sim-config-XXXXXX");
  ASSERT_FALSE (dir.empty ());
  std::string key_file = dir + "/storages.conf";
  ASSERT_TRUE (zel_test::Write (key_file, "[storage only]\nkind=3\nflag_a=1\n"));

  zel_sim::ModelConfig config;
  config.key_file.path = key_file;
  config.root = dir;
  config.delivery.mode = ZEL_SIM_DELIVER_SYNC;
  zel_sim::configure_model (zel_sim::fixed_config (config));

  for (const char *when : { "at first", "after a reset" })
    {
      SCOPED_TRACE (when);
      zel_sim::ModelView view = zel_sim::view_model ();
      EXPECT_EQ (view.root, dir);
      ASSERT_EQ (view.storages.size (), 1u);
      EXPECT_EQ (view.storages[0].id, "only");
      EXPECT_EQ (view.storages[0].kind, 3u);
      EXPECT_EQ (zel_sim_get_delivery (), ZEL_SIM_DELIVER_SYNC);
      EXPECT_TRUE (zel_sim::local::init_lib_storage_manager ());
      EXPECT_TRUE (zel_sim::local::uninit_lib_storage_manager ());
      zel_sim_reset ();
    }

  zel_sim_set_root ("/elsewhere");
  zel_sim_set_root (nullptr);
  EXPECT_EQ (zel_sim::view_model ().root, dir);

  g_unlink (key_file.c_str ());
  g_rmdir (dir.c_str ());
}

}  // namespace

// The simulator's stepping replay of a recording, as an application's own
// tests use it: the storages of the recording's inventory, then one step
// at a time, with no clock, each event reaching the application through
// libzelstorage in the recorded order.
#include "sim_fixture.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace zel_test;
using ::testing::HasSubstr;

using Seen = std::pair<std::string, std::array<guint32, 4>>;

class ReplayTest : public SimTest {
 protected:
  static void
  Note (const gchar *storage_id, gpointer user_data, GError *)
  {
    static_cast<std::vector<Seen> *> (user_data)->emplace_back (storage_id, Words (storage_id));
  }

  std::vector<Seen> seen_;
};

TEST_F (ReplayTest, StepsReachTheApplicationInRecordedOrder)
{
  GError *error = nullptr;
  ZelSimReplay *replay = zel_sim_replay_open (ZEL_EXAMPLE_RECORDING, &error);
  ASSERT_NE (replay, nullptr) << Describe (error);
  // The inventory, without an event.
  EXPECT_EQ (zel_sim_n_storages (), 2u);
  Subscribe ("removable", Note, &seen_);
  EXPECT_TRUE (seen_.empty ());

  // The recorded time of each step, and what the application sees then.
  struct Step {
    gint64 at_us;
    const char *subscribe;  // the storage that has just appeared
    guint n_storages;
  };
  const Step steps[] = {
    { 1502113, nullptr, 2 },   // removable ejected
    { 2004570, "lat\xe9", 3 }, // a storage whose id is not UTF-8 appears
    { 3250001, nullptr, 3 },   // ... and becomes ready
    { 4000412, nullptr, 3 },   // removable inserted again
    { 5003981, nullptr, 2 },   // the storage vanishes
  };
  for (const Step &step : steps)
    {
      EXPECT_EQ (zel_sim_replay_next_time (replay), step.at_us);
      ASSERT_TRUE (zel_sim_replay_step (replay, &error)) << Describe (error);
      EXPECT_EQ (zel_sim_n_storages (), step.n_storages);
      if (step.subscribe != nullptr)
        Subscribe (step.subscribe, Note, &seen_);
    }
  EXPECT_EQ (zel_sim_replay_next_time (replay), -1);
  EXPECT_FALSE (zel_sim_replay_step (replay, &error));
  EXPECT_EQ (error, nullptr);
  zel_sim_replay_free (replay);

  const std::vector<Seen> expected = {
    { "removable", { 0, 0, 0, 1 } },
    { "lat\xe9", { 1, 0, 1, 1 } },
    { "removable", { 1, 0, 1, 1 } },
  };
  EXPECT_EQ (seen_, expected);
}

TEST_F (ReplayTest, MistakeIsReportedWithItsLineAndChangesNothing)
{
  std::string path = ::testing::TempDir () + "replay-mistake.jsonl";
  FILE *file = fopen (path.c_str (), "w");
  ASSERT_NE (file, nullptr);
  fputs ("{\"type\":\"header\",\"format\":\"zel-storage-recording\",\"version\":\"1.0\"}\n"
         "{\"type\":\"storage\",\"id\":\"usb\",\"kind\":1,\"flags\":{\"flag_a\":1}}\n"
         "{\"type\":\"vanish\",\"t\":2,\"id\":\"usb\"}\n"
         "{\"type\":\"vanish\",\"t\":1,\"id\":\"usb\"}\n",
         file);
  fclose (file);
  GError *error = nullptr;
  EXPECT_EQ (zel_sim_replay_open (path.c_str (), &error), nullptr);
  ErrorPtr owned (error);
  ASSERT_NE (error, nullptr);
  EXPECT_THAT (error->message, HasSubstr (path + ":4: the time goes back"));
  EXPECT_EQ (zel_sim_n_storages (), 2u);
  remove (path.c_str ());
}

}  // namespace

// The registry: how a storage's info becomes its four status words and its
// type, how zel_storage_get_status answers, and that lookups find each
// record by its own id as records come and go.
#include "sim_fixture.h"

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

namespace zel_test {
namespace {


class RegistryTest : public SimTest {
 protected:
  void
  SetUp () override
  {
    SimTest::SetUp ();
    zel_sim_clear_storages ();
  }

  static void
  AddStorage (const char *id, const ZelSimFlags &flags, guint32 kind = 0)
  {
    ASSERT_TRUE (zel_sim_add_storage (id, kind, &flags, nullptr));
  }

  // The status word @event of @id, failing the test on an error.
  static guint32
  Word (const char *id, int event)
  {
    GError *error = nullptr;
    gboolean word = zel_storage_get_status (id, static_cast<ZELStorageStatusEventId> (event), &error);
    ErrorPtr owned (error);
    EXPECT_EQ (error, nullptr) << id << " word " << event << ": " << error->message;
    return static_cast<guint32> (word);
  }

};

// --- Status words -------------------------------------------------------

struct DerivationCase {
  const char *name;
  ZelSimFlags flags;  // a, b, c, d, e
  std::array<guint32, 4> words;
};

class StatusDerivationTest : public RegistryTest,
                             public ::testing::WithParamInterface<DerivationCase> {};

TEST_P (StatusDerivationTest, WordsFollowTheInfoAtSubscription)
{
  const DerivationCase &c = GetParam ();
  AddStorage ("disk", c.flags);
  Subscribe ("disk");
  EXPECT_EQ (Words ("disk"), c.words);
}

TEST_P (StatusDerivationTest, WordsFollowTheInfoOfEachEvent)
{
  const DerivationCase &c = GetParam ();
  // Start from the opposite of what is expected, so that every word has to
  // be rewritten by the event.
  const ZelSimFlags start = { 1, 0, 5, 0, 3 };
  AddStorage ("disk", start);
  Subscribe ("disk");
  ASSERT_EQ (zel_sim_change ("disk", &c.flags), 1u);
  EXPECT_EQ (Words ("disk"), c.words);
}

const DerivationCase kDerivationCases[] = {
  { "AllClear", { 0, 0, 0, 0, 0 }, { 0, 0, 0, 0 } },
  { "FlagAAlone", { 1, 0, 0, 0, 0 }, { 1, 0, 1, 0 } },
  { "FlagEAloneSetsWordsZeroAndOneButNotTwo", { 0, 0, 0, 0, 1 }, { 1, 1, 0, 0 } },
  { "FlagAWithFlagBClearsWordTwo", { 1, 1, 0, 0, 0 }, { 1, 0, 0, 0 } },
  { "FlagAWithFlagDClearsWordTwo", { 1, 0, 0, 1, 0 }, { 1, 0, 0, 0 } },
  { "FlagBAndDAloneSetNothing", { 0, 1, 0, 1, 0 }, { 0, 0, 0, 0 } },
  { "FlagCAloneIsWordThree", { 0, 0, 1, 0, 0 }, { 0, 0, 0, 1 } },
  { "FlagEValueComesThroughWordOne", { 0, 0, 0, 0, 7 }, { 1, 7, 0, 0 } },
  { "FlagCValueComesThroughWordThree", { 0, 0, 0xffffffffu, 0, 0 }, { 0, 0, 0, 0xffffffffu } },
  { "LargeFlagAStillGivesOnes", { 0x80000000u, 0, 0, 0, 0 }, { 1, 0, 1, 0 } },
  { "LargeFlagsGiveOnesInWordsZeroAndTwo", { 42, 0, 9, 0, 0x10000u }, { 1, 0x10000u, 1, 9 } },
  { "LargeFlagBClearsWordTwo", { 3, 0x100u, 0, 0, 0 }, { 1, 0, 0, 0 } },
};

INSTANTIATE_TEST_SUITE_P (Flags, StatusDerivationTest, ::testing::ValuesIn (kDerivationCases),
                          CaseName ());

// --- zel_storage_get_status failures ----------------------------------------

struct StatusErrorCase {
  const char *name;
  const char *storage_id;  // "disk" is subscribed
  int event;
  int code;
  const char *message;
};

class StatusErrorTest : public RegistryTest, public ::testing::WithParamInterface<StatusErrorCase> {
 protected:
  void
  SetUp () override
  {
    RegistryTest::SetUp ();
    // Every word of "disk" is nonzero, so a failure's FALSE cannot be a
    // word read by mistake.
    AddStorage ("disk", { 1, 0, 1, 0, 1 });
    Subscribe ("disk");
  }
};

TEST_P (StatusErrorTest, FailsWithItsError)
{
  const StatusErrorCase &c = GetParam ();
  GError *error = nullptr;
  gboolean word =
    zel_storage_get_status (c.storage_id, static_cast<ZELStorageStatusEventId> (c.event), &error);
  ErrorPtr owned (error);
  EXPECT_EQ (word, FALSE);
  EXPECT_TRUE (IsZelError (error, c.code, c.message));
}

TEST_P (StatusErrorTest, FailsSilentlyWithoutAnErrorLocation)
{
  const StatusErrorCase &c = GetParam ();
  EXPECT_EQ (zel_storage_get_status (c.storage_id, static_cast<ZELStorageStatusEventId> (c.event),
                                     nullptr),
             FALSE);
}

const StatusErrorCase kStatusErrorCases[] = {
  { "SelectorFour", "disk", 4, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidEventId },
  { "NegativeSelector", "disk", -1, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidEventId },
  { "LargestSelector", "disk", G_MAXINT, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidEventId },
  { "UnknownId", "nope", 0, ZEL_STORAGE_ERROR_FAILED, kStatusFailed },
  { "UnknownIdBeatsBadSelector", "nope", 4, ZEL_STORAGE_ERROR_FAILED, kStatusFailed },
  { "UnknownIdBeatsNegativeSelector", "nope", -1, ZEL_STORAGE_ERROR_FAILED, kStatusFailed },
  { "IdDiffersOnlyInCase", "DISK", 0, ZEL_STORAGE_ERROR_FAILED, kStatusFailed },
  { "EmptyId", "", 0, ZEL_STORAGE_ERROR_FAILED, kStatusFailed },
  { "NullId", nullptr, 0, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument },
  { "NullIdBeatsBadSelector", nullptr, 4, ZEL_STORAGE_ERROR_INVALID_ARGUMENT, kInvalidArgument },
};

INSTANTIATE_TEST_SUITE_P (Arguments, StatusErrorTest, ::testing::ValuesIn (kStatusErrorCases),
                          CaseName ());

TEST_F (RegistryTest, NothingIsFoundInAnEmptyRegistry)
{
  AddStorage ("disk", { 1, 0, 0, 0, 0 });
  EXPECT_TRUE (IsNotFound ("disk"));
}

// --- Type mapping ----------------------------------------------------------

// The type is read through the handle that a setup delivers.
struct TypeCase {
  const char *name;
  guint32 kind;
  ZELStorageType type;
};

class TypeMappingTest : public RegistryTest, public ::testing::WithParamInterface<TypeCase> {
 protected:
  static void
  KeepHandle (ZELStorage *storage, gpointer user_data, GError *error)
  {
    if (error != nullptr)
      {
        ADD_FAILURE () << "setup failed: " << error->message;
        g_error_free (error);
      }
    *static_cast<ZELStorage **> (user_data) = storage;
  }
};

TEST_P (TypeMappingTest, KindGivesType)
{
  const TypeCase &c = GetParam ();
  // The listing reads the application's name, which the setup needs.
  TakeStrings (zel_storage_list (nullptr));
  AddStorage ("disk", { 1, 0, 0, 0, 0 }, c.kind);
  Subscribe ("disk");

  ZELStorage *storage = nullptr;
  GError *error = nullptr;
  EXPECT_TRUE (zel_storage_setup_async ("disk", &TypeMappingTest::KeepHandle, &storage, &error));
  ErrorPtr owned (error);
  ASSERT_NE (storage, nullptr) << (error ? error->message : "no setup completion");
  GError *type_error = nullptr;
  EXPECT_EQ (zel_storage_get_type (storage, &type_error), c.type);
  EXPECT_EQ (type_error, nullptr);
}

INSTANTIATE_TEST_SUITE_P (Kinds, TypeMappingTest,
                          ::testing::Values (TypeCase{ "Kind0", 0, ZEL_STORAGE_TYPE_0 },
                                             TypeCase{ "Kind1", 1, ZEL_STORAGE_TYPE_1 },
                                             TypeCase{ "Kind2", 2, ZEL_STORAGE_TYPE_UNDEFINED },
                                             TypeCase{ "Kind7", 7, ZEL_STORAGE_TYPE_UNDEFINED },
                                             TypeCase{ "KindAllOnes", 0xffffffffu, ZEL_STORAGE_TYPE_UNDEFINED }),
                          CaseName ());

// --- Lookups as records come and go ---------------------------------------

// Which of two subscribed storages is removed first.
class TwoStoragesTest : public RegistryTest, public ::testing::WithParamInterface<Flag> {};

TEST_P (TwoStoragesTest, EachIsFoundByItsOwnIdBeforeAndAfterTheOtherLeaves)
{
  const int removed = GetParam ().value ? 1 : 0;
  const int kept = 1 - removed;
  const char *ids[2] = { "first", "second" };
  AddStorage (ids[0], { 1, 0, 0, 0, 0 });
  AddStorage (ids[1], { 0, 0, 6, 0, 2 });
  const std::array<guint32, 4> words[2] = { { 1, 0, 1, 0 }, { 1, 2, 0, 6 } };
  guint subscriptions[2] = { Subscribe (ids[0]), Subscribe (ids[1]) };
  ASSERT_NE (subscriptions[0], subscriptions[1]);
  EXPECT_EQ (Words (ids[0]), words[0]);
  EXPECT_EQ (Words (ids[1]), words[1]);

  ASSERT_TRUE (zel_storage_unsubscribe (subscriptions[removed], nullptr));
  subscriptions_.erase (std::find (subscriptions_.begin (), subscriptions_.end (),
                                   subscriptions[removed]));
  EXPECT_TRUE (IsNotFound (ids[removed]));
  EXPECT_EQ (Words (ids[kept]), words[kept]);

  // A new subscription of the removed id is found again beside the other.
  Subscribe (ids[removed]);
  EXPECT_EQ (Words (ids[removed]), words[removed]);
  EXPECT_EQ (Words (ids[kept]), words[kept]);
}

INSTANTIATE_TEST_SUITE_P (Removed, TwoStoragesTest, Flags ("FirstRemoved", "SecondRemoved"), CaseName ());

// A storage manager that reports another id than the one subscribed to can
// make two records share an id; the earlier subscription answers for it
// until it leaves, then the later one does.
TEST_F (RegistryTest, SharedInfoIdIsAnsweredByTheEarlierRecordUntilItLeaves)
{
  AddStorage ("a", { 1, 0, 0, 0, 0 });
  AddStorage ("b", { 0, 0, 4, 0, 0 });
  ASSERT_TRUE (zel_sim_set_info_id ("a", "alias"));
  ASSERT_TRUE (zel_sim_set_info_id ("b", "alias"));
  guint first = Subscribe ("a");
  guint second = Subscribe ("b");
  ASSERT_NE (first, 0u);
  ASSERT_NE (second, 0u);
  EXPECT_EQ (Words ("alias"), (std::array<guint32, 4>{ 1, 0, 1, 0 }));
  EXPECT_TRUE (IsNotFound ("a"));
  EXPECT_TRUE (IsNotFound ("b"));

  ASSERT_TRUE (zel_storage_unsubscribe (first, nullptr));
  subscriptions_.erase (subscriptions_.begin ());
  EXPECT_EQ (Words ("alias"), (std::array<guint32, 4>{ 0, 0, 0, 4 }));

  ASSERT_TRUE (zel_storage_unsubscribe (second, nullptr));
  subscriptions_.clear ();
  EXPECT_TRUE (IsNotFound ("alias"));
  EXPECT_EQ (zel_sim_init_depth (), 0);
}

// The id of the @i-th of many storages: short, of 22 and 23 bytes (the
// longest kept in place and the shortest kept apart), or long.
std::string
ManyId (int i)
{
  const std::string n = std::to_string (i);
  switch (i % 4)
    {
    case 0:
      return "s" + n;
    case 1:
      return std::string (22 - n.size (), 'p') + n;
    case 2:
      return std::string (23 - n.size (), 'q') + n;
    default:
      return "a-storage-id-long-enough-to-be-held-apart-" + n;
    }
}

// Enough storages for the lookup tables to grow several times, ids short and
// long, leaving in a scrambled order: after every departure each storage
// still subscribed answers with its own words and its own events, and each
// one gone is not found.
TEST_F (RegistryTest, ManyStoragesAreEachFoundWhileOthersLeaveInAnyOrder)
{
  constexpr int kStorages = 400;
  std::vector<std::string> ids;
  for (int i = 0; i < kStorages; i++)
    ids.push_back (ManyId (i));
  std::vector<int> events (kStorages, 0);
  auto count_event = [] (const gchar *, gpointer user_data, GError *) {
    ++*static_cast<int *> (user_data);
  };
  std::vector<guint> subscription (kStorages);
  for (int i = 0; i < kStorages; i++)
    {
      AddStorage (ids[i].c_str (), { 1, 0, static_cast<guint32> (i + 1), 0, 0 });
      subscription[i] = Subscribe (ids[i].c_str (), count_event, &events[i]);
      ASSERT_NE (subscription[i], 0u);
    }

  std::vector<int> order (kStorages);
  for (int i = 0; i < kStorages; i++)
    order[i] = i;
  std::shuffle (order.begin (), order.end (), std::mt19937 (7));
  std::vector<bool> gone (kStorages, false);
  for (int r = 0; r < kStorages * 3 / 4; r++)
    {
      const int leaving = order[r];
      ASSERT_TRUE (zel_storage_unsubscribe (subscription[leaving], nullptr)) << ids[leaving];
      subscriptions_.erase (std::find (subscriptions_.begin (), subscriptions_.end (), subscription[leaving]));
      gone[leaving] = true;
      for (int i = 0; i < kStorages; i++)
        {
          if (gone[i])
            {
              ASSERT_TRUE (IsNotFound (ids[i].c_str ())) << "after " << ids[leaving] << " left";
            }
          else
            {
              ASSERT_EQ (Word (ids[i].c_str (), 3), static_cast<guint32> (i + 1))
                << ids[i] << " after " << ids[leaving] << " left";
            }
        }
    }

  for (int i = 0; i < kStorages; i++)
    EXPECT_EQ (zel_sim_emit (ids[i].c_str ()), gone[i] ? 0u : 1u) << ids[i];
  for (int i = 0; i < kStorages; i++)
    EXPECT_EQ (events[i], gone[i] ? 0 : 1) << ids[i];

  // Those gone come back beside those that stayed.
  for (int i = 0; i < kStorages; i++)
    {
      if (gone[i])
        {
          ASSERT_NE (Subscribe (ids[i].c_str ()), 0u);
        }
    }
  for (int i = 0; i < kStorages; i++)
    EXPECT_EQ (Word (ids[i].c_str (), 3), static_cast<guint32> (i + 1)) << ids[i];
}

}  // namespace
}  // namespace zel_test

// Tests of the host stand-in of the package-configuration library: how
// zel_package_get() reads the application's package.conf.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <glib.h>
#include <glib/gstdio.h>

#include "file_tree.h"
#include "glib_ptr.h"
#include "zel_package.h"
#include "zel_package_sim.h"
#include "zel_storage_sim.h"

namespace {

using CharPtr = zel::GCharPtr;

// Passing the size rather than a NUL-terminated string lets a case put NUL bytes in the file. A
// failed ASSERT_TRUE returns from this helper alone: the test is marked as failed, but its caller
// goes on.
void
write_file (const std::string &path, const std::string &contents)
{
  ASSERT_TRUE (g_file_set_contents (path.c_str (), contents.data (), contents.size (), nullptr));
}

// What @f printed on stderr.
std::string
stderr_of (const std::function<void ()> &f)
{
  ::testing::internal::CaptureStderr ();
  // The capture takes the whole process's stderr, whatever thread writes to it, and GoogleTest
  // allows one capture at a time, so f must not start another.
  f ();
  return ::testing::internal::GetCapturedStderr ();
}

// Points ZEL_PACKAGE_DIR at a new, empty directory for the length of a test, so a lookup finds no
// package.conf there until the test writes one. The environment belongs to the process, so the
// value found before is put back afterwards.
class Package : public ::testing::Test {
protected:
  void SetUp () override
  {
    CharPtr dir (g_dir_make_tmp ("zel-package-test-XXXXXX", nullptr));
    ASSERT_TRUE (dir);
    dir_ = dir.get ();
    const gchar *previous = g_getenv ("ZEL_PACKAGE_DIR");
    // The value is copied because a later g_setenv() may invalidate the pointer from g_getenv().
    // An empty previous_ means the variable was unset, which differs from set to an empty string.
    if (previous != nullptr)
      previous_ = previous;
    g_setenv ("ZEL_PACKAGE_DIR", dir_.c_str (), TRUE);
  }

  void TearDown () override
  {
    if (previous_)
      g_setenv ("ZEL_PACKAGE_DIR", previous_->c_str (), TRUE);
    else
      g_unsetenv ("ZEL_PACKAGE_DIR");
    zel::remove_tree (dir_);
  }

  std::string dir_;
  std::optional<std::string> previous_;
};

TEST_F (Package, LookupReadsKeyValueLines)
{
  struct Case {
    const char *name;
    std::string contents;
    const char *key;
    const char *expected;  // nullptr: lookup fails
  };
  // Must outlive cases: the "very long lines" case keeps a pointer into it as its expected value.
  const std::string long_line (100000, 'x');
  // Contents with NUL bytes are built with an explicit length, since a plain literal would end at
  // the first one. In the "NUL inside the line" case, APPNAME=a is 9 bytes, and the NUL, the b and
  // the newline make 12. Change the number together with the text.
  const Case cases[] = {
    { "plain", "APPNAME=app\n", "APPNAME", "app" },
    { "quoted", "APPNAME=\"my app\"\n", "APPNAME", "my app" },
    { "whitespace around key and value", "  APPNAME \t=  app  \r\n", "APPNAME", "app" },
    { "spaces kept inside quotes", "APPNAME=\" app \"\n", "APPNAME", " app " },
    { "single-quoted", "APPNAME='my app'\n", "APPNAME", "my app" },
    { "backslash literal in single quotes", "APPNAME='a\\\"b'\n", "APPNAME", "a\\\"b" },
    { "escapes in double quotes", "APPNAME=\"a\\\"b\\\\c\\$d\"\n", "APPNAME", "a\"b\\c$d" },
    { "one quote inside the other", "APPNAME=\"it's\"\n", "APPNAME", "it's" },
    { "quoted and unquoted pieces joined", "APPNAME=my' 'app\"s\"\n", "APPNAME", "my apps" },
    { "backslash outside quotes", "APPNAME=a\\ b\n", "APPNAME", "a b" },
    { "double quote left open", "APPNAME=\"app\n", "APPNAME", nullptr },
    { "single quote left open", "APPNAME='app\nAPPNAME=later\n", "APPNAME", nullptr },
    { "empty single-quoted value", "APPNAME=''\n", "APPNAME", nullptr },
    { "comment and blank lines", "# APPNAME=no\n\n   \nAPPNAME=yes\n", "APPNAME", "yes" },
    { "first match wins", "APPNAME=first\nAPPNAME=second\n", "APPNAME", "first" },
    { "malformed lines skipped", "APPNAME\n=x\nAPPNAMEX=no\nAPPNAME=ok\n", "APPNAME", "ok" },
    { "no trailing newline", "OTHER=1\nAPPNAME=last", "APPNAME", "last" },
    { "value with equals", "APPNAME=a=b\n", "APPNAME", "a=b" },
    { "binary garbage around",
      std::string ("\xff\xfe\x00\x01=\x02\n", 7) + "APPNAME=app\n" + std::string ("\x00\n", 2),
      "APPNAME", "app" },
    { "NUL inside the line", std::string ("APPNAME=a\0b\n", 12), "APPNAME", nullptr },
    { "very long lines", long_line + "\nAPPNAME=" + long_line + "\n", "APPNAME",
      long_line.c_str () },
    { "missing key", "OTHER=1\n", "APPNAME", nullptr },
    { "empty value", "APPNAME=\nAPPNAME=later\n", "APPNAME", nullptr },
    { "empty quoted value", "APPNAME=\"\"\n", "APPNAME", nullptr },
    { "key is case-sensitive", "appname=app\n", "APPNAME", nullptr },
    { "empty file", "", "APPNAME", nullptr },
  };
  const std::string path = dir_ + "/package.conf";
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      write_file (path, c.contents);
      // Starts as a non-null pointer to show that a failed lookup stores NULL rather than leaving
      // the location alone. It points to the stack, so it must never reach g_free(); hence owned
      // takes value only after a successful lookup.
      gchar caller_owned[] = "kept";
      gchar *value = caller_owned;
      gboolean found = zel_package_get (c.key, &value);
      CharPtr owned (found ? value : nullptr);
      EXPECT_EQ (found, c.expected != nullptr);
      if (c.expected != nullptr)
        EXPECT_STREQ (value, c.expected);
      else
        EXPECT_EQ (value, nullptr);
    }
}

TEST_F (Package, LookupFailsWithoutAFileOrArguments)
{
  gchar *value = nullptr;
  EXPECT_FALSE (zel_package_get ("APPNAME", &value));
  EXPECT_EQ (value, nullptr);

  write_file (dir_ + "/package.conf", "APPNAME=app\n");
  EXPECT_FALSE (zel_package_get ("APPNAME", nullptr));
  EXPECT_FALSE (zel_package_get (nullptr, &value));
  EXPECT_EQ (value, nullptr);

  g_setenv ("ZEL_PACKAGE_DIR", (dir_ + "/elsewhere").c_str (), TRUE);
  EXPECT_FALSE (zel_package_get ("APPNAME", &value));
  EXPECT_EQ (value, nullptr);
}

// A lookup that is expected to fail, and what it printed.
std::string
failed_lookup ()
{
  // The assertions run inside the capture, so a caller gets both the checks and the text. value
  // starts as NULL, and g_free() accepts NULL, so the expected failure frees nothing.
  return stderr_of ([] {
    gchar *value = nullptr;
    EXPECT_FALSE (zel_package_get ("APPNAME", &value));
    EXPECT_EQ (value, nullptr);
    g_free (value);
  });
}

TEST_F (Package, LookupRefusesWhatIsNotARegularFileWithoutWaiting)
{
  struct Case {
    const char *name;
    std::function<int (const char *)> make;
  };
  const Case cases[] = {
    { "FIFO", [] (const char *path) { return mkfifo (path, 0600); } },
    { "directory", [] (const char *path) { return g_mkdir (path, 0700); } },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.name);
      // A directory of its own: each message is printed once per process.
      const std::string dir = dir_ + "/" + c.name;
      ASSERT_EQ (g_mkdir (dir.c_str (), 0700), 0);
      g_setenv ("ZEL_PACKAGE_DIR", dir.c_str (), TRUE);
      const std::string path = dir + "/package.conf";
      ASSERT_EQ (c.make (path.c_str ()), 0);
      // The library looks up under its lock: a lookup that waits for a
      // FIFO's writer would stop every thread of the application.
      std::string err;
      // err is written by the other thread and read after lookup.get(), which orders the two
      // accesses. It is declared before the future because the future's destructor waits for the
      // task, which still uses err.
      auto lookup = std::async (std::launch::async, [&err] { err = failed_lookup (); });
      if (lookup.wait_for (std::chrono::seconds (10)) != std::future_status::ready)
        {
          ADD_FAILURE () << "the lookup waits on " << path;
          // A writer lets the waiting open return, so the test can end.
          close (open (path.c_str (), O_WRONLY));
        }
      lookup.get ();
      EXPECT_EQ (err, "zel-storage-sim: package.conf: " + path
                        + " is not a regular file, not read; set ZEL_PACKAGE_DIR to the "
                          "directory of the application's package.conf\n");
    }
}

TEST_F (Package, LookupReadsAtMostOneMebibyte)
{
  const size_t cap = 1024 * 1024;
  const std::string line = "APPNAME=app\n";
  const std::string path = dir_ + "/package.conf";

  // Exactly at the limit: 1048563 comment characters, a newline and the 12 bytes of line make
  // 1048576. The entry is last, so finding it shows that the file was read to its end.
  write_file (path, std::string (cap - line.size () - 1, '#') + "\n" + line);
  gchar *value = nullptr;
  EXPECT_TRUE (zel_package_get ("APPNAME", &value));
  EXPECT_STREQ (value, "app");
  g_free (value);

  // One filler character more gives 1048577 bytes, and the file is refused as a whole rather than
  // cut at the limit.
  write_file (path, std::string (cap - line.size (), '#') + "\n" + line);
  std::string err = failed_lookup ();
  EXPECT_NE (err.find (path + " is larger than 1048576 bytes, not read;"), std::string::npos)
    << err;
}

TEST_F (Package, AFailedLookupSaysWhereItLookedOnce)
{
  write_file (dir_ + "/package.conf", "OTHER=1\n");
  const std::string hint
    = "; set ZEL_PACKAGE_DIR to the directory of the application's package.conf\n";
  EXPECT_EQ (failed_lookup (), "zel-storage-sim: package.conf: " + dir_
                                 + "/package.conf has no value for APPNAME" + hint);
  // The same directory and the same problem again: nothing is printed. The new directory below
  // gets a message of its own, so the limit applies to each message, not to the process as a
  // whole.
  EXPECT_EQ (failed_lookup (), "");

  const std::string elsewhere = dir_ + "/elsewhere";
  g_setenv ("ZEL_PACKAGE_DIR", elsewhere.c_str (), TRUE);
  EXPECT_EQ (failed_lookup (),
             "zel-storage-sim: package.conf: none in " + elsewhere + " (ZEL_PACKAGE_DIR)" + hint);
  EXPECT_EQ (failed_lookup (), "");
}

// Without ZEL_PACKAGE_DIR: the executable's directory (this test's holds
// no package.conf), then the simulator's default.
TEST_F (Package, WithoutADirectoryTheLookupFallsBackToTheDefault)
{
  // An installed default file could satisfy the lookup or change the message, so the test has
  // nothing to check on such a machine.
  if (g_file_test (ZEL_PACKAGE_DEFAULT_CONF, G_FILE_TEST_EXISTS))
    GTEST_SKIP () << ZEL_PACKAGE_DEFAULT_CONF << " is installed on this machine";
  g_unsetenv ("ZEL_PACKAGE_DIR");
  CharPtr exe (g_file_read_link ("/proc/self/exe", nullptr));
  ASSERT_TRUE (exe);
  CharPtr exe_dir (g_path_get_dirname (exe.get ()));
  std::string err = failed_lookup ();
  EXPECT_NE (err.find (std::string ("none in ") + exe_dir.get () + ", nor " ZEL_PACKAGE_DEFAULT_CONF
                       ";"),
             std::string::npos)
    << err;
}

TEST_F (Package, LookupsAreCounted)
{
  zel_sim_reset ();
  // The counter is compared with a value read after the reset, while the per-operation count below
  // is expected to start from zero at the reset. The call with two NULL arguments counts as well.
  guint before = zel_package_sim_calls ();
  gchar *value = nullptr;
  zel_package_get ("APPNAME", &value);
  zel_package_get (nullptr, nullptr);
  EXPECT_EQ (zel_package_sim_calls (), before + 2);
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_PACKAGE_GET), 2u);
}

}  // namespace

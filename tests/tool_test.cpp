// zel-storage's commands, run in the test's process so that the simulator
// can be shaped and its events emitted while a command runs.  Output goes
// through pipes that threads read, as a script reading the tool would.
#include "sim_fixture.h"
#include "storage_manager.h"
#include "zel_storage_tool.h"

#include <gmock/gmock.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zel_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kPatience = std::chrono::seconds (20);

// Interruptions are for the tool.  Under ThreadSanitizer a signal that
// lands on a thread blocked in a read waits until the read returns, which
// may be never.
void
BlockInterruptions ()
{
  sigset_t interruptions;
  sigemptyset (&interruptions);
  sigaddset (&interruptions, SIGINT);
  sigaddset (&interruptions, SIGTERM);
  pthread_sigmask (SIG_BLOCK, &interruptions, nullptr);
}

// One end of a pipe that the tool writes to, read on a thread of its own.
class PipeReader {
 public:
  PipeReader ()
  {
    int fds[2];
    EXPECT_EQ (pipe (fds), 0);
    writer_ = fdopen (fds[1], "w");
    read_fd_ = fds[0];
    thread_ = std::thread ([this] { Read (); });
  }

  ~PipeReader () { Close (); }

  FILE *writer () const { return writer_; }

  // Closes the tool's end and waits for everything written.
  void
  Close ()
  {
    if (writer_ != nullptr)
      {
        fclose (writer_);
        writer_ = nullptr;
      }
    if (thread_.joinable ())
      thread_.join ();
    if (read_fd_ >= 0)
      {
        close (read_fd_);
        read_fd_ = -1;
      }
  }

  std::string
  text ()
  {
    std::lock_guard<std::mutex> hold (mutex_);
    return text_;
  }

  // Waits until @n lines have been written; returns whether they were.
  bool
  WaitForLines (size_t n)
  {
    std::unique_lock<std::mutex> hold (mutex_);
    return changed_.wait_for (hold, kPatience, [&] {
      return static_cast<size_t> (std::count (text_.begin (), text_.end (), '\n')) >= n;
    });
  }

 private:
  void
  Read ()
  {
    BlockInterruptions ();

    char buffer[512];
    ssize_t n;
    while ((n = read (read_fd_, buffer, sizeof buffer)) > 0)
      {
        std::lock_guard<std::mutex> hold (mutex_);
        text_.append (buffer, static_cast<size_t> (n));
        changed_.notify_all ();
      }
  }

  FILE *writer_ = nullptr;
  int read_fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

// What the tool says on ZEL_STORAGE_TEST_SIGNALS_FD: "ready" once its
// signal handlers are in place, then "signal N" once it has counted the
// N-th signal, so that the next one is counted on its own (GLib folds a
// signal that comes while it dispatches the one before into that one).
class SignalReports {
 public:
  SignalReports ()
  {
    EXPECT_EQ (pipe (fds_), 0);
    EXPECT_EQ (fcntl (fds_[0], F_SETFL, O_NONBLOCK), 0);
    g_setenv ("ZEL_STORAGE_TEST_SIGNALS_FD", std::to_string (fds_[1]).c_str (), TRUE);
  }

  // Forgets the lines of the commands that have returned.
  void
  Clear ()
  {
    char buffer[256];
    while (read (fds_[0], buffer, sizeof buffer) > 0)
      {
      }
    pending_.clear ();
  }

  // Waits for @line; whether it came.
  bool
  WaitFor (const std::string &line)
  {
    const auto give_up = std::chrono::steady_clock::now () + kPatience;
    for (;;)
      {
        size_t end;
        while ((end = pending_.find ('\n')) != std::string::npos)
          {
            std::string got = pending_.substr (0, end);
            pending_.erase (0, end + 1);
            if (got == line)
              return true;
          }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds> (
          give_up - std::chrono::steady_clock::now ());
        pollfd readable = { fds_[0], POLLIN, 0 };
        if (left.count () <= 0 || poll (&readable, 1, static_cast<int> (left.count ())) <= 0)
          return false;
        char buffer[256];
        ssize_t n = read (fds_[0], buffer, sizeof buffer);
        if (n > 0)
          pending_.append (buffer, static_cast<size_t> (n));
      }
  }

 private:
  int fds_[2] = { -1, -1 };
  std::string pending_;
};

SignalReports &
Reports ()
{
  static SignalReports reports;
  return reports;
}

struct ToolResult {
  int status;
  std::string out;
  std::string err;
};

// What a test does while the command runs, on a thread of its own.
using Script = std::function<void (PipeReader &out, PipeReader &err, const std::atomic<bool> &returned)>;

// Runs zel-storage with @args on this thread, and @script beside it.  The
// results go to @out when given (the test closes it).
ToolResult
RunTool (std::vector<std::string> args, const Script &script = {}, FILE *out_file = nullptr)
{
  args.insert (args.begin (), "zel-storage");
  std::vector<char *> argv;
  for (std::string &arg : args)
    argv.push_back (&arg[0]);
  argv.push_back (nullptr);

  Reports ().Clear ();
  PipeReader out, err;
  std::atomic<bool> returned{ false };
  std::thread beside;
  if (script)
    beside = std::thread ([&] {
      // The interruptions are for the tool, as in PipeReader.
      BlockInterruptions ();
      script (out, err, returned);
    });
  int status = zel_storage_tool_run (static_cast<int> (args.size ()), argv.data (),
                                     out_file != nullptr ? out_file : out.writer (), err.writer ());
  returned = true;
  if (beside.joinable ())
    beside.join ();
  out.Close ();
  err.Close ();
  return { status, out.text (), err.text () };
}

// Whether @done comes true within kPatience, asked every 10 ms.
bool
Eventually (const std::function<bool ()> &done)
{
  const auto give_up = std::chrono::steady_clock::now () + kPatience;
  while (!done ())
    {
      if (std::chrono::steady_clock::now () >= give_up)
        return false;
      std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
  return true;
}

// Waits until the command has returned by itself; whether it did.
bool
WaitUntilReturned (const std::atomic<bool> &returned)
{
  return Eventually ([&returned] { return returned.load (); });
}

// Sends @signal_number to the command once its handlers are in place;
// whether they were (sent all the same, so that a test cannot wait for
// good).
bool
Interrupt (int signal_number)
{
  bool ready = Reports ().WaitFor ("ready");
  kill (getpid (), signal_number);
  return ready;
}

// Sends a second @signal_number once the first has been counted.
bool
InterruptAgain (int signal_number)
{
  bool counted = Reports ().WaitFor ("signal 1");
  kill (getpid (), signal_number);
  return counted;
}

std::vector<std::string>
SplitLines (const std::string &text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find ('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back (text.substr (start, end - start));
  return lines;
}

// Waits for the simulator to hold @n deliveries.
bool
WaitForPending (guint n)
{
  return Eventually ([n] { return zel_sim_pending () >= n; });
}

// A storage manager that lists a storage without an id: this binary's own
// storage_get_all(), which the library finds before the simulator's, blanks
// the first id of the simulator's answer while a test asks it to.
std::atomic<bool> blank_first_id{ false };

}  // namespace

extern "C" StorageInfo **
storage_get_all (GError **error)
{
  using GetAll = StorageInfo **(*) (GError **);
  static const GetAll simulated = reinterpret_cast<GetAll> (dlsym (RTLD_NEXT, "storage_get_all"));
  StorageInfo **infos = simulated (error);
  if (blank_first_id && infos != nullptr && infos[0] != nullptr)
    g_clear_pointer (&infos[0]->storage_id, g_free);
  return infos;
}

namespace {

std::string
StorageRoot ()
{
  return g_getenv ("ZEL_STORAGE_SIM_ROOT");
}

class ToolTest : public SimTest {
 protected:
  void
  SetUp () override
  {
    SimTest::SetUp ();
    blank_first_id = false;
    // As on a device: events and completions on the storage manager's thread.
    zel_sim_set_delivery (ZEL_SIM_DELIVER_THREAD);
    // GLib puts the default action back when the tool removes its signal
    // sources; these keep its handler in place, so that a signal sent as
    // the tool returns cannot end the test.
    guard_context_ = g_main_context_new ();
    for (int signal_number : { SIGINT, SIGTERM })
      {
        GSource *source = g_unix_signal_source_new (signal_number);
        g_source_set_callback (source, [] (gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach (source, guard_context_);
        guards_.push_back (source);
      }
  }

  void
  TearDown () override
  {
    for (GSource *source : guards_)
      {
        g_source_destroy (source);
        g_source_unref (source);
      }
    g_main_context_unref (guard_context_);
    // Nothing of a command stays behind it.  (A subscription that the
    // storage manager refused leaves the client initialised: the library
    // keeps it so.)
    EXPECT_TRUE (SubscriptionsEnd ());
    SimTest::TearDown ();
  }

  // Whether every subscription ends.  libzelstorage-glib ends those it
  // holds from its own thread, a moment after the command's last result,
  // and after a setup that the tool gave up on, once the storage manager
  // has answered and what it set up is released: what the simulator holds
  // back is delivered meanwhile.
  static bool
  SubscriptionsEnd ()
  {
    return Eventually ([] {
      zel_sim_dispatch (0);
      return zel_sim_n_subscriptions () == 0;
    });
  }

  GMainContext *guard_context_ = nullptr;
  std::vector<GSource *> guards_;
};

// --- One-shot commands --------------------------------------------------

enum class Shape {
  none,
  fail_init,
  fail_get_all,
  fail_setup,
  fail_setup_completion,
  fail_release,
  fail_release_completion,
  alias,
  no_app_name,
  null_id,
  odd_ids,
};

// Storage ids that must be escaped to be printed, and their printed forms.
struct OddId {
  const char *raw;
  const char *escaped;
};
const OddId kOddIds[] = {
  { "lat\xe9", "lat%E9" },            // a group name of a Latin-1 key file
  { "100%", "100%25" },                // the escape character itself
  { "a\nb", "a%0Ab" },                 // a line break would split the line
  { "\x1b]0;t\x07", "%1B]0;t%07" },    // a terminal's escape sequence
};

struct CommandCase {
  const char *name;
  std::vector<std::string> args;
  Shape shape;
  int status;
  std::string out;  // "{root}" stands for the simulator's root
  std::string err;  // a part of stderr; empty: stderr is empty
};

void
PrintTo (const CommandCase &c, std::ostream *os)
{
  *os << c.name;
}

void
Apply (Shape shape)
{
  switch (shape)
    {
    case Shape::none:
      break;
    case Shape::fail_init:
      zel_sim_fail_next (ZEL_SIM_OP_INIT, 1);
      break;
    case Shape::fail_get_all:
      zel_sim_fail_next (ZEL_SIM_OP_GET_ALL, 1);
      break;
    case Shape::fail_setup:
      zel_sim_fail_next (ZEL_SIM_OP_SETUP, 1);
      break;
    case Shape::fail_setup_completion:
      zel_sim_fail_next_setup_completion (
        g_error_new_literal (ZEL_SIM_ERROR, ZEL_SIM_ERROR_IO, "Disk on fire"));
      break;
    case Shape::fail_release:
      zel_sim_fail_next (ZEL_SIM_OP_RELEASE, 1);
      break;
    case Shape::fail_release_completion:
      zel_sim_fail_next_release_completion (
        g_error_new_literal (ZEL_SIM_ERROR, ZEL_SIM_ERROR_IO, "Still in use"));
      break;
    case Shape::alias:
      zel_sim_set_info_id ("internal", "alias");
      break;
    case Shape::no_app_name:
      g_setenv ("ZEL_PACKAGE_DIR", "/nonexistent", TRUE);
      break;
    case Shape::null_id:
      blank_first_id = true;
      break;
    case Shape::odd_ids:
      for (const OddId &id : kOddIds)
        ASSERT_TRUE (zel_sim_add_storage (id.raw, 0, nullptr, nullptr));
      break;
    }
}

std::string
Expand (std::string text)
{
  const std::string key = "{root}";
  for (size_t at; (at = text.find (key)) != std::string::npos;)
    text.replace (at, key.size (), StorageRoot ());
  return text;
}

class ToolCommandTest : public ToolTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P (ToolCommandTest, PrintsAndExits)
{
  const CommandCase &c = GetParam ();
  Apply (c.shape);
  ToolResult result = RunTool (c.args);
  EXPECT_EQ (result.status, c.status) << result.err;
  if (c.out.compare (0, 6, "Usage:") == 0)
    {
      EXPECT_THAT (result.out, StartsWith (c.out));
    }
  else
    {
      EXPECT_EQ (result.out, Expand (c.out));
    }
  // No setup request goes to the storage manager without a name to make
  // it for.
  if (c.shape == Shape::no_app_name)
    {
      EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_SETUP), 0u);
    }
  if (c.err.empty ())
    EXPECT_EQ (result.err, "");
  else
    EXPECT_THAT (result.err, HasSubstr (c.err));
}

const CommandCase kCommandCases[] = {
  { "list", { "list" }, Shape::none, 0, "internal\nremovable\n", "" },
  { "list_json", { "list", "--json" }, Shape::none, 0,
    "{\"storages\":[\"internal\",\"removable\"]}\n", "" },
  { "list_json_before_command", { "--json", "list" }, Shape::none, 0,
    "{\"storages\":[\"internal\",\"removable\"]}\n", "" },
  { "list_client_init_fails", { "list" }, Shape::fail_init, 1, "",
    "zel-storage: Failed to initate (ZELStorageError 0)\n" },
  { "list_query_fails", { "list" }, Shape::fail_get_all, 1, "", "(ZelSimError 0)\n" },
  { "list_without_app_name_warns", { "list" }, Shape::no_app_name, 0, "internal\nremovable\n",
    "zel-storage: warning: Could not get a valid application name from package.conf "
    "(ZELStorageError 1)\n" },
  // A NULL id cannot be printed as an id: the text leaves it out.
  { "list_with_null_id", { "list" }, Shape::null_id, 0, "removable\n",
    "zel-storage: warning: the storage manager lists a storage without an id\n" },
  { "list_json_with_null_id", { "list", "--json" }, Shape::null_id, 0,
    "{\"storages\":[null,\"removable\"]}\n",
    "zel-storage: warning: the storage manager lists a storage without an id\n" },
  { "list_escapes_ids", { "list" }, Shape::odd_ids, 0,
    "internal\nremovable\nlat%E9\n100%25\na%0Ab\n%1B]0;t%07\n", "" },
  { "list_json_escapes_ids", { "list", "--json" }, Shape::odd_ids, 0,
    "{\"storages\":[\"internal\",\"removable\",\"lat%E9\",\"100%25\",\"a%0Ab\",\"%1B]0;t%07\"]}\n", "" },
  { "status_of_escaped_id", { "status", "lat%E9" }, Shape::odd_ids, 0, "lat%E9: status 0 0 0 0\n", "" },
  { "setup_of_escaped_id", { "setup", "--json", "100%25" }, Shape::odd_ids, 0,
    "{\"event\":\"setup\",\"id\":\"100%25\",\"path\":\"{root}/100%25/zel-test-app\",\"type\":0}\n"
    "{\"event\":\"released\",\"id\":\"100%25\"}\n", "" },
  { "status_bad_escape", { "status", "lat%E" }, Shape::odd_ids, 2, "",
    "zel-storage: \"lat%E\": '%' must be followed by two hex digits ('%' itself is %25)\n"
    "Try 'zel-storage status --help'.\n" },
  { "setup_escaped_nul", { "setup", "a%00" }, Shape::none, 2, "", "%00 would be a NUL byte" },
  { "watch_bad_escape_subscribes_nothing", { "watch", "internal", "100%" }, Shape::none, 2, "",
    "'%' must be followed by two hex digits" },
  { "status", { "status", "removable" }, Shape::none, 0, "removable: status 1 0 1 1\n", "" },
  { "status_json", { "status", "--json", "internal" }, Shape::none, 0,
    "{\"id\":\"internal\",\"status\":[1,0,1,0]}\n", "" },
  { "status_unknown_storage", { "status", "nope" }, Shape::none, 1, "",
    "zel-storage: No storage \"nope\" (ZelSimError 2)\n" },
  // The storage manager reports the storage under another id, which the
  // library keys it by.
  { "status_of_aliased_storage", { "status", "internal" }, Shape::alias, 1, "",
    "zel-storage: Failed to get event status (ZELStorageError 0)\n" },
  { "setup", { "setup", "internal" }, Shape::none, 0,
    "internal: set up at {root}/internal/zel-test-app (type 0)\ninternal: released\n", "" },
  { "setup_json", { "setup", "--json", "removable" }, Shape::none, 0,
    "{\"event\":\"setup\",\"id\":\"removable\",\"path\":\"{root}/removable/zel-test-app\","
    "\"type\":1}\n{\"event\":\"released\",\"id\":\"removable\"}\n",
    "" },
  { "setup_unknown_storage", { "setup", "nope" }, Shape::none, 1, "",
    "zel-storage: No storage \"nope\" (ZelSimError 2)\n" },
  { "setup_refused", { "setup", "internal" }, Shape::fail_setup, 1, "", "(ZelSimError 0)\n" },
  { "setup_completes_with_error", { "setup", "internal" }, Shape::fail_setup_completion, 1, "",
    "zel-storage: Disk on fire (ZelSimError 5)\n" },
  { "release_refused", { "setup", "internal" }, Shape::fail_release, 1,
    "internal: set up at {root}/internal/zel-test-app (type 0)\n", "(ZelSimError 0)\n" },
  { "release_completes_with_error", { "setup", "internal" }, Shape::fail_release_completion, 1,
    "internal: set up at {root}/internal/zel-test-app (type 0)\n",
    "zel-storage: Still in use (ZelSimError 5)\n" },
  { "setup_without_app_name", { "setup", "internal" }, Shape::no_app_name, 1, "",
    "zel-storage: No application name to set the storage up for (a line APPNAME=NAME in "
    "package.conf, in the directory that ZEL_PACKAGE_DIR names, else beside the program): "
    "Could not get a valid application name from package.conf (ZELStorageError 1)\n" },
  { "no_command", {}, Shape::none, 2, "", "zel-storage: no command given\n" },
  { "version_option", { "--version" }, Shape::none, 0, "zel-storage " ZEL_STORAGE_VERSION "\n", "" },
  { "version_command", { "version" }, Shape::none, 0, "zel-storage " ZEL_STORAGE_VERSION "\n", "" },
  { "version_with_argument", { "version", "list" }, Shape::none, 2, "", "version takes no arguments" },
  { "help_of_unknown_command", { "help", "frob" }, Shape::none, 2, "",
    "zel-storage: unknown command 'frob'\n" },
  { "unknown_command", { "frob" }, Shape::none, 2, "",
    "zel-storage: unknown command 'frob'\nTry 'zel-storage --help'.\n" },
  { "unknown_option", { "list", "--frob" }, Shape::none, 2, "", "Try 'zel-storage list --help'.\n" },
  { "list_with_argument", { "list", "internal" }, Shape::none, 2, "", "list takes no arguments" },
  { "status_without_id", { "status" }, Shape::none, 2, "", "status takes one storage id" },
  { "status_with_two_ids", { "status", "internal", "removable" }, Shape::none, 2, "",
    "status takes one storage id" },
  { "watch_without_id", { "watch" }, Shape::none, 2, "", "watch takes one or more storage ids" },
  { "hold_is_setup_only", { "status", "--hold", "internal" }, Shape::none, 2, "",
    "Unknown option --hold" },
  // The rough edges of the command line.
  { "unknown_option_without_command", { "--frob" }, Shape::none, 2, "",
    "zel-storage: Unknown option --frob\nTry 'zel-storage --help'.\n" },
  { "unknown_option_before_command", { "--frob", "list" }, Shape::none, 2, "",
    "zel-storage: Unknown option --frob\nTry 'zel-storage list --help'.\n" },
  { "help_of_help", { "help", "help" }, Shape::none, 0,
    "Usage:\n  zel-storage [OPTION…] help [COMMAND]\n\n"
    "Print the program's help, or the help of COMMAND (as 'COMMAND --help' does).\n", "" },
  { "help_of_version", { "help", "version" }, Shape::none, 0,
    "Usage:\n  zel-storage [OPTION…] version\n\nPrint the program's name and version.\n", "" },
  { "version_help", { "version", "--help" }, Shape::none, 0,
    "Usage:\n  zel-storage [OPTION…] version\n\nPrint the program's name and version.\n", "" },
  { "watch_same_id_twice", { "watch", "internal", "removable", "internal" }, Shape::none, 2, "",
    "zel-storage: storage id 'internal' is given twice\nTry 'zel-storage watch --help'.\n" },
  { "watch_same_id_twice_escaped", { "watch", "100%25", "100%25" }, Shape::odd_ids, 2, "",
    "zel-storage: storage id '100%25' is given twice\n" },
};

INSTANTIATE_TEST_SUITE_P (Tool, ToolCommandTest, ::testing::ValuesIn (kCommandCases),
                          CaseName ());

TEST_F (ToolTest, EveryCommandHasHelp)
{
  ToolResult main_help = RunTool ({ "--help" });
  EXPECT_EQ (main_help.status, 0);
  EXPECT_THAT (main_help.out, HasSubstr ("Exit status:"));
  EXPECT_EQ (main_help.err, "");
  ToolResult help_word = RunTool ({ "help" });
  EXPECT_EQ (help_word.status, 0);
  EXPECT_EQ (help_word.out, main_help.out);
  for (const char *command : { "list", "status", "watch", "setup" })
    {
      EXPECT_THAT (main_help.out, HasSubstr (std::string ("\n  ") + command + " ")) << command;
      ToolResult help = RunTool ({ command, "--help" });
      EXPECT_EQ (help.status, 0) << command;
      EXPECT_THAT (help.out, StartsWith ("Usage:\n  zel-storage ")) << command;
      EXPECT_THAT (SplitLines (help.out).at (1), HasSubstr (std::string ("] ") + command)) << command;
      EXPECT_THAT (help.out, HasSubstr ("Exit status:")) << command;
      EXPECT_EQ (help.err, "") << command;
      ToolResult help_of = RunTool ({ "help", command });
      EXPECT_EQ (help_of.status, 0) << command;
      EXPECT_EQ (help_of.out, help.out) << command;
    }
}

// The escaped id that the tool prints is the one it takes: the raw bytes
// reach the storage manager, and the result names the storage so again.
TEST_F (ToolTest, EscapedIdsReadBackToTheRawId)
{
  Apply (Shape::odd_ids);
  ToolResult listed = RunTool ({ "list" });
  for (const OddId &id : kOddIds)
    {
      EXPECT_THAT (SplitLines (listed.out), ::testing::Contains (id.escaped));
      ToolResult set_up = RunTool ({ "setup", id.escaped });
      EXPECT_EQ (set_up.status, 0) << id.escaped << ": " << set_up.err;
      EXPECT_THAT (set_up.out, StartsWith (std::string (id.escaped) + ": set up at ")) << id.escaped;
      StrPtr given (zel_sim_last_arg (ZEL_SIM_OP_SETUP, 0));
      EXPECT_STREQ (given.get (), id.raw) << id.escaped;
      EXPECT_TRUE (g_utf8_validate (set_up.out.c_str (), -1, nullptr)) << id.escaped;
    }
}

// --- Results that cannot be written -------------------------------------

struct WriteErrorCase {
  const char *name;
  std::vector<std::string> args;
};

void
PrintTo (const WriteErrorCase &c, std::ostream *os)
{
  *os << c.name;
}

class ToolWriteErrorTest : public ToolTest, public ::testing::WithParamInterface<WriteErrorCase> {};

// As ls does: a result that could not be written is a failure, said once.
TEST_P (ToolWriteErrorTest, EndsTheCommandWithStatusOne)
{
  FILE *full = fopen ("/dev/full", "w");
  ASSERT_NE (full, nullptr);
  ToolResult result = RunTool (GetParam ().args, {}, full);
  fclose (full);
  EXPECT_EQ (result.status, 1);
  EXPECT_EQ (result.err, "zel-storage: Could not write to standard output: No space left on device "
                         "(g-io-error-quark 12)\n");
  // A storage set up is released all the same; nothing stays subscribed.
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), zel_sim_calls (ZEL_SIM_OP_SETUP));
}

// A pipe whose reader has gone (as after "| head -1"): the write fails
// with EPIPE, which nobody is left to be told of.  By default SIGPIPE
// would end the process, this test's among them.
TEST_P (ToolWriteErrorTest, EndsQuietlyWithStatusOneWhenTheReaderHasGone)
{
  int fds[2];
  ASSERT_EQ (pipe (fds), 0);
  close (fds[0]);
  FILE *closed = fdopen (fds[1], "w");
  ASSERT_NE (closed, nullptr);
  ToolResult result = RunTool (GetParam ().args, {}, closed);
  fclose (closed);
  EXPECT_EQ (result.status, 1);
  EXPECT_EQ (result.err, "");
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), zel_sim_calls (ZEL_SIM_OP_SETUP));
}

const WriteErrorCase kWriteErrorCases[] = {
  { "list", { "list" } },
  { "list_json", { "--json", "list" } },
  { "status", { "status", "internal" } },
  { "status_json", { "status", "--json", "internal" } },
  { "setup", { "setup", "internal" } },
  { "setup_hold_json", { "setup", "--hold", "--json", "internal" } },
  { "watch", { "watch", "internal", "removable" } },
  { "version", { "--version" } },
  { "help", { "help", "setup" } },
};

INSTANTIATE_TEST_SUITE_P (Tool, ToolWriteErrorTest, ::testing::ValuesIn (kWriteErrorCases),
                          CaseName ());

// --- Commands that run until interrupted ---------------------------------

struct WatchCase {
  const char *name;
  bool json;
  int signal_number;
  const char *subscribed_line;  // a part of the first line
  const char *event_line;       // a part of the line of the emitted event
};

void
PrintTo (const WatchCase &c, std::ostream *os)
{
  *os << c.name;
}

class ToolWatchTest : public ToolTest, public ::testing::WithParamInterface<WatchCase> {};

TEST_P (ToolWatchTest, PrintsEachEventUntilInterrupted)
{
  const WatchCase &c = GetParam ();
  std::vector<std::string> args = { "watch", "internal", "removable" };
  if (c.json)
    args.push_back ("--json");

  bool saw_subscriptions = false, saw_event = false, interrupted = false;
  ToolResult result = RunTool (args, [&] (PipeReader &out, PipeReader &, const std::atomic<bool> &) {
    saw_subscriptions = out.WaitForLines (2);
    const ZelSimFlags flags = { 0, 0, 7, 0, 1 };
    zel_sim_change ("removable", &flags);
    saw_event = out.WaitForLines (3);
    interrupted = Interrupt (c.signal_number);
  });
  ASSERT_TRUE (saw_subscriptions);
  ASSERT_TRUE (saw_event);
  ASSERT_TRUE (interrupted);

  EXPECT_EQ (result.status, 0) << result.err;
  EXPECT_EQ (result.err, "");
  std::vector<std::string> lines = SplitLines (result.out);
  ASSERT_EQ (lines.size (), 3u) << result.out;
  EXPECT_THAT (lines[0], HasSubstr (c.subscribed_line));
  EXPECT_THAT (lines[2], HasSubstr (c.event_line));
}

const WatchCase kWatchCases[] = {
  { "human_until_sigint", false, SIGINT, "internal: subscribed, status 1 0 1 0",
    "removable: status 1 1 0 7" },
  { "json_until_sigterm", true, SIGTERM,
    "\"event\":\"subscribed\",\"id\":\"internal\",\"status\":[1,0,1,0]}",
    "\"event\":\"status\",\"id\":\"removable\",\"status\":[1,1,0,7]}" },
};

INSTANTIATE_TEST_SUITE_P (Tool, ToolWatchTest, ::testing::ValuesIn (kWatchCases),
                          CaseName ());

// As after "| head -1": the reader takes the first line and goes.  The
// watch ends then, not at the next event, which may never come.
TEST_F (ToolTest, WatchEndsQuietlyWhenTheReaderHasGone)
{
  int fds[2];
  ASSERT_EQ (pipe (fds), 0);
  FILE *out = fdopen (fds[1], "w");
  ASSERT_NE (out, nullptr);
  bool returned_by_itself = false;
  std::string first;
  ToolResult result = RunTool ({ "watch", "--json", "internal" },
                               [&] (PipeReader &, PipeReader &, const std::atomic<bool> &returned) {
                                 char c;
                                 while (read (fds[0], &c, 1) == 1 && c != '\n')
                                   first += c;
                                 close (fds[0]);
                                 returned_by_itself = WaitUntilReturned (returned);
                                 // Else let it go, so that the test ends.
                                 if (!returned_by_itself)
                                   Interrupt (SIGINT);
                               },
                               out);
  fclose (out);
  EXPECT_THAT (first, HasSubstr ("\"event\":\"subscribed\",\"id\":\"internal\""));
  EXPECT_TRUE (returned_by_itself);
  EXPECT_EQ (result.status, 1);
  EXPECT_EQ (result.err, "");
}

TEST_F (ToolTest, WatchOfUnknownStorageEndsTheOthers)
{
  ToolResult result = RunTool ({ "watch", "internal", "nope" });
  EXPECT_EQ (result.status, 1);
  EXPECT_THAT (result.out, HasSubstr ("internal: subscribed"));
  EXPECT_EQ (result.err, "zel-storage: No storage \"nope\" (ZelSimError 2)\n");
}

// The note for the person is on stderr, apart from the results.
TEST_F (ToolTest, SetupHoldKeepsTheStorageUntilInterrupted)
{
  bool held = false, interrupted = false;
  guint releases_while_held = 1;
  ToolResult result = RunTool ({ "setup", "--hold", "internal" },
                               [&] (PipeReader &out, PipeReader &err, const std::atomic<bool> &) {
                                 held = out.WaitForLines (1) && err.WaitForLines (1);
                                 releases_while_held = zel_sim_calls (ZEL_SIM_OP_RELEASE);
                                 interrupted = Interrupt (SIGINT);
                               });
  ASSERT_TRUE (held);
  ASSERT_TRUE (interrupted);
  EXPECT_EQ (releases_while_held, 0u);
  EXPECT_EQ (result.status, 0) << result.err;
  EXPECT_EQ (result.out, Expand ("internal: set up at {root}/internal/zel-test-app (type 0)\n"
                                 "internal: released\n"));
  EXPECT_EQ (result.err, "zel-storage: held until interrupted (Ctrl-C)\n");
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), 1u);
}

// An interruption while the setup is under way does not leave the storage
// set up: the tool waits for the setup and releases it.
TEST_F (ToolTest, SetupInterruptedBeforeCompletionStillReleases)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  bool setup_pending = false, interrupted = false, release_pending = false;
  ToolResult result = RunTool ({ "setup", "--hold", "--json", "internal" },
                               [&] (PipeReader &, PipeReader &, const std::atomic<bool> &) {
                                 setup_pending = WaitForPending (1);
                                 // Once counted, the interruption waits in
                                 // the tool's main context ahead of the
                                 // completion that the dispatch posts there.
                                 interrupted = Interrupt (SIGTERM) && Reports ().WaitFor ("signal 1");
                                 // Only the setup's completion: the release
                                 // it leads to must be seen pending.
                                 zel_sim_dispatch (1);
                                 release_pending = WaitForPending (1);
                                 zel_sim_dispatch (0);
                               });
  ASSERT_TRUE (setup_pending);
  ASSERT_TRUE (interrupted);
  ASSERT_TRUE (release_pending) << result.status << " " << result.err << result.out;
  EXPECT_EQ (result.status, 0) << result.err;
  EXPECT_THAT (result.out, HasSubstr ("{\"event\":\"released\",\"id\":\"internal\"}\n"));
  // The hold never began.
  EXPECT_EQ (result.err, "");
}

// A storage manager that does not complete the setup in time: one
// interruption ends the tool all the same, once it has waited its bound,
// and the setup that completes after the tool gave it up is not left set
// up (libzelstorage-glib releases it).
TEST_F (ToolTest, OneInterruptionEndsAWaitThatNothingCompletes)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  bool returned_by_itself = false;
  ToolResult result = RunTool ({ "setup", "internal" },
                               [&] (PipeReader &, PipeReader &, const std::atomic<bool> &returned) {
                                 ASSERT_TRUE (WaitForPending (1));
                                 Interrupt (SIGTERM);
                                 returned_by_itself = WaitUntilReturned (returned);
                                 // Else let it go, so that the test ends.
                                 if (!returned_by_itself)
                                   InterruptAgain (SIGTERM);
                               });
  EXPECT_TRUE (returned_by_itself);
  EXPECT_EQ (result.status, 1);
  EXPECT_EQ (result.out, "");
  EXPECT_EQ (result.err, "zel-storage: interrupted, and the storage manager did not complete the "
                         "setup within 5000 ms\n");
  // The setup that the storage manager completes after all is released.
  EXPECT_TRUE (SubscriptionsEnd ());
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), 1u);
}

// A second interruption gives the setup up at once; likewise released
// once it completes.
TEST_F (ToolTest, SecondInterruptionStopsWaiting)
{
  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  bool pending = false, interrupted = false;
  ToolResult result = RunTool ({ "setup", "internal" },
                               [&] (PipeReader &, PipeReader &, const std::atomic<bool> &) {
                                 pending = WaitForPending (1);
                                 interrupted = Interrupt (SIGINT) && InterruptAgain (SIGINT);
                               });
  EXPECT_TRUE (pending);
  EXPECT_TRUE (interrupted);
  EXPECT_EQ (result.status, 1);
  EXPECT_EQ (result.out, "");
  EXPECT_EQ (result.err,
             "zel-storage: interrupted before the storage manager completed the setup\n");
  EXPECT_TRUE (SubscriptionsEnd ());
  EXPECT_EQ (zel_sim_calls (ZEL_SIM_OP_RELEASE), 1u);
}

// A flood of events while the recording goes to a pipe that nobody reads:
// the storage manager's thread is never held (the emits and the flush
// return, which a watchdog guards), and what could not be written is
// dropped and counted in the end line, never lost unsaid.
TEST_F (ToolTest, RecordUnderFloodDropsAndCountsWithoutHoldingTheStorageManager)
{
  constexpr guint kEvents = 20000;
  int fds[2];
  ASSERT_EQ (pipe (fds), 0);
  FILE *out = fdopen (fds[1], "w");
  std::string text;
  std::thread drain;
  bool subscribed = false;
  ToolResult result = RunTool (
    { "record", "--list-interval", "60" },
    [&] (PipeReader &, PipeReader &, const std::atomic<bool> &) {
      subscribed = Eventually ([] { return zel_sim_n_subscriptions () >= 2; })
                   && zel_sim_n_subscriptions () == 2;
      std::atomic<bool> flooded{ false };
      std::thread watchdog ([&] {
        for (int i = 0; i < 6000 && !flooded; i++)
          std::this_thread::sleep_for (std::chrono::milliseconds (10));
        if (!flooded)
          {
            fprintf (stderr, "the recording held the storage manager's thread\n");
            abort ();
          }
      });
      for (guint i = 0; i < kEvents; i++)
        zel_sim_emit ("removable");
      zel_sim_flush ();
      flooded = true;
      watchdog.join ();
      drain = std::thread ([&] {
        sigset_t interruptions;
        sigemptyset (&interruptions);
        sigaddset (&interruptions, SIGINT);
        pthread_sigmask (SIG_BLOCK, &interruptions, nullptr);
        char buffer[4096];
        ssize_t n;
        while ((n = read (fds[0], buffer, sizeof buffer)) > 0)
          text.append (buffer, static_cast<size_t> (n));
      });
      Interrupt (SIGINT);
    },
    out);
  fclose (out);
  if (drain.joinable ())
    drain.join ();
  close (fds[0]);
  ASSERT_TRUE (subscribed);
  EXPECT_EQ (result.status, 0) << result.err;

  std::vector<std::string> lines = SplitLines (text);
  ASSERT_FALSE (lines.empty ());
  size_t written = std::count_if (lines.begin (), lines.end (), [] (const std::string &line) {
    return line.rfind ("{\"type\":\"event\"", 0) == 0;
  });
  const std::string &end = lines.back ();
  ASSERT_THAT (end, StartsWith ("{\"type\":\"end\""));
  EXPECT_THAT (end, HasSubstr ("\"events\":" + std::to_string (kEvents) + ","));
  size_t at = end.find ("\"dropped\":");
  ASSERT_NE (at, std::string::npos);
  size_t dropped = std::stoul (end.substr (at + strlen ("\"dropped\":")));
  EXPECT_GT (dropped, 0u);
  EXPECT_EQ (written + dropped, kEvents);
}

}  // namespace

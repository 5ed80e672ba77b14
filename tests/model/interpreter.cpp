/*
 * Drives the library and its reference model through the same operations and stops a run at the
 * first difference. For each operation the model goes first and yields the expected trace, plus
 * the calls that callbacks are to make; then the library runs, and its callbacks append to the
 * actual trace through the file-wide interpreter pointer. The traces are compared next, which also
 * ties model records to library pointers and subscription ids, and the remaining state is probed
 * on top of that. A run is begin(), then steps, then finish(); after a failure salvage() takes the
 * place of finish() and leaves the model out.
 */
#include "interpreter.h"

#include "zel_storage.h"
#include "zel_storage_sim.h"

#include <glib/gstdio.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace zel_model {

namespace {

// The storage ids the calls name: the simulator's three storages, one it
// does not know, the alias its infos may carry, and the empty id.
constexpr const char *kIds[] = { "internal", "removable", ApiModel::kOddStorage, "ghost", "alias-x", "" };

// The ids a record can be known by: the simulator's storages and the alias.
// Probing these finds every record there is.
constexpr const char *kProbeIds[] = { "internal", "removable", ApiModel::kOddStorage, "alias-x" };

// Mostly the storages the simulator knows, so that most requests get past
// the library's checks.
const char *
pick_id (std::uint8_t a)
{
  // Six of eight values of a pick one of the first three ids, the other two one of the last three:
  // 6 gives "ghost", 7 gives "alias-x" (7 % 3 is 1, so index 4) and 14 gives the empty id.
  return a % 8 < 6 ? kIds[a % 3] : kIds[3 + a % 3];
}

// What set_info_id makes a storage's infos carry: its own id, an alias, or
// another storage's id (two records then share an id).
constexpr const char *kInfoIds[] = { nullptr, "alias-x", "internal", "removable", ApiModel::kOddStorage };

// 0 to 3 are the words that probe() reads; 4, -1 and INT_MAX lie outside them. 0 and 1 stand twice
// and so come up more often.
constexpr gint kEvents[] = { 0, 1, 2, 3, 0, 1, 4, -1, INT_MAX };
// Four values, so that two bits of an operation's bytes select one; see flags_of().
constexpr guint32 kFlagValues[] = { 0, 1, 2, 0xffffffffu };
constexpr guint kNeverIssued = 0xfffffff0u;

constexpr char kSetupFailure[] = "Setup completion fails";
constexpr char kReleaseFailure[] = "Release completion fails";

// The callbacks' user_data carries a number that is checked in the trace, so it cannot carry the
// interpreter as well. That leaves one interpreter at a time to receive callbacks.
Interpreter *current;

void
event_cb (const gchar *storage_id, gpointer user_data, GError *error)
{
  current->on_event (storage_id, GPOINTER_TO_SIZE (user_data), error);
}

void
setup_cb (ZELStorage *storage, gpointer user_data, GError *error)
{
  current->on_setup (storage, GPOINTER_TO_SIZE (user_data), error);
}

void
release_cb (gpointer user_data, GError *error)
{
  current->on_release (GPOINTER_TO_SIZE (user_data), error);
}

Err
to_err (const GError *error)
{
  // The domain goes in by name, because the model writes its expected errors with the domain as
  // text.
  if (error == nullptr)
    return std::nullopt;
  return ErrDesc{ g_quark_to_string (error->domain), error->code, error->message };
}

std::string
quoted (const char *s)
{
  // Quotes keep an empty string apart from a null one: "" against NULL.
  return s != nullptr ? "\"" + std::string (s) + "\"" : std::string ("NULL");
}

std::string
result_text (const Call &c, const std::string &value, const GError *error)
{
  return describe (c) + " -> " + value + " " + describe (to_err (error));
}

Flags
flags_of (std::uint8_t b, std::uint8_t c)
{
  // The low bits of b come first, and the fifth value uses the low two bits of c. With b = 0xe4
  // and c = 6 the result is 0, 1, 2, 0xffffffff and 2.
  return { kFlagValues[b & 3], kFlagValues[(b >> 2) & 3], kFlagValues[(b >> 4) & 3],
           kFlagValues[(b >> 6) & 3], kFlagValues[c & 3] };
}

ZelSimFlags
sim_flags (const Flags &f)
{
  return { f.a, f.b, f.c, f.d, f.e };
}

void
remove_tree (const std::string &path)
{
  // G_FILE_TEST_IS_DIR follows links, so the second test keeps the recursion from entering a
  // directory that is only linked here; the link itself is still removed below.
  if (g_file_test (path.c_str (), G_FILE_TEST_IS_DIR)
      && !g_file_test (path.c_str (), G_FILE_TEST_IS_SYMLINK))
    {
      if (GDir *dir = g_dir_open (path.c_str (), 0, nullptr))
        {
          // g_dir_read_name leaves out "." and "..", so the recursion goes only downwards. The
          // children must go first, as a directory can be removed only once it is empty.
          while (const gchar *name = g_dir_read_name (dir))
            remove_tree (path + "/" + name);
          g_dir_close (dir);
        }
    }
  g_remove (path.c_str ());
}

void
write_file (const std::string &path, const char *contents)
{
  // The length -1 makes GLib take the contents up to the terminating NUL. A failure aborts, since
  // runs would otherwise work with a package setup the model does not expect.
  if (!g_file_set_contents (path.c_str (), contents, -1, nullptr))
    {
      std::fprintf (stderr, "model: cannot write %s\n", path.c_str ());
      std::abort ();
    }
}

}  // namespace

// --- Environment -----------------------------------------------------------

Environment::Environment ()
{
  gchar *base = g_dir_make_tmp ("zel-model-XXXXXX", nullptr);
  if (base == nullptr)
    {
      std::fprintf (stderr, "model: cannot create a temporary directory\n");
      std::abort ();
    }
  base_ = base;
  g_free (base);
  // Only the path is formed here, while the package directories below are created at once.
  root_ = base_ + "/root";
  // The order must match the values of Package, because package_dir() uses the enum as the index.
  // The middle directory is created but gets no package.conf.
  const char *names[] = { "named", "missing", "bad-name" };
  for (int i = 0; i < 3; i++)
    {
      package_dirs_[i] = base_ + "/package-" + names[i];
      g_mkdir_with_parents (package_dirs_[i].c_str (), 0700);
    }
  write_file (package_dir (Package::named) + "/package.conf",
              (std::string ("APPNAME=") + ApiModel::kAppName + "\n").c_str ());
  write_file (package_dir (Package::bad_name) + "/package.conf",
              (std::string ("APPNAME=") + ApiModel::kBadAppName + "\n").c_str ());
  // The built-in storages, whatever the caller's environment says.
  g_unsetenv ("ZEL_STORAGE_SIM_CONFIG");
}

Environment::~Environment ()
{
  remove_tree (base_);
}

const std::string &
Environment::package_dir (Package package) const
{
  return package_dirs_[static_cast<int> (package)];
}

// --- Interpreter -------------------------------------------------------------

Interpreter::Interpreter (const Environment &env) : env_ (env), model_ (env.root ())
{
  current = this;
}

Interpreter::~Interpreter ()
{
  // A later interpreter may have taken over the pointer; it must then keep its callbacks when this
  // one goes.
  if (current == this)
    current = nullptr;
}

bool
Interpreter::begin ()
{
  zel_sim_reset ();
  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  zel_sim_set_root (env_.root ().c_str ());
  ZelSimFlags odd = sim_flags (ApiModel::odd_flags ());
  zel_sim_add_storage (ApiModel::kOddStorage, ApiModel::kOddKind, &odd, nullptr);
  model_.reset_simulator ();
  // The library learns the package from the environment and the model from set_package, so the two
  // must change together, here and in the set_package operation.
  g_setenv ("ZEL_PACKAGE_DIR", env_.package_dir (Package::named).c_str (), TRUE);
  model_.set_package (Package::named);
  // The 1 for c keeps an error location in the call, which c % 8 == 7 would drop. A difference in
  // this first listing already fails the run.
  return step ({ OpType::list, 0, 0, 1 });
}

bool
Interpreter::fail (const Op &op, std::string what)
{
  // Returns false in every case, so that callers can record the difference and leave in one
  // statement.
  failure_ = "step " + std::to_string (steps_) + " " + describe (op) + ": " + what;
  return false;
}

bool
Interpreter::step (const Op &op)
{
  // A failure sticks: once the two sides have parted, further steps touch neither of them, and the
  // first difference stays in failure_.
  if (!failure_.empty ())
    return false;
  steps_++;
  Trace expected, actual;
  issued_in_step_.clear ();
  // While the operation runs, callbacks write to this local trace through actual_. The pointer is
  // cleared right after, before the trace goes out of scope.
  actual_ = &actual;
  bool ran = run (op, expected, actual);
  actual_ = nullptr;
  last_trace_ = actual;
  if (g_getenv ("ZEL_MODEL_TRACE") != nullptr)
    {
      std::fprintf (stderr, "%zu %s\n", steps_, describe (op).c_str ());
      for (const Entry &e : actual)
        std::fprintf (stderr, "    %s\n", e.text.c_str ());
    }
  if (!ran)
    return false;
  // The order matters: compare() enters new handles and subscription ids, which probe() and the
  // model then use. When the traces differ, the state is not probed at all.
  return compare (op, expected, actual) && probe (op);
}

int
Interpreter::pick_handle (std::uint8_t a, std::uint8_t c, int null_every) const
{
  // Only records whose pointer the library has already delivered can be used, as a handle cannot
  // be made up for the others.
  std::vector<int> known;
  for (const auto &r : model_.records ())
    if (handles_.count (r.uid) != 0)
      known.push_back (r.uid);
  // -1 stands for a NULL handle. It is used when there is nothing to pick, which also avoids a
  // modulo by zero, and on purpose for one c in null_every: with 32, c = 0, 32, 64 and so on.
  if (known.empty () || c % null_every == 0)
    return -1;
  return known[a % known.size ()];
}

bool
Interpreter::run (const Op &op, Trace &expected, Trace &actual)
{
  Call call;
  // One c in eight passes no GError location, so the library has nowhere to report an error.
  call.no_error_location = op.c % 8 == 7;
  switch (op.type)
    {
    case OpType::list:
      call.fn = Fn::list;
      return api (call, expected, actual);

    case OpType::subscribe:
      call.fn = Fn::subscribe;
      // b % 16 == 0 leaves the id NULL and b % 16 == 1 leaves out the callback, so a single call
      // never lacks both.
      if (op.b % 16 != 0)
        call.storage_id = pick_id (op.a);
      call.with_callback = op.b % 16 != 1;
      return api (call, expected, actual);

    case OpType::unsubscribe:
      {
        call.fn = Fn::unsubscribe;
        auto records = model_.records ();
        // 0 and 1 give ids that are not in use, and 2 gives an id issued earlier in this run,
        // which may have ended since. The rest, and 2 while nothing has been issued, take a live
        // record; finish() relies on this by passing c = 3.
        switch (op.c % 8)
          {
          case 0: call.subscription_id = 0; break;
          case 1: call.subscription_id = kNeverIssued; break;
          case 2:
            if (!issued_.empty ())
              {
                call.subscription_id = issued_[op.a % issued_.size ()];
                break;
              }
            // fall through
          default:
            if (!records.empty ())
              call.subscription_id = records[op.a % records.size ()].subscription_id;
            break;
          }
        return api (call, expected, actual);
      }

    case OpType::get_status:
      call.fn = Fn::get_status;
      if (op.c % 16 != 0)
        call.storage_id = pick_id (op.a);
      // The count is taken from the array, so b = 7 gives -1, b = 8 gives INT_MAX and b = 9 starts
      // again at 0.
      call.event = kEvents[op.b % (sizeof kEvents / sizeof kEvents[0])];
      return api (call, expected, actual);

    case OpType::setup:
      {
        call.fn = Fn::setup;
        auto records = model_.records ();
        // Mostly storages that are subscribed, under the id they are known by.
        if (op.b % 4 != 0 && !records.empty ())
          call.storage_id = records[op.a % records.size ()].storage_id;
        else
          call.storage_id = pick_id (op.a);
        // Overrides the id chosen above with NULL for one c in 32.
        if (op.c % 32 == 0)
          call.storage_id.reset ();
        call.with_callback = op.b % 5 != 0;
        return api (call, expected, actual);
      }

    case OpType::release:
      call.fn = Fn::release;
      // The model knows a handle by its record number and the library by its pointer, so the call
      // carries both.
      call.record = pick_handle (op.a, op.c, 32);
      call.handle = call.record >= 0 ? handles_[call.record] : nullptr;
      call.with_callback = op.b % 5 != 0;
      return api (call, expected, actual);

    case OpType::accessor:
      call.fn = op.b % 3 == 0 ? Fn::get_path : op.b % 3 == 1 ? Fn::get_storage_id : Fn::get_type;
      call.record = pick_handle (op.a, op.c, 16);
      call.handle = call.record >= 0 ? handles_[call.record] : nullptr;
      return api (call, expected, actual);

    case OpType::emit:
    case OpType::change_flags:
      {
        // The model addresses a storage by index and the simulator by name, so both forms are
        // derived from the same s.
        std::size_t s = op.a % model_.n_storages ();
        std::string name = model_.storage_name (s);
        std::string text = std::string (op_name (op.type)) + "(" + name + ") -> ";
        Flags f = flags_of (op.b, op.c);
        ZelSimFlags sf = sim_flags (f);
        // Synchronous delivery runs the callbacks, and what they call,
        // inside the emission.
        model_.set_nested_user_data (next_user_data_);
        guint n_expected = op.type == OpType::emit ? model_.emit (s, expected)
                                                   : model_.change_flags (s, f, expected);
        // The plan must be in place before the real emission, because run_planned() looks there as
        // soon as a callback fires. Taken afterwards, it would come too late for the nested calls.
        planned_ = model_.take_planned ();
        guint n_actual = op.type == OpType::emit ? zel_sim_emit (name.c_str ())
                                                 : zel_sim_change (name.c_str (), &sf);
        next_user_data_ = model_.nested_user_data ();
        // The count is added after the operation on both sides, so it follows the entries of the
        // callbacks that ran inside it.
        expected.push_back ({ text + std::to_string (n_expected) });
        actual.push_back ({ text + std::to_string (n_actual) });
        return true;
      }

    case OpType::set_flags:
      {
        std::size_t s = op.a % model_.n_storages ();
        Flags f = flags_of (op.b, op.c);
        ZelSimFlags sf = sim_flags (f);
        // Adds no trace entry and no emission count, unlike change_flags; a difference can show
        // only in the probe or in later steps.
        model_.set_flags (s, f);
        zel_sim_set_flags (model_.storage_name (s).c_str (), &sf);
        return true;
      }

    case OpType::dispatch_one:
    case OpType::dispatch_all:
      {
        // 0 means no limit: everything that is held gets delivered.
        guint max = op.type == OpType::dispatch_one ? 1 : 0;
        model_.set_nested_user_data (next_user_data_);
        guint n_expected = model_.dispatch (max, expected);
        planned_ = model_.take_planned ();
        guint n_actual = zel_sim_dispatch (max);
        next_user_data_ = model_.nested_user_data ();
        std::string text = "dispatch(" + std::to_string (max) + ") -> ";
        expected.push_back ({ text + std::to_string (n_expected) });
        actual.push_back ({ text + std::to_string (n_actual) });
        return true;
      }

    case OpType::fail_call:
      // Counts from 1, so a = 7 makes the fourth call fail; 0 is kept for cancelling, as
      // clear_faults does. One b in eight makes the failure last.
      model_.fail_call (1 + op.a % 4, op.b % 8 == 0);
      zel_sim_fail_call (1 + op.a % 4, op.b % 8 == 0);
      return true;

    case OpType::fail_next:
      // The same number is cast to both enums, so SimOp and ZelSimOp must list their operations in
      // the same order.
      model_.fail_next (static_cast<SimOp> (op.a % kNSimOps));
      zel_sim_fail_next (static_cast<ZelSimOp> (op.a % kNSimOps), 1);
      return true;

    case OpType::fail_setup_completion:
      // The domain text must equal the string behind ZEL_SIM_ERROR, since to_err() turns the real
      // error's quark into its name before the two are compared.
      model_.fail_next_setup_completion ({ "ZelSimError", ZEL_SIM_ERROR_INJECTED, kSetupFailure });
      zel_sim_fail_next_setup_completion (
        g_error_new_literal (ZEL_SIM_ERROR, ZEL_SIM_ERROR_INJECTED, kSetupFailure));
      return true;

    case OpType::fail_release_completion:
      model_.fail_next_release_completion ({ "ZelSimError", ZEL_SIM_ERROR_INJECTED, kReleaseFailure });
      zel_sim_fail_next_release_completion (
        g_error_new_literal (ZEL_SIM_ERROR, ZEL_SIM_ERROR_INJECTED, kReleaseFailure));
      return true;

    case OpType::set_info_id:
      {
        std::size_t s = op.a % model_.n_storages ();
        const char *info_id = kInfoIds[op.b % (sizeof kInfoIds / sizeof kInfoIds[0])];
        model_.set_info_id (s, info_id ? std::optional<std::string> (info_id) : std::nullopt);
        zel_sim_set_info_id (model_.storage_name (s).c_str (), info_id);
        return true;
      }

    case OpType::duplicate_next:
      model_.duplicate_next_completion ();
      zel_sim_duplicate_next_completion ();
      return true;

    case OpType::set_delivery:
      // One a in three selects synchronous delivery, where callbacks run inside the call that
      // causes them instead of waiting for a dispatch.
      model_.set_synchronous (op.a % 3 == 0);
      zel_sim_set_delivery (op.a % 3 == 0 ? ZEL_SIM_DELIVER_SYNC : ZEL_SIM_DELIVER_QUEUED);
      return true;

    case OpType::event_on_subscribe:
      model_.set_event_on_subscribe (op.a % 2 != 0);
      zel_sim_set_event_on_subscribe (op.a % 2 != 0);
      return true;

    case OpType::set_package:
      {
        auto package = static_cast<Package> (op.a % 3);
        model_.set_package (package);
        g_setenv ("ZEL_PACKAGE_DIR", env_.package_dir (package).c_str (), TRUE);
        return true;
      }

    case OpType::set_true_value:
      // 7 is true in C but not equal to TRUE. Results are traced as numbers, so a 7 and a 1 are
      // told apart there.
      model_.set_true_value (op.a % 2 ? 7 : TRUE);
      zel_sim_set_true_value (op.a % 2 ? 7 : TRUE);
      return true;

    case OpType::arm_callback:
      // The 1 + skips the enum's value 0, and the modulo stops short of n_actions: with n_actions
      // at 6, b = 4 would give 5 and b = 5 would give 1.
      model_.arm (static_cast<CallbackKind> (op.a % kNCallbackKinds),
                  static_cast<Nested> (1 + op.b % (static_cast<int> (Nested::n_actions) - 1)));
      return true;

    case OpType::clear_faults:
      // The zeros and null errors cancel what the fail operations set up. Every SimOp has to be
      // cleared by itself, as each has its own count.
      model_.clear_faults ();
      model_.clear_completion_failures ();
      zel_sim_fail_call (0, FALSE);
      for (int o = 0; o < kNSimOps; o++)
        zel_sim_fail_next (static_cast<ZelSimOp> (o), 0);
      zel_sim_fail_next_setup_completion (nullptr);
      zel_sim_fail_next_release_completion (nullptr);
      return true;

    case OpType::n_types:
      break;
    }
  return fail (op, "unknown operation");
}

bool
Interpreter::api (Call call, Trace &expected, Trace &actual)
{
  // Each call gets its own number, and calls nested in callbacks continue from there. If this call
  // takes 5 and the model hands out 6 and 7 to nested ones, the next operation starts at 8.
  call.user_data = next_user_data_++;
  model_.set_nested_user_data (next_user_data_);
  model_.call (call, expected);
  planned_ = model_.take_planned ();
  real_call (call, actual);
  // The result is true whatever the library answered; differences are found afterwards by
  // compare().
  next_user_data_ = model_.nested_user_data ();
  return true;
}

void
Interpreter::real_call (const Call &c, Trace &t)
{
  GError *error = nullptr;
  // Without a location error stays null, and the trace shows no error even if the call failed. The
  // model is told through the same flag in the call.
  GError **location = c.no_error_location ? nullptr : &error;
  const gchar *storage_id = c.storage_id ? c.storage_id->c_str () : nullptr;
  auto *handle = static_cast<ZELStorage *> (const_cast<void *> (c.handle));
  gpointer user_data = GSIZE_TO_POINTER (c.user_data);
  std::string value;
  switch (c.fn)
    {
    case Fn::list:
      {
        // The ids are joined in list order, so a different order counts as a difference. The list
        // and its strings belong to the caller and are freed here.
        GList *ids = zel_storage_list (location);
        value = "[";
        for (GList *l = ids; l != nullptr; l = l->next)
          value += std::string (l == ids ? "" : ",") + static_cast<const char *> (l->data);
        value += "]";
        g_list_free_full (ids, g_free);
        break;
      }
    case Fn::subscribe:
      {
        guint id = zel_storage_subscribe (storage_id, c.with_callback ? event_cb : nullptr, user_data,
                                          location);
        // The storage manager never reuses an id within a process.
        static guint highest_issued;
        // The model cannot predict the number, so a good id is traced as "ok" and handed to it
        // later. Good means the simulator's latest id and above all earlier ones: after 41, a 42
        // passes, while a second 41 is traced as "unexpected id 41". The static variable outlives
        // the interpreter, so this holds across runs.
        if (id == 0)
          value = "0";
        else if (id == zel_sim_last_subscription_id () && id > highest_issued)
          {
            // The storage manager's id, new to this process.
            value = "ok";
            highest_issued = id;
            // issued_ lasts for the run and serves stale unsubscriptions and salvage(); the step's
            // own list keeps the order in which the model binds its new subscriptions.
            issued_.push_back (id);
            issued_in_step_.push_back (id);
          }
        else
          value = "unexpected id " + std::to_string (id);
        break;
      }
    case Fn::unsubscribe:
      value = std::to_string (zel_storage_unsubscribe (c.subscription_id, location));
      break;
    case Fn::get_status:
      // The cast makes a word of 0xffffffff read as 4294967295, whatever the sign of the return
      // type.
      value = std::to_string (static_cast<guint32> (
        zel_storage_get_status (storage_id, static_cast<ZELStorageStatusEventId> (c.event), location)));
      break;
    case Fn::setup:
      value = std::to_string (
        zel_storage_setup_async (storage_id, c.with_callback ? setup_cb : nullptr, user_data, location));
      break;
    case Fn::release:
      // Stored before the call, because with synchronous delivery release_cb can run inside it.
      // That callback receives no handle, so a nested call finds it here by user_data.
      release_handles_[c.user_data] = c.handle;
      value = std::to_string (
        zel_storage_release_async (handle, c.with_callback ? release_cb : nullptr, user_data, location));
      break;
    case Fn::get_path:
    case Fn::get_storage_id:
      {
        gchar *s = c.fn == Fn::get_path ? zel_storage_get_path (handle, location)
                                        : zel_storage_get_storage_id (handle, location);
        value = quoted (s);
        g_free (s);
        break;
      }
    case Fn::get_type:
      value = std::to_string (zel_storage_get_type (handle, location));
      break;
    }
  // Written once the call has returned, so the entries of callbacks that ran inside it, and of
  // their nested calls, come first.
  t.push_back ({ result_text (c, value, error) });
  if (error != nullptr)
    g_error_free (error);
}

void
Interpreter::run_planned (CallbackKind kind, guintptr user_data, const void *callback_handle)
{
  // Planned calls are made strictly in order, and only from the callback the model foresaw, by
  // kind and user_data. A callback that does not match makes no call, so the missing entry shows
  // up in compare().
  if (planned_.empty () || planned_.front ().kind != kind
      || planned_.front ().callback_user_data != user_data)
    return;
  // Copied and removed before it is made: under synchronous delivery the nested call can trigger
  // another callback, which enters this function again and must see the next plan at the front.
  PlannedCall p = planned_.front ();
  planned_.pop_front ();
  switch (p.handle_from)
    {
    // The model plans without pointers; it names only where the handle comes from, and the pointer
    // is filled in here.
    case HandleFrom::none: p.call.handle = nullptr; break;
    case HandleFrom::callback_argument: p.call.handle = callback_handle; break;
    case HandleFrom::release_request: p.call.handle = release_handles_[user_data]; break;
    }
  real_call (p.call, *actual_);
}

void
Interpreter::on_event (const char *storage_id, guintptr user_data, GError *error)
{
  // Outside a step there is no trace to write to. The entry then goes to a local one and is
  // dropped, and no planned call is made, since run_planned() needs actual_.
  Trace stray;
  Trace &t = actual_ != nullptr ? *actual_ : stray;
  t.push_back ({ "event_cb(" + quoted (storage_id) + ", ud=" + std::to_string (user_data) + ", "
                 + describe (to_err (error)) + ")" });
  // Freed only after its text is in the trace and before a nested call can start.
  if (error != nullptr)
    g_error_free (error);
  if (actual_ != nullptr)
    run_planned (kEventCallback, user_data, nullptr);
}

void
Interpreter::on_setup (const void *storage, guintptr user_data, GError *error)
{
  Trace stray;
  Trace &t = actual_ != nullptr ? *actual_ : stray;
  // The model has no pointers, so the text says just H or NULL. The pointer travels beside it in
  // the entry, for compare() to check.
  Entry e{ "setup_cb(" + std::string (storage != nullptr ? "H" : "NULL") + ", ud="
           + std::to_string (user_data) + ", " + describe (to_err (error)) + ")" };
  e.has_handle = true;
  e.handle = storage;
  t.push_back (e);
  // The error is the callback's to keep or free.
  if (error != nullptr)
    g_error_free (error);
  if (actual_ != nullptr)
    run_planned (kSetupCallback, user_data, storage);
}

void
Interpreter::on_release (guintptr user_data, GError *error)
{
  Trace stray;
  Trace &t = actual_ != nullptr ? *actual_ : stray;
  // No handle is given to this callback, so the null passed on below is never the source for a
  // nested call's handle; release_handles_ is.
  t.push_back ({ "release_cb(ud=" + std::to_string (user_data) + ", " + describe (to_err (error)) + ")" });
  if (error != nullptr)
    g_error_free (error);
  if (actual_ != nullptr)
    run_planned (kReleaseCallback, user_data, nullptr);
}

bool
Interpreter::compare (const Op &op, const Trace &expected, const Trace &actual)
{
  // The texts are settled first. The handle check below indexes both traces with one counter and
  // so depends on equal lengths.
  bool same = expected.size () == actual.size ();
  for (std::size_t i = 0; same && i < expected.size (); i++)
    same = expected[i].text == actual[i].text;

  // Handles: the model's record must always come back as the same pointer,
  // and a new record as a pointer no other live record has.
  std::string handle_problem;
  for (std::size_t i = 0; same && handle_problem.empty () && i < expected.size (); i++)
    {
      const Entry &e = expected[i], &a = actual[i];
      if (!e.has_handle)
        continue;
      // A negative record means that the model expects a NULL handle.
      if (e.record < 0)
        {
          if (a.handle != nullptr)
            handle_problem = "entry " + std::to_string (i) + ": a handle where NULL was expected";
          continue;
        }
      auto known = handles_.find (e.record);
      if (known != handles_.end ())
        {
          if (known->second != a.handle)
            handle_problem = "entry " + std::to_string (i) + ": another handle than before for its storage";
          continue;
        }
      // Only live records count. An ended one may still be in handles_ until the next probe(), and
      // its address can be used again for a new storage.
      for (const auto &h : handles_)
        if (h.second == a.handle && model_.record_exists (h.first))
          handle_problem = "entry " + std::to_string (i) + ": the handle of another storage";
      if (a.handle == nullptr)
        handle_problem = "entry " + std::to_string (i) + ": NULL where a handle was expected";
      // Entered at once, so that a second callback for the same record within this step is already
      // held to the same pointer.
      if (handle_problem.empty ())
        handles_[e.record] = a.handle;
    }

  if (same && handle_problem.empty ())
    {
      // The subscriptions the model and the library agree on (the step's
      // own and those made from its callbacks) get their ids.
      model_.bind_subscription_ids (issued_in_step_);
      return true;
    }

  std::string what = handle_problem.empty () ? "the library and the model differ" : handle_problem;
  what += "\n  expected (model):";
  for (const Entry &e : expected)
    what += "\n    " + e.text;
  what += "\n  actual (library):";
  for (const Entry &e : actual)
    what += "\n    " + e.text;
  return fail (op, what);
}

// The state both sides are compared on after every step.  Plain values, so
// that the comparison is cheap; text only when they differ.
struct Interpreter::Snapshot {
  // One element per entry of kProbeIds, in that order; an empty one means that the id is not
  // known.
  std::vector<std::optional<std::array<guint32, 4>>> words;
  std::vector<ApiModel::HandleView> handles;
  // Five values of the simulator's state, then the number of calls for each SimOp.
  std::array<guint, 5 + kNSimOps> counters{};
  std::string odd;  // an answer neither side should give

  bool
  operator== (const Snapshot &o) const
  {
    return words == o.words && handles == o.handles && counters == o.counters && odd == o.odd;
  }

  std::string
  text () const
  {
    std::string s;
    for (std::size_t i = 0; i < words.size (); i++)
      {
        s += std::string ("    ") + kProbeIds[i] + ":";
        if (!words[i])
          s += " not found";
        else
          for (guint32 w : *words[i])
            s += " " + std::to_string (w);
        s += "\n";
      }
    for (const auto &h : handles)
      s += "    handle: " + (h.path ? "\"" + *h.path + "\"" : std::string ("NULL")) + " \"" + h.storage_id
           + "\" type " + std::to_string (h.type) + "\n";
    // Must keep step with counters: five names, then one for each SimOp in enum order. A SimOp
    // added without a name here would make the loop below read past the end.
    const char *names[] = { "depth", "subscriptions", "held", "requests", "infos", "init", "uninit",
                            "get_all", "get", "subscribe", "unsubscribe", "setup", "release" };
    s += "   ";
    for (std::size_t i = 0; i < counters.size (); i++)
      s += std::string (" ") + names[i] + " " + std::to_string (counters[i]);
    return s + "\n" + odd;
  }
};

bool
Interpreter::probe (const Op &op)
{
  // Handles of ended records go first, as the accessor calls below would otherwise be given
  // pointers the library no longer keeps.
  for (auto it = handles_.begin (); it != handles_.end ();)
    it = model_.record_exists (it->first) ? std::next (it) : handles_.erase (it);

  Snapshot expected, actual;
  for (const char *id : kProbeIds)
    {
      expected.words.push_back (model_.status_words (id));
      std::array<guint32, 4> words{};
      bool found = true;
      // Stops at the first error, and the words read until then are discarded: an id is either
      // known with all four words or not found.
      for (int word = 0; found && word < 4; word++)
        {
          GError *error = nullptr;
          words[word] = static_cast<guint32> (
            zel_storage_get_status (id, static_cast<ZELStorageStatusEventId> (word), &error));
          if (error == nullptr)
            continue;
          found = false;
          // Only this exact error on word 0 is the normal answer for an unknown id. Any other
          // error, or a failure after word 0 was found, goes into odd, which stays empty on the
          // model's side and so makes the snapshots differ.
          if (word != 0 || error->domain != ZEL_STORAGE_ERROR || error->code != ZEL_STORAGE_ERROR_FAILED
              || g_strcmp0 (error->message, "Failed to get event status") != 0)
            actual.odd += std::string ("    get_status(") + id + ", " + std::to_string (word) + "): "
                          + describe (to_err (error)) + "\n";
          g_error_free (error);
        }
      actual.words.push_back (found ? std::optional<std::array<guint32, 4>> (words) : std::nullopt);
    }
  for (const auto &h : handles_)
    {
      expected.handles.push_back (model_.handle_view (h.first));
      auto *handle = static_cast<ZELStorage *> (const_cast<void *> (h.second));
      GError *error = nullptr;
      gchar *path = zel_storage_get_path (handle, &error);
      // A GError location must be empty when it is passed, so after the first error the remaining
      // calls get none and that first error is the one reported.
      gchar *id = zel_storage_get_storage_id (handle, error == nullptr ? &error : nullptr);
      ZELStorageType type = zel_storage_get_type (handle, error == nullptr ? &error : nullptr);
      actual.handles.push_back ({ path ? std::optional<std::string> (path) : std::nullopt, id ? id : "(null)",
                                  static_cast<guint32> (type) });
      if (error != nullptr)
        actual.odd += "    accessor: " + describe (to_err (error)) + "\n";
      g_free (path);
      g_free (id);
      if (error != nullptr)
        g_error_free (error);
    }
  // The last value is a fixed 0: after each step no info may still be live in the simulator.
  expected.counters = { static_cast<guint> (model_.depth ()), model_.live_subscriptions (),
                        static_cast<guint> (model_.held ()), model_.pending_requests (), 0 };
  actual.counters = { static_cast<guint> (zel_sim_init_depth ()), zel_sim_n_subscriptions (), zel_sim_pending (),
                      zel_sim_pending_requests (), zel_sim_live_infos () };
  // Comparing call counts reveals an extra or missing platform call even when every result agrees.
  // They are read after the queries above, so calls made by those would count too.
  for (int o = 0; o < kNSimOps; o++)
    {
      expected.counters[5 + o] = model_.calls (static_cast<SimOp> (o));
      actual.counters[5 + o] = zel_sim_calls (static_cast<ZelSimOp> (o));
    }
  if (expected == actual)
    return true;
  return fail (op, "the state after the step differs\n  expected (model):\n" + expected.text ()
                     + "  actual (library):\n" + actual.text ());
}

bool
Interpreter::finish ()
{
  if (!failure_.empty ())
    return false;
  // Armed callbacks would go on making calls and could subscribe again while the run is being
  // wound down.
  model_.disarm ();
  if (!step ({ OpType::clear_faults, 0, 0, 0 }))
    return false;
  for (int round = 0; round < 4; round++)
    {
      // Each round delivers what is held, ends the subscriptions, then delivers what the
      // unsubscriptions left behind. Four rounds bound the effort if something keeps coming back.
      if (!step ({ OpType::dispatch_all, 0, 0, 0 }))
        return false;
      // a = 0 and c = 3 take the first live record each time. The guard ends the loop if an
      // unsubscription leaves its record in place.
      for (int guard = 0; !model_.registry_empty () && guard < 64; guard++)
        if (!step ({ OpType::unsubscribe, 0, 0, 3 }))
          return false;
      if (!step ({ OpType::dispatch_all, 0, 0, 0 }))
        return false;
      // A failed storage_subscribe leaves the client initialised with an
      // empty registry; the next unsubscription that empties it ends that.
      if (model_.registry_empty () && model_.manager_initialized ())
        {
          // Subscribes to "internal" with a callback, since b = 2 leaves out neither. The next
          // round's unsubscription then empties the registry again.
          if (!step ({ OpType::subscribe, 0, 2, 0 }))
            return false;
          continue;
        }
      if (model_.registry_empty () && model_.held () == 0)
        break;
    }
  // No operation ran here; this one only labels the failure. Asking the model is enough, because
  // the probe after each step has already matched its depth, held deliveries and requests with the
  // simulator's.
  Op last{ OpType::clear_faults, 0, 0, 0 };
  if (!model_.registry_empty () || model_.manager_initialized () || model_.held () != 0
      || model_.pending_requests () != 0)
    return fail (last, "the library does not come clean");
  return true;
}

void
Interpreter::fail_call (guint k, bool persistent)
{
  // Runs no step, so nothing is compared here; the failure takes effect in the steps that follow.
  // Unlike the fail_call operation, k is not limited to 4.
  model_.fail_call (k, persistent);
  zel_sim_fail_call (k, persistent);
}

void
Interpreter::salvage ()
{
  // Callbacks still arrive during the clean-up and need a trace to write to, though nobody reads
  // it. The pointer is cleared at the end, before junk goes out of scope.
  Trace junk;
  actual_ = &junk;
  // With no plan left, callbacks make no calls of their own, so nothing is added to issued_ while
  // the loop below walks it.
  planned_.clear ();
  // Faults are cancelled first, as they could make the unsubscriptions below fail.
  zel_sim_fail_call (0, FALSE);
  for (int o = 0; o < kNSimOps; o++)
    zel_sim_fail_next (static_cast<ZelSimOp> (o), 0);
  zel_sim_fail_next_setup_completion (nullptr);
  zel_sim_fail_next_release_completion (nullptr);
  zel_sim_set_delivery (ZEL_SIM_DELIVER_QUEUED);
  for (int round = 0; round < 4; round++)
    {
      zel_sim_dispatch (0);
      // Results are ignored, since many of these ids may have ended long before. They are tried
      // again in each round, after the deliveries that may have held them up.
      for (guint id : issued_)
        zel_storage_unsubscribe (id, nullptr);
      zel_sim_dispatch (0);
    }
  // Fills and empties the registry once more, which ends a client left initialised with an empty
  // registry, the case finish() also handles.
  guint id = zel_storage_subscribe ("internal", event_cb, nullptr, nullptr);
  if (id != 0)
    zel_storage_unsubscribe (id, nullptr);
  zel_sim_dispatch (0);
  actual_ = nullptr;
}

}  // namespace zel_model

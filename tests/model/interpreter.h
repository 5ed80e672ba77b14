// Runs operations against the library over the simulator and against the
// reference model side by side, and checks after every operation that both
// did the same: results, errors, callbacks with their arguments and the
// calls nested in them, then the status words, the handles' paths, ids and
// types, and the simulator's counters.
//
// Delivery is queued (or synchronous, when a run asks for it): the run
// decides when each event and completion arrives, so the simulator's
// dispatch thread is never started and a run costs no thread.
//
// The library keeps process-wide state.  A run starts from a clean library
// (empty registry, client not initialised) and finish() leaves it clean
// again, checking that it is.
#ifndef ZEL_MODEL_INTERPRETER_H
#define ZEL_MODEL_INTERPRETER_H

#include "api_model.h"
#include "ops.h"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zel_model {

// The files a run needs: the simulator's root and the package.conf
// directories.  Created once per process, removed with it.
class Environment {
 public:
  Environment ();
  ~Environment ();
  Environment (const Environment &) = delete;
  Environment &operator= (const Environment &) = delete;

  const std::string &root () const { return root_; }
  const std::string &package_dir (Package package) const;

 private:
  std::string base_;
  std::string root_;
  std::string package_dirs_[3];
};

class Interpreter {
 public:
  explicit Interpreter (const Environment &env);
  ~Interpreter ();
  Interpreter (const Interpreter &) = delete;
  Interpreter &operator= (const Interpreter &) = delete;

  // Resets the simulator and lists the storages, which reads the
  // application's name.  The library must be clean.
  bool begin ();
  // Runs one operation; false once the library and the model part, with
  // the difference in failure().
  bool step (const Op &op);
  // Clears the faults, delivers what is held and unsubscribes everything,
  // then checks that the library is clean.
  bool finish ();

  // The k-th platform call from now fails (and, @persistent, every later
  // one), in the simulator and in the model.
  void fail_call (guint k, bool persistent);

  const std::string &failure () const { return failure_; }
  std::size_t steps () const { return steps_; }
  ApiModel &model () { return model_; }
  // The entries of the latest step, as the library produced them.
  const Trace &last_trace () const { return last_trace_; }

  // After a failure, when the model no longer knows the library's state:
  // delivers everything and unsubscribes every id this run was given, so
  // that later runs start clean if the library lets them.
  void salvage ();

  // Called by the callbacks the library is given.
  void on_event (const char *storage_id, guintptr user_data, GError *error);
  void on_setup (const void *storage, guintptr user_data, GError *error);
  void on_release (guintptr user_data, GError *error);

 private:
  bool run (const Op &op, Trace &expected, Trace &actual);
  bool api (Call call, Trace &expected, Trace &actual);
  void real_call (const Call &call, Trace &t);
  void run_planned (CallbackKind kind, guintptr user_data, const void *callback_handle);
  bool compare (const Op &op, const Trace &expected, const Trace &actual);
  struct Snapshot;
  bool probe (const Op &op);
  bool fail (const Op &op, std::string what);
  int pick_handle (std::uint8_t a, std::uint8_t c, int null_every) const;

  const Environment &env_;
  ApiModel model_;
  std::map<int, const void *> handles_;  // model record -> library handle
  std::vector<guint> issued_;            // subscription ids this run was given
  std::vector<guint> issued_in_step_;    // those of the latest step, in order
  std::map<guintptr, const void *> release_handles_;
  std::deque<PlannedCall> planned_;
  Trace *actual_ = nullptr;
  Trace last_trace_;
  guintptr next_user_data_ = 1;
  std::size_t steps_ = 0;
  std::string failure_;
};

}  // namespace zel_model

#endif

// Serving like a device, from its recordings.  The knobs that live in the
// service are set by the service itself: its storages, an event at each
// subscription, the recorded median setup and release latency.  Those
// that live in each application's process are printed as the environment
// an application exports; the answers without a knob are printed as such.
#include "service_like.h"

#include "glib_ptr.h"
#include "sim_names.h"
#include "sim_recording.h"

#include <cmath>
#include <cstring>
#include <memory>

namespace zel_sim {
namespace service {

namespace {

// The answers, as far as read.
struct Answers {
  // Each of the three numbers is -1, 0 for no or 1 for yes, so that a recorded "false" stays
  // distinct from a question never answered.
  int event_on_subscribe = -1;  // -1: no answer
  int late = -1;
  int duplicates = -1;
  std::string event_thread;
  std::string completion_thread;
  std::string without_knob;
};

// Gives 1 for "true", 0 for "false" and -1 for any other text, which then counts as no answer.
int
yes_no (const char *value)
{
  return g_str_equal (value, "true") ? 1 : g_str_equal (value, "false") ? 0 : -1;
}

// Called once per answer step, across all recordings: a later answer to the same point replaces
// the earlier one, while points without a knob pile up as one printed line each.
void
take_answer (Answers &answers, LikePlan &plan, const SimStep &step)
{
  const char *p = step.point;
  if (g_str_equal (p, "event_on_subscribe"))
    answers.event_on_subscribe = yes_no (step.value);
  else if (g_str_equal (p, "events_after_unsubscribe"))
    answers.late = yes_no (step.value);
  else if (g_str_equal (p, "duplicate_completions"))
    answers.duplicates = yes_no (step.value);
  else if (g_str_equal (p, "event_thread"))
    answers.event_thread = step.value;
  else if (g_str_equal (p, "setup_completion_thread"))
    answers.completion_thread = step.value;
  else if (g_str_equal (p, "setup_latency"))
    plan.setup_ms = step.median_ms;
  else if (g_str_equal (p, "release_latency"))
    plan.release_ms = step.median_ms;
  else
    answers.without_knob += std::string ("  ") + p + ": " + step.value + "\n";
}

// The group of @step in the key file; false for an id that a key file
// cannot hold.
bool
take_storage (LikePlan &plan, const SimStep &step)
{
  std::size_t n = strlen (step.id);
  // A line break inside the id would cut the group header in two.
  if (strpbrk (step.id, "\n\r") != nullptr || g_ascii_isspace (step.id[0])
      || g_ascii_isspace (step.id[n - 1]))
    return false;
  // An id "a1" of kind 2 opens its group with the lines "[storage a1]" and "kind=2"; the flags
  // follow as further keys of the same group.
  zel::GCharPtr group (g_strdup_printf ("[storage %s]\nkind=%u\n", step.id, step.storage_kind));
  plan.storages += group.get ();
  // The names and the step's flags share one index, so both must keep the same order.
  for (std::size_t i = 0; i < SIM_N_FLAGS; i++)
    {
      zel::GCharPtr line (g_strdup_printf ("%s=%u\n", sim_flag_names[i], step.flags[i]));
      plan.storages += line.get ();
    }
  return true;
}

void
report (const char *program, const GError *error, FILE *err)
{
  fprintf (err, "%s: %s (%s %d)\n", program, error->message, g_quark_to_string (error->domain),
           error->code);
}

// Adds one recording to what the earlier ones gave. False once the reason is on @err; @plan may by
// then hold part of the recording.
bool
read_one (const char *program, const char *path, Answers &answers, LikePlan &plan, bool *inventory,
          FILE *err)
{
  GError *raw = nullptr;
  SimRecordingReader *reader = sim_recording_open (path, &raw);
  if (reader == nullptr)
    {
      zel::GErrorPtr error (raw);
      report (program, error.get (), err);
      return false;
    }
  sim_recording_want_answers (reader);
  // Fixed before the loop, because the first storage step sets *inventory: the rest of this
  // recording's storages must still be taken, and those of later recordings skipped.
  bool first_inventory = !*inventory;
  SimStep step = {};
  bool ok = true;
  while (ok && sim_recording_next (reader, &step, &raw))
    if (step.kind == SIM_STEP_ANSWER)
      take_answer (answers, plan, step);
    else if (step.kind == SIM_STEP_STORAGE && first_inventory)
      {
        *inventory = true;
        if (!take_storage (plan, step))
          {
            fprintf (err, "%s: %s:%u: a storage id that a key file cannot hold\n", program, path,
                     step.line);
            // Ends the loop without setting raw, so the result below is false and no second
            // message is printed.
            ok = false;
          }
      }
  sim_step_clear (&step);
  sim_recording_close (reader);
  // The loop also stops when the reader does; only an error left in raw tells a failure from the
  // end of the recording.
  zel::GErrorPtr error (raw);
  if (error)
    {
      report (program, error.get (), err);
      return false;
    }
  return ok;
}

void
print_plan (const char *program, const LikePlan &plan, const Answers &answers, FILE *out)
{
  fprintf (out, "%s: like the recording: %s\n", program,
           !plan.storages.empty () ? "the storages of its first inventory"
                                   : "no inventory; the usual storages");
  if (plan.event_on_subscribe)
    fprintf (out, "  set in the service: an event at each subscription\n");
  // From 0.5 on, lround gives at least 1, so a delay of 0 is never printed: 12.4 prints 12, while
  // 0.4 and the initial -1 print nothing.
  if (plan.setup_ms >= 0.5)
    fprintf (out, "  set in the service: delay setup %ld\n", std::lround (plan.setup_ms));
  if (plan.release_ms >= 0.5)
    fprintf (out, "  set in the service: delay release %ld\n", std::lround (plan.release_ms));
  fprintf (out, "%s: an application's environment, for what lives in its process:\n", program);
  // One variable covers both kinds of delivery, so the thread of events wins and that of setup
  // completions serves only when the former is missing. The values keep their quotes, hence the
  // quoted comparisons.
  const std::string &thread
    = !answers.event_thread.empty () ? answers.event_thread : answers.completion_thread;
  if (thread == "\"in-call\"")
    fprintf (out, "  export ZEL_STORAGE_SIM_DELIVERY=sync\n");
  else if (thread == "\"other\"")
    fprintf (out, "  export ZEL_STORAGE_SIM_DELIVERY=thread\n");
  // A recorded no is exported as 0; only a missing answer leaves the line out.
  if (answers.late >= 0)
    fprintf (out, "  export ZEL_STORAGE_SIM_LATE_DELIVERY=%d\n", answers.late);
  if (answers.duplicates >= 0)
    fprintf (out, "  export ZEL_STORAGE_SIM_DUPLICATE_COMPLETIONS=%d\n", answers.duplicates);
  if (!answers.without_knob.empty ())
    fprintf (out, "%s: answers the simulator has no knob for:\n%s", program,
             answers.without_knob.c_str ());
  fflush (out);
}

}  // namespace

// Answers are gathered over all recordings before anything is printed, so a failure in any of them
// leaves @out untouched.
bool
read_like (const char *program, const char *const *recordings, LikePlan *plan, FILE *out,
           FILE *err)
{
  Answers answers;
  bool inventory = false;
  for (const char *const *path = recordings; *path != nullptr; path++)
    if (!read_one (program, *path, answers, *plan, &inventory, err))
      return false;
  // Both "no" and a missing answer leave the event off.
  plan->event_on_subscribe = answers.event_on_subscribe == 1;
  print_plan (program, *plan, answers, out);
  return true;
}

}  // namespace service
}  // namespace zel_sim

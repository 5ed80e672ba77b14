/* zel-storage-sim fail and delay: faults and latency for every client. */
#include "zel_storage_sim_commands.h"

#include <string.h>

/* Only whether the name is a call matters here; the looked-up value in op is dropped. Completion
   names need their own lookup, so delay, which uses this test alone, refuses them. */
static gboolean
is_call_operation (const char *name)
{
  ZelSimOp op;
  return sim_operation_call (name, &op);
}

int
handle_fail (ZelCli *cli, int argc, char **argv)
{
  SimTool *tool = sim_tool_of (cli);
  if (argc != 1)
    return zel_cli_usage_error (cli, "fail takes one operation");
  const char *operation = argv[0];
  ZelSimOp op;
  /* Completions are tried first and the answer is kept, since it also picks the wording of the
     result below. */
  gboolean completion = sim_operation_completion (operation, &op);
  if (!completion && !is_call_operation (operation))
    return zel_cli_usage_error (cli,
                                "'%s' is not an operation: init, get-all, get, subscribe, "
                                "unsubscribe, setup, release, setup-completion or "
                                "release-completion",
                                operation);
  /* The count is signed but travels as an unsigned 32-bit number, so -1 would arrive as 4294967295
     failures. */
  if (tool->count < 0)
    return zel_cli_usage_error (cli, "--count takes a number from 0");
  /* A D-Bus string must be valid UTF-8, while a command-line argument can hold any bytes;
     g_variant_new_string() requires the check to come first. */
  if (tool->message != NULL && !g_utf8_validate (tool->message, -1, NULL))
    return zel_cli_usage_error (cli, "--error takes UTF-8 text");
  /* Every argument check stands above this return, so that play finds a bad step before any step
     has reached the service. */
  if (tool->checking)
    return ZEL_CLI_EXIT_OK;

  /* A string variant cannot hold NULL, so a missing message is sent as an empty one. */
  GVariant *reply
    = sim_call (tool, "Fail",
                sim_args (g_variant_new_string (operation), g_variant_new_uint32 (tool->count),
                          g_variant_new_string (tool->message != NULL ? tool->message : ""),
                          NULL));
  if (reply == NULL)
    return ZEL_CLI_EXIT_FAILED;
  g_variant_unref (reply);
  /* With setup-completion, a count of 1 gives "the next 1 request completes with an error"; with
     setup and 3, "the next 3 calls fail". */
  const char *fails = completion ? (tool->count == 1 ? "request completes with an error"
                                                     : "requests complete with an error")
                                 : (tool->count == 1 ? "call fails" : "calls fail");
  gchar *what = tool->count == 0 ? g_strdup ("no more failures")
                                 : g_strdup_printf ("the next %d %s", tool->count, fails);
  const ZelCliField fields[] = {
    ZEL_CLI_FIELD_STRING ("operation", "%s: ", operation),
    { "count", NULL, ZEL_CLI_NUMBER, FALSE, NULL, { .number = (guint64) tool->count } },
    ZEL_CLI_FIELD_LITERAL (what),
    ZEL_CLI_FIELD_STRING ("message", tool->message != NULL && tool->count > 0 ? " (%s)" : NULL,
                          tool->message),
  };
  gboolean written = zel_cli_print_fields (cli, fields);
  /* The fields point into this string, so it is freed only after they are printed. */
  g_free (what);
  return written ? ZEL_CLI_EXIT_OK : ZEL_CLI_EXIT_FAILED;
}

int
handle_delay (ZelCli *cli, int argc, char **argv)
{
  SimTool *tool = sim_tool_of (cli);
  if (argc != 2)
    return zel_cli_usage_error (cli, "delay takes an operation and a number of milliseconds");
  const char *operation = argv[0];
  if (!is_call_operation (operation))
    return zel_cli_usage_error (cli,
                                "'%s' is not an operation: init, get-all, get, subscribe, "
                                "unsubscribe, setup or release",
                                operation);
  guint64 ms = 0;
  /* Signs, blanks and trailing text such as "5s" are refused, and the upper bound of ten minutes
     keeps the later narrowing to 32 bits lossless. */
  if (!g_ascii_string_to_unsigned (argv[1], 10, 0, 600000, &ms, NULL))
    return zel_cli_usage_error (cli, "'%s' is not a number of milliseconds from 0 to 600000",
                                argv[1]);
  if (tool->checking)
    return ZEL_CLI_EXIT_OK;

  GVariant *reply = sim_call (
    tool, "Delay", sim_args (g_variant_new_string (operation), g_variant_new_uint32 (ms), NULL));
  if (reply == NULL)
    return ZEL_CLI_EXIT_FAILED;
  g_variant_unref (reply);
  /* For these two the delay is worded as a late completion: setup 250 prints "completes 250 ms
     late", get 250 "answered 250 ms late". */
  gboolean request = g_str_equal (operation, "setup") || g_str_equal (operation, "release");
  const char *text = ms == 0 ? "on time" : request ? "completes %s ms late" : "answered %s ms late";
  const ZelCliField fields[] = {
    ZEL_CLI_FIELD_STRING ("operation", "%s: ", operation),
    { "milliseconds", text, ZEL_CLI_NUMBER, FALSE, NULL, { .number = ms } },
  };
  return zel_cli_print_fields (cli, fields) ? ZEL_CLI_EXIT_OK : ZEL_CLI_EXIT_FAILED;
}

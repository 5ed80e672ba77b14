// The one table of each kind of name.
#include "sim_names.h"

const char *const sim_flag_names[SIM_N_FLAGS] = { "flag_a", "flag_b", "flag_c", "flag_d",
                                                  "flag_e" };

namespace {

struct OperationName {
  const char *name;
  ZelSimOp op;
};

constexpr OperationName kCalls[] = {
  { "init", ZEL_SIM_OP_INIT },           { "get-all", ZEL_SIM_OP_GET_ALL },
  { "get", ZEL_SIM_OP_GET },             { "subscribe", ZEL_SIM_OP_SUBSCRIBE },
  { "unsubscribe", ZEL_SIM_OP_UNSUBSCRIBE }, { "setup", ZEL_SIM_OP_SETUP },
  { "release", ZEL_SIM_OP_RELEASE },
};

constexpr OperationName kCompletions[] = {
  { "setup-completion", ZEL_SIM_OP_SETUP },
  { "release-completion", ZEL_SIM_OP_RELEASE },
};

template <std::size_t N>
gboolean
find (const OperationName (&table)[N], const char *name, ZelSimOp *op)
{
  for (const OperationName &o : table)
    if (g_str_equal (o.name, name))
      {
        *op = o.op;
        return TRUE;
      }
  return FALSE;
}

}  // namespace

gboolean
sim_operation_call (const char *name, ZelSimOp *op)
{
  return find (kCalls, name, op);
}

gboolean
sim_operation_completion (const char *name, ZelSimOp *op)
{
  return find (kCompletions, name, op);
}

// The names of parameterised cases, given by one helper: a case struct by
// its `name` member, a delivery mode by its name, a flag by the words the
// test gives its two values, a combination by its parts' names in turn.
// A name never carries the bytes of the parameter, so it is the same in
// every build: ctest -N lists the same names, and --rerun-failed still
// finds them after a rebuild.
#ifndef ZEL_TESTS_CASE_NAME_H
#define ZEL_TESTS_CASE_NAME_H

#include "zel_storage_sim.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <utility>

namespace zel_test {

// A boolean parameter with the name of each of its cases.
struct Flag {
  const char *name;
  bool value;
};

// What GoogleTest prints for a flag's case: its name (its bytes would
// include padding that was never written).
inline void
PrintTo (const Flag &flag, std::ostream *os)
{
  *os << flag.name;
}

// The two cases of a flag: false named @if_false, true named @if_true.
inline auto
Flags (const char *if_false, const char *if_true)
{
  return ::testing::Values (Flag{ if_false, false }, Flag{ if_true, true });
}

// Every way the simulator delivers.
inline auto
DeliveryModes ()
{
  return ::testing::Values (ZEL_SIM_DELIVER_SYNC, ZEL_SIM_DELIVER_QUEUED, ZEL_SIM_DELIVER_THREAD);
}

inline std::string
case_name (ZelSimDelivery mode)
{
  switch (mode)
    {
    case ZEL_SIM_DELIVER_SYNC:
      return "Sync";
    case ZEL_SIM_DELIVER_QUEUED:
      return "Queued";
    case ZEL_SIM_DELIVER_THREAD:
      return "Thread";
    }
  return "UnknownMode";
}

template <typename Case>
std::string
case_name (const Case &c)
{
  return c.name;
}

template <typename... Parts>
std::string
case_name (const std::tuple<Parts...> &parts)
{
  return std::apply ([] (const auto &...part) { return (std::string () + ... + case_name (part)); }, parts);
}

// The name generator to give INSTANTIATE_TEST_SUITE_P.
struct CaseName {
  template <typename Param>
  std::string
  operator() (const ::testing::TestParamInfo<Param> &info) const
  {
    return case_name (info.param);
  }
};

}  // namespace zel_test

#endif

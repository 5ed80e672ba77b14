// The C++ interface as an application builds it: zel_storage.hpp (and the
// machinery it includes from beside it) from the installed headers only.
// Lists the storages; exits nonzero on any error.
#include <zel_storage.hpp>

#include <cstdio>
#include <string>
#include <vector>

int
main ()
{
  zel::storage::Result<std::vector<std::string>> ids = zel::storage::try_list ();
  if (!ids)
    {
      std::fprintf (stderr, "consumer_cxx: %s\n", ids.error ()->what ());
      return 1;
    }
  if (ids.value ().empty ())
    {
      std::fprintf (stderr, "consumer_cxx: no storages\n");
      return 1;
    }
  for (const std::string &id : ids.value ())
    std::printf ("%s\n", id.c_str ());
  return 0;
}

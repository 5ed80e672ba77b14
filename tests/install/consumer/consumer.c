/* An application of libzelstorage as a user builds it: against the
 * installed header and library only, with nothing of this source tree.
 * Lists the storages, which proves that the library loads and reaches its
 * platform libraries.  Exits nonzero on any error. */
#include <zel_storage.h>

#include <stdio.h>

int
main (void)
{
  GError *error = NULL;
  GList *ids = zel_storage_list (&error);

  if (error != NULL)
    {
      fprintf (stderr, "consumer: %s (%s %d)\n", error->message,
               g_quark_to_string (error->domain), error->code);
      g_error_free (error);
      g_list_free_full (ids, g_free);
      return 1;
    }
  if (ids == NULL)
    {
      fprintf (stderr, "consumer: no storages\n");
      return 1;
    }
  for (GList *l = ids; l != NULL; l = l->next)
    printf ("%s\n", (const gchar *) l->data);
  g_list_free_full (ids, g_free);
  return 0;
}

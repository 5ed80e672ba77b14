/* zel-storage-sim show, add, remove, set, insert, eject and emit: the
 * storages and their flags. */
#include "zel_storage_sim_commands.h"

#include "zel_storage_sim.h"

#include <string.h>

void
sim_storage_clear (SimStorage *storage)
{
  g_free (storage->id);
  g_free (storage->root);
  g_free (storage->info_id);
  memset (storage, 0, sizeof *storage);
}

/* Reads one (ayu(uuuuu)ay(bay)) of Show. */
static void
read_storage (GVariant *value, SimStorage *storage)
{
  GVariant *id = g_variant_get_child_value (value, 0);
  GVariant *flags = g_variant_get_child_value (value, 2);
  GVariant *root = g_variant_get_child_value (value, 3);
  GVariant *info = g_variant_get_child_value (value, 4);
  GVariant *aliased = g_variant_get_child_value (info, 0);
  GVariant *info_id = g_variant_get_child_value (info, 1);
  storage->kind = sim_uint_at (value, 1);
  for (gsize i = 0; i < SIM_N_FLAGS; i++)
    storage->flags[i] = sim_uint_at (flags, i);
  storage->id = sim_string_of (id);
  storage->root = g_variant_n_children (root) > 0 ? sim_string_of (root) : NULL;
  storage->info_id = g_variant_get_boolean (aliased) ? sim_string_of (info_id) : NULL;
  g_variant_unref (id);
  g_variant_unref (flags);
  g_variant_unref (root);
  g_variant_unref (info);
  g_variant_unref (aliased);
  g_variant_unref (info_id);
}

GVariant *
sim_show_all (SimTool *tool)
{
  /* Show's storages, subscriptions, setups and clients, after its root. */
  enum { N_LISTS = 4 };
  GVariantBuilder lists[N_LISTS];
  for (gsize i = 0; i < N_LISTS; i++)
    g_variant_builder_init (&lists[i], sim_out_type ("Show", i + 1));
  GVariant *root = NULL;
  guint32 section = 0;
  guint32 index = 0;
  gchar *peer = g_strdup ("");
  /* The service's last section is 4: the end. */
  while (section < 4)
    {
      GVariant *page = sim_call (
        tool, "Show",
        sim_args (sim_args (g_variant_new_uint32 (section), g_variant_new_uint32 (index),
                            g_variant_new_string (peer), NULL),
                  NULL));
      g_free (peer);
      peer = NULL;
      if (page == NULL)
        break;
      if (root == NULL)
        root = g_variant_get_child_value (page, 0);
      for (gsize i = 0; i < N_LISTS; i++)
        {
          GVariant *list = g_variant_get_child_value (page, i + 1);
          GVariantIter iter;
          g_variant_iter_init (&iter, list);
          for (GVariant *record; (record = g_variant_iter_next_value (&iter)) != NULL;)
            {
              g_variant_builder_add_value (&lists[i], record);
              g_variant_unref (record);
            }
          g_variant_unref (list);
        }
      GVariant *next = g_variant_get_child_value (page, 5);
      section = sim_uint_at (next, 0);
      index = sim_uint_at (next, 1);
      peer = g_strdup (sim_text_at (next, 2));
      g_variant_unref (next);
      g_variant_unref (page);
    }
  gboolean complete = section >= 4 && root != NULL;
  g_free (peer);
  GVariant *lists_values[N_LISTS];
  for (gsize i = 0; i < N_LISTS; i++)
    lists_values[i] = g_variant_builder_end (&lists[i]);
  if (!complete)
    {
      for (gsize i = 0; i < N_LISTS; i++)
        g_variant_unref (g_variant_ref_sink (lists_values[i]));
      if (root != NULL)
        g_variant_unref (root);
      return NULL;
    }
  GVariant *shown = g_variant_ref_sink (sim_args (root, lists_values[0], lists_values[1],
                                                 lists_values[2], lists_values[3], NULL));
  g_variant_unref (root);
  return shown;
}

gboolean
sim_find_storage (SimTool *tool, const char *id, SimStorage *storage)
{
  GVariant *shown = sim_show_all (tool);
  if (shown == NULL)
    return FALSE;
  GVariant *storages = g_variant_get_child_value (shown, 1);
  gboolean found = FALSE;
  for (gsize i = 0; i < g_variant_n_children (storages) && !found; i++)
    {
      GVariant *value = g_variant_get_child_value (storages, i);
      read_storage (value, storage);
      g_variant_unref (value);
      found = g_str_equal (storage->id, id);
      if (!found)
        sim_storage_clear (storage);
    }
  g_variant_unref (storages);
  g_variant_unref (shown);
  if (!found)
    sim_fail (tool, g_error_new (ZEL_SIM_ERROR, ZEL_SIM_ERROR_UNKNOWN_STORAGE, "No storage \"%s\"",
                                 id));
  return found;
}

/* Reads one FLAG=VALUE into @changes, which has room for it. */
static gboolean
parse_flag (SimTool *tool, const char *arg, SimFlagChanges *changes)
{
  const char *equals = strchr (arg, '=');
  gsize i = 0;
  while (i < SIM_N_FLAGS
         && (equals == NULL || strlen (sim_flag_names[i]) != (gsize) (equals - arg)
             || strncmp (arg, sim_flag_names[i], equals - arg) != 0))
    i++;
  guint64 value = 0;
  if (i == SIM_N_FLAGS
      || !g_ascii_string_to_unsigned (equals + 1, 10, 0, G_MAXUINT32, &value, NULL))
    {
      zel_cli_usage_error (&tool->cli, "'%s' is not FLAG=VALUE (flag_a .. flag_e, a 32-bit number)",
                           arg);
      return FALSE;
    }
  for (gsize j = 0; j < changes->n; j++)
    if (changes->names[j] == sim_flag_names[i])
      {
        zel_cli_usage_error (&tool->cli, "%s is given twice", sim_flag_names[i]);
        return FALSE;
      }
  changes->names[changes->n] = sim_flag_names[i];
  changes->values[changes->n] = (guint32) value;
  changes->n++;
  return TRUE;
}

gboolean
sim_parse_flags (SimTool *tool, int argc, char **argv, SimFlagChanges *changes)
{
  changes->n = 0;
  for (int i = 0; i < argc; i++)
    {
      /* Five flags, each once: a sixth is one given twice. */
      if (changes->n == SIM_N_FLAGS)
        {
          zel_cli_usage_error (&tool->cli, "more than the five flags");
          return FALSE;
        }
      if (!parse_flag (tool, argv[i], changes))
        return FALSE;
    }
  return TRUE;
}

/* --- show ------------------------------------------------------------------ */

static gboolean
print_storage (SimTool *tool, const SimStorage *storage)
{
  ZelCliField fields[] = {
    ZEL_CLI_FIELD_STRING ("record", NULL, "storage"),
    ZEL_CLI_FIELD_STRING ("id", "storage %s: ", storage->id),
    { "kind", "kind %s, ", ZEL_CLI_NUMBER, FALSE, NULL, { .number = storage->kind } },
    { "flags", "flags %s", ZEL_CLI_NUMBERS, FALSE, NULL,
      { .numbers = { storage->flags, SIM_N_FLAGS } } },
    ZEL_CLI_FIELD_STRING ("root", storage->root != NULL ? ", root %s" : NULL, storage->root),
    ZEL_CLI_FIELD_STRING ("info_id", storage->info_id != NULL ? ", infos say %s" : NULL,
                          storage->info_id),
  };
  return zel_cli_print_fields (&tool->cli, fields);
}

/* Who a client is, as the service knows it: its process and command where
 * it has them (0 and NULL otherwise), and a label for the text, the
 * command and process id beside the name. */
typedef struct {
  guint32      pid;
  const gchar *command;
  gchar       *label;
} SimClient;

static SimClient
client_of (GHashTable *clients, const gchar *name)
{
  SimClient who = { 0, NULL, NULL };
  GVariant *client = g_hash_table_lookup (clients, name);
  if (client != NULL)
    {
      who.pid = sim_uint_at (client, 1);
      who.command = sim_text_at (client, 2);
    }
  if (who.command != NULL && *who.command == '\0')
    who.command = NULL;
  if (who.pid == 0)
    who.label = g_strdup (name);
  else
    who.label = g_strdup_printf ("%s[%u] (%s)", who.command != NULL ? who.command : "pid",
                                 who.pid, name);
  return who;
}

#define SIM_CLIENT_FIELDS(name_, who_, text_)                                                   \
  ZEL_CLI_FIELD_STRING ("client", NULL, (name_)),                                              \
  { "pid", NULL, ZEL_CLI_NUMBER, (who_).pid == 0, NULL, { .number = (who_).pid } },            \
  ZEL_CLI_FIELD_STRING ("command", NULL, (who_).command),                                      \
  ZEL_CLI_FIELD_STRING (NULL, (text_), (who_).label)

static int
show (SimTool *tool)
{
  GVariant *shown = sim_show_all (tool);
  if (shown == NULL)
    return ZEL_CLI_EXIT_FAILED;
  GVariant *root_value = g_variant_get_child_value (shown, 0);
  GVariant *storages = g_variant_get_child_value (shown, 1);
  GVariant *subscriptions = g_variant_get_child_value (shown, 2);
  GVariant *setups = g_variant_get_child_value (shown, 3);
  GVariant *client_list = g_variant_get_child_value (shown, 4);
  gchar *root = sim_string_of (root_value);
  GHashTable *clients = g_hash_table_new_full (g_str_hash, g_str_equal, NULL,
                                               (GDestroyNotify) g_variant_unref);
  for (gsize i = 0; i < g_variant_n_children (client_list); i++)
    {
      GVariant *client = g_variant_get_child_value (client_list, i);
      const gchar *name = sim_text_at (client, 0);
      g_hash_table_insert (clients, (gpointer) name, client);
    }

  const ZelCliField service_fields[] = {
    ZEL_CLI_FIELD_STRING ("record", NULL, "service"),
    ZEL_CLI_FIELD_STRING ("mode", NULL, tool->on_bus ? "bus" : "peer"),
    ZEL_CLI_FIELD_STRING ("address",
                          tool->on_bus ? "service on the bus at %s" : "service for peers at %s",
                          tool->address_in_use),
  };
  const ZelCliField root_fields[] = {
    ZEL_CLI_FIELD_STRING ("record", NULL, "root"),
    ZEL_CLI_FIELD_STRING ("path", "root %s", root),
  };
  gboolean written = zel_cli_print_fields (&tool->cli, service_fields)
                     && zel_cli_print_fields (&tool->cli, root_fields);
  for (gsize i = 0; written && i < g_variant_n_children (storages); i++)
    {
      SimStorage storage = { 0 };
      GVariant *value = g_variant_get_child_value (storages, i);
      read_storage (value, &storage);
      written = print_storage (tool, &storage);
      g_variant_unref (value);
      sim_storage_clear (&storage);
    }
  for (gsize i = 0; written && i < g_variant_n_children (subscriptions); i++)
    {
      GVariant *record = g_variant_get_child_value (subscriptions, i);
      guint32 id = sim_uint_at (record, 0);
      const gchar *client = sim_text_at (record, 1);
      GVariant *storage_value = g_variant_get_child_value (record, 2);
      gchar *storage = sim_string_of (storage_value);
      SimClient who = client_of (clients, client);
      const ZelCliField fields[] = {
        ZEL_CLI_FIELD_STRING ("record", NULL, "subscription"),
        { "subscription", "subscription %s ", ZEL_CLI_NUMBER, FALSE, NULL, { .number = id } },
        ZEL_CLI_FIELD_STRING ("id", "of %s ", storage),
        SIM_CLIENT_FIELDS (client, who, "by %s"),
      };
      written = zel_cli_print_fields (&tool->cli, fields);
      g_free (who.label);
      g_free (storage);
      g_variant_unref (storage_value);
      g_variant_unref (record);
    }
  for (gsize i = 0; written && i < g_variant_n_children (setups); i++)
    {
      GVariant *record = g_variant_get_child_value (setups, i);
      const gchar *client = sim_text_at (record, 0);
      GVariant *values[3];
      for (gsize v = 0; v < G_N_ELEMENTS (values); v++)
        values[v] = g_variant_get_child_value (record, v + 1);
      gchar *storage = sim_string_of (values[0]);
      gchar *app = sim_string_of (values[1]);
      gchar *path = sim_string_of (values[2]);
      SimClient who = client_of (clients, client);
      const ZelCliField fields[] = {
        ZEL_CLI_FIELD_STRING ("record", NULL, "setup"),
        ZEL_CLI_FIELD_STRING ("id", "setup of %s ", storage),
        ZEL_CLI_FIELD_STRING ("application", "for %s ", app),
        SIM_CLIENT_FIELDS (client, who, "by %s "),
        ZEL_CLI_FIELD_STRING ("path", "at %s", path),
      };
      written = zel_cli_print_fields (&tool->cli, fields);
      g_free (who.label);
      g_free (storage);
      g_free (app);
      g_free (path);
      for (int j = 0; j < 3; j++)
        g_variant_unref (values[j]);
      g_variant_unref (record);
    }
  g_free (root);
  g_hash_table_unref (clients);
  g_variant_unref (client_list);
  g_variant_unref (setups);
  g_variant_unref (subscriptions);
  g_variant_unref (storages);
  g_variant_unref (root_value);
  g_variant_unref (shown);
  return written ? ZEL_CLI_EXIT_OK : ZEL_CLI_EXIT_FAILED;
}

int
handle_show (ZelCli *cli, int argc, char **argv)
{
  (void) argv;
  SimTool *tool = sim_tool_of (cli);
  if (argc != 0)
    return zel_cli_usage_error (cli, "show takes no arguments");
  if (tool->checking)
    return ZEL_CLI_EXIT_OK;
  return show (tool);
}

/* --- add, remove --------------------------------------------------------- */

int
handle_add (ZelCli *cli, int argc, char **argv)
{
  SimTool *tool = sim_tool_of (cli);
  SimFlagChanges changes;
  if (argc < 1)
    return zel_cli_usage_error (cli, "add takes a storage id and its flags");
  if (!sim_parse_flags (tool, argc - 1, argv + 1, &changes))
    return ZEL_CLI_EXIT_USAGE;
  if (tool->kind < 0)
    return zel_cli_usage_error (cli, "--kind takes a number from 0");
  if (tool->storage_root != NULL && !g_path_is_absolute (tool->storage_root))
    return zel_cli_usage_error (cli, "--root takes an absolute directory");
  if (tool->medium != NULL && !g_str_equal (tool->medium, "fixed")
      && !g_str_equal (tool->medium, "removable"))
    return zel_cli_usage_error (cli, "--medium is removable or fixed");
  gchar *id = sim_parse_id (tool, argv[0]);
  if (id == NULL)
    return ZEL_CLI_EXIT_USAGE;
  int status = ZEL_CLI_EXIT_OK;
  if (!tool->checking)
    {
      guint32 flags[SIM_N_FLAGS] = { 0 };
      for (gsize i = 0; i < changes.n; i++)
        for (gsize j = 0; j < SIM_N_FLAGS; j++)
          if (changes.names[i] == sim_flag_names[j])
            flags[j] = changes.values[i];
      GVariant *reply = sim_call (
        tool, "AddStorage",
        sim_args (sim_bytes (id), g_variant_new_uint32 ((guint32) tool->kind),
                  sim_flags_value (flags),
                  sim_bytes (tool->storage_root != NULL ? tool->storage_root : ""), NULL));
      /* Every storage starts removable; a fixed one is made so next. */
      if (reply != NULL && tool->medium != NULL && g_str_equal (tool->medium, "fixed"))
        {
          g_variant_unref (reply);
          reply = sim_call (tool, "SetMedium",
                            sim_args (sim_bytes (id), g_variant_new_string ("fixed"), NULL));
        }
      if (reply == NULL)
        status = ZEL_CLI_EXIT_FAILED;
      else
        {
          g_variant_unref (reply);
          SimStorage storage = { 0 };
          if (!sim_find_storage (tool, id, &storage))
            status = ZEL_CLI_EXIT_FAILED;
          else if (!print_storage (tool, &storage))
            status = ZEL_CLI_EXIT_FAILED;
          sim_storage_clear (&storage);
        }
    }
  g_free (id);
  return status;
}

int
handle_remove (ZelCli *cli, int argc, char **argv)
{
  SimTool *tool = sim_tool_of (cli);
  if (argc != 1)
    return zel_cli_usage_error (cli, "remove takes one storage id");
  gchar *id = sim_parse_id (tool, argv[0]);
  if (id == NULL)
    return ZEL_CLI_EXIT_USAGE;
  int status = ZEL_CLI_EXIT_OK;
  if (!tool->checking)
    {
      GVariant *reply = sim_call (tool, "RemoveStorage", sim_args (sim_bytes (id), NULL));
      if (reply == NULL)
        status = ZEL_CLI_EXIT_FAILED;
      else
        {
          g_variant_unref (reply);
          const ZelCliField fields[] = {
            ZEL_CLI_FIELD_STRING ("removed", "removed %s", id),
          };
          if (!zel_cli_print_fields (cli, fields))
            status = ZEL_CLI_EXIT_FAILED;
        }
    }
  g_free (id);
  return status;
}

/* --- set, insert, eject, emit ------------------------------------------- */

/* Sets the flags of @id (none: emits), then prints the storage's flags and
 * the events sent. */
static int
change (SimTool *tool, const char *id, const SimFlagChanges *changes)
{
  GVariant *reply;
  if (changes->n == 0)
    reply = sim_call (tool, "Emit", sim_args (sim_bytes (id), NULL));
  else
    reply = sim_call (tool, "SetFlags",
                      sim_args (sim_bytes (id),
                                sim_flag_changes (changes->names, changes->values, changes->n),
                                NULL));
  if (reply == NULL)
    return ZEL_CLI_EXIT_FAILED;
  guint32 events = sim_uint_at (reply, 0);
  g_variant_unref (reply);
  SimStorage storage = { 0 };
  if (!sim_find_storage (tool, id, &storage))
    return ZEL_CLI_EXIT_FAILED;
  const ZelCliField fields[] = {
    ZEL_CLI_FIELD_STRING ("id", "%s: ", storage.id),
    { "flags", "flags %s, ", ZEL_CLI_NUMBERS, FALSE, NULL, { .numbers = { storage.flags, SIM_N_FLAGS } } },
    { "events", "%s", ZEL_CLI_NUMBER, FALSE, NULL, { .number = events } },
    ZEL_CLI_FIELD_LITERAL (events == 1 ? " event" : " events"),
  };
  gboolean written = zel_cli_print_fields (&tool->cli, fields);
  sim_storage_clear (&storage);
  return written ? ZEL_CLI_EXIT_OK : ZEL_CLI_EXIT_FAILED;
}

int
handle_set (ZelCli *cli, int argc, char **argv)
{
  SimTool *tool = sim_tool_of (cli);
  SimFlagChanges changes;
  if (argc < 2)
    return zel_cli_usage_error (cli, "set takes a storage id and one or more FLAG=VALUE");
  if (!sim_parse_flags (tool, argc - 1, argv + 1, &changes))
    return ZEL_CLI_EXIT_USAGE;
  gchar *id = sim_parse_id (tool, argv[0]);
  if (id == NULL)
    return ZEL_CLI_EXIT_USAGE;
  int status = tool->checking ? ZEL_CLI_EXIT_OK : change (tool, id, &changes);
  g_free (id);
  return status;
}

/* insert and eject: @present or not, for a removable storage only. */
static int
handle_medium (ZelCli *cli, int argc, char **argv, gboolean present)
{
  SimTool *tool = sim_tool_of (cli);
  if (argc != 1)
    return zel_cli_usage_error (cli, "%s takes one storage id", cli->command->name);
  gchar *id = sim_parse_id (tool, argv[0]);
  if (id == NULL)
    return ZEL_CLI_EXIT_USAGE;
  int status = ZEL_CLI_EXIT_OK;
  SimStorage storage = { 0 };
  if (tool->checking)
    ;
  else if (!sim_find_storage (tool, id, &storage))
    status = ZEL_CLI_EXIT_FAILED;
  else if (storage.flags[2] == 0)
    status = sim_fail (tool, g_error_new (ZEL_SIM_ERROR, ZEL_SIM_ERROR_INVALID_ARGUMENT,
                                          "Storage \"%s\" is not removable (its flag_c is 0)", id));
  else
    {
      /* The words that say present (0) and ready (2) come from flag_a,
       * flag_b, flag_d and flag_e; flag_c, which marks the storage as
       * removable, stays. */
      const SimFlagChanges medium = {
        { "flag_a", "flag_b", "flag_d", "flag_e" }, { present ? 1 : 0, 0, 0, 0 }, 4
      };
      status = change (tool, id, &medium);
    }
  sim_storage_clear (&storage);
  g_free (id);
  return status;
}

int
handle_insert (ZelCli *cli, int argc, char **argv)
{
  return handle_medium (cli, argc, argv, TRUE);
}

int
handle_eject (ZelCli *cli, int argc, char **argv)
{
  return handle_medium (cli, argc, argv, FALSE);
}

int
handle_emit (ZelCli *cli, int argc, char **argv)
{
  SimTool *tool = sim_tool_of (cli);
  if (argc != 1)
    return zel_cli_usage_error (cli, "emit takes one storage id");
  gchar *id = sim_parse_id (tool, argv[0]);
  if (id == NULL)
    return ZEL_CLI_EXIT_USAGE;
  const SimFlagChanges none = { { NULL }, { 0 }, 0 };
  int status = tool->checking ? ZEL_CLI_EXIT_OK : change (tool, id, &none);
  g_free (id);
  return status;
}

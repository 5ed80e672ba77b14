/* The control interface of the service: what zel-storage-sim drives. */
#include "service.h"

#include <array>

namespace zel_sim {
namespace service {

namespace {

/* At most ten minutes of latency: enough to hold a request under way for
 * as long as anyone watches it. */
constexpr guint kMaxDelayMs = 600000;

constexpr std::array<const char *, 5> kFlagNames = { "flag_a", "flag_b", "flag_c", "flag_d",
                                                     "flag_e" };

struct OperationName {
  const char *name;
  ZelSimOp op;
};

constexpr OperationName kOperationNames[] = {
  { "init", ZEL_SIM_OP_INIT },           { "get-all", ZEL_SIM_OP_GET_ALL },
  { "get", ZEL_SIM_OP_GET },             { "subscribe", ZEL_SIM_OP_SUBSCRIBE },
  { "unsubscribe", ZEL_SIM_OP_UNSUBSCRIBE }, { "setup", ZEL_SIM_OP_SETUP },
  { "release", ZEL_SIM_OP_RELEASE },
};

const OperationName *
operation_named (const gchar *name)
{
  for (const OperationName &o : kOperationNames)
    if (g_str_equal (o.name, name))
      return &o;
  return nullptr;
}

void
invalid (GDBusMethodInvocation *invocation, const gchar *format, const std::string &what,
         ZelSimErrorCode code = ZEL_SIM_ERROR_INVALID_ARGUMENT)
{
  CharPtr valid (g_utf8_make_valid (what.c_str (), -1));
  CharPtr message (g_strdup_printf (format, valid.get ()));
  /* The simulator's own domain, as every refusal of the platform calls:
   * one domain for a program (or a Python one) to match. */
  g_dbus_method_invocation_return_error_literal (invocation, ZEL_SIM_ERROR, code, message.get ());
}

void
unknown_storage (GDBusMethodInvocation *invocation, const std::string &id)
{
  CharPtr valid (g_utf8_make_valid (id.c_str (), -1));
  g_dbus_method_invocation_return_error (invocation, ZEL_SIM_ERROR, ZEL_SIM_ERROR_UNKNOWN_STORAGE,
                                         "No storage \"%s\"", valid.get ());
}

/* Reads the storage id at @index of @args; returns the error if it is
 * malformed. */
bool
read_id (GDBusMethodInvocation *invocation, GVariant *args, gsize index, std::string *id)
{
  VariantPtr value (g_variant_get_child_value (args, index));
  GError *raw = nullptr;
  if (bus::read_bytes (value.get (), id, "storage id", &raw))
    return true;
  ErrorPtr error (raw);
  return_error (invocation, error.get ());
  return false;
}

const Storage *
storage_in (const ModelView &view, const std::string &id)
{
  for (const Storage &storage : view.storages)
    if (storage.id == id)
      return &storage;
  return nullptr;
}

GVariant *
flags_value (const ZelSimFlags &flags)
{
  return g_variant_new ("(uuuuu)", flags.flag_a, flags.flag_b, flags.flag_c, flags.flag_d,
                        flags.flag_e);
}

guint32 *
flag_at (ZelSimFlags &flags, std::size_t i)
{
  guint32 *fields[] = { &flags.flag_a, &flags.flag_b, &flags.flag_c, &flags.flag_d, &flags.flag_e };
  return fields[i];
}

}  // namespace

/* --- Show ---------------------------------------------------------------- */

namespace {

/* Where a page of Show begins: the section (storages, subscriptions,
 * setups, clients, then the end), and in it a position: a storage's index,
 * a subscription's id, a client's name and its setup's index. */
enum Section : guint32 { kStorages, kSubscriptions, kSetups, kClients, kEnd };

struct Cursor {
  guint32 section = kStorages;
  guint32 index = 0;
  std::string peer;
};

/* A page holds records up to about a byte budget, and one at least. */
class Page {
public:
  explicit Page (std::size_t budget) : budget_ (budget) {}

  bool
  room (std::size_t bytes)
  {
    if (used_ > 0 && used_ + bytes > budget_)
      return false;
    used_ += bytes;
    return true;
  }

private:
  std::size_t budget_;
  std::size_t used_ = 0;
};

/* What a record costs on the wire, about: its bytes and their framing. */
constexpr std::size_t kRecordOverhead = 48;

}  // namespace

void
Service::show (GDBusMethodInvocation *invocation, GVariant *args)
{
  Cursor at;
  const gchar *peer_name = nullptr;
  g_variant_get (args, "((uu&s))", &at.section, &at.index, &peer_name);
  at.peer = peer_name;
  Page page (limits.show_bytes);
  ModelView view = view_model ();

  GVariantBuilder storages;
  g_variant_builder_init (&storages, G_VARIANT_TYPE ("a(ayu(uuuuu)ay(bay))"));
  for (; at.section == kStorages; at = Cursor{ kSubscriptions, 0, "" })
    {
      for (; at.index < view.storages.size (); at.index++)
        {
          const Storage &storage = view.storages[at.index];
          std::size_t info_bytes = storage.info_id ? storage.info_id->size () : 0;
          if (!page.room (storage.id.size () + storage.root.size () + info_bytes + kRecordOverhead))
            break;
          g_variant_builder_add (&storages, "(@ayu@(uuuuu)@ay@(bay))", bus::bytes (storage.id),
                                 storage.kind, flags_value (storage.flags),
                                 bus::bytes (storage.root),
                                 bus::nullable_bytes (storage.info_id ? storage.info_id->c_str ()
                                                                      : nullptr));
        }
      if (at.index < view.storages.size ())
        break;
    }

  GVariantBuilder subs;
  g_variant_builder_init (&subs, G_VARIANT_TYPE ("a(usay)"));
  for (; at.section == kSubscriptions; at = Cursor{ kSetups, 0, "" })
    {
      auto it = subscriptions.lower_bound (at.index);
      for (; it != subscriptions.end (); ++it)
        {
          const SubscriptionRecord &record = it->second;
          std::size_t id_bytes = record.storage_id ? record.storage_id->size () : 0;
          if (!page.room (record.peer.size () + id_bytes + kRecordOverhead))
            break;
          g_variant_builder_add (&subs, "(us@ay)", it->first, record.peer.c_str (),
                                 bus::bytes (record.storage_id.value_or ("")));
        }
      if (it != subscriptions.end ())
        {
          at.index = it->first;
          break;
        }
    }

  GVariantBuilder setups;
  g_variant_builder_init (&setups, G_VARIANT_TYPE ("a(sayayay)"));
  for (; at.section == kSetups; at = Cursor{ kClients, 0, "" })
    {
      bool full = false;
      for (auto it = peers.lower_bound (at.peer); it != peers.end () && !full; ++it)
        {
          guint32 first = it->first == at.peer ? at.index : 0;
          const std::vector<HeldSetup> &held = it->second.setups;
          for (guint32 i = first; i < held.size () && !full; i++)
            {
              const HeldSetup &setup = held[i];
              full = !page.room (it->first.size () + setup.storage_id.value_or ("").size ()
                                 + setup.app_name.value_or ("").size () + setup.path.size ()
                                 + kRecordOverhead);
              if (full)
                at = Cursor{ kSetups, i, it->first };
              else
                g_variant_builder_add (&setups, "(s@ay@ay@ay)", it->first.c_str (),
                                       bus::bytes (setup.storage_id.value_or ("")),
                                       bus::bytes (setup.app_name.value_or ("")),
                                       bus::bytes (setup.path));
            }
        }
      if (full)
        break;
    }

  GVariantBuilder clients;
  g_variant_builder_init (&clients, G_VARIANT_TYPE ("a(sus)"));
  for (; at.section == kClients; at = Cursor{ kEnd, 0, "" })
    {
      auto it = peers.lower_bound (at.peer);
      for (; it != peers.end (); ++it)
        {
          if (!page.room (it->first.size () + it->second.command.size () + kRecordOverhead))
            break;
          g_variant_builder_add (&clients, "(sus)", it->first.c_str (), it->second.pid,
                                 it->second.command.c_str ());
        }
      if (it != peers.end ())
        {
          at.peer = it->first;
          break;
        }
    }

  g_dbus_method_invocation_return_value (
    invocation,
    g_variant_new ("(@aya(ayu(uuuuu)ay(bay))a(usay)a(sayayay)a(sus)(uus))", bus::bytes (view.root),
                   &storages, &subs, &setups, &clients, at.section, at.index, at.peer.c_str ()));
}

/* --- The control calls --------------------------------------------------- */

void
Service::control_call (GDBusMethodInvocation *invocation)
{
  const gchar *method = g_dbus_method_invocation_get_method_name (invocation);
  GVariant *args = g_dbus_method_invocation_get_parameters (invocation);
  std::string id;

  /* Anything but these may change the storages, and with them the
   * listing. */
  if (!g_str_equal (method, "Show") && !g_str_equal (method, "Emit")
      && !g_str_equal (method, "Fail") && !g_str_equal (method, "Delay"))
    listing.reset ();

  if (g_str_equal (method, "Show"))
    show (invocation, args);
  else if (g_str_equal (method, "AddStorage"))
    {
      std::string root;
      guint32 kind = 0;
      ZelSimFlags flags = {};
      if (!read_id (invocation, args, 0, &id))
        return;
      VariantPtr root_value (g_variant_get_child_value (args, 3));
      GError *raw = nullptr;
      if (!bus::read_bytes (root_value.get (), &root, "root", &raw))
        {
          ErrorPtr error (raw);
          return_error (invocation, error.get ());
          return;
        }
      g_variant_get_child (args, 1, "u", &kind);
      g_variant_get_child (args, 2, "(uuuuu)", &flags.flag_a, &flags.flag_b, &flags.flag_c,
                           &flags.flag_d, &flags.flag_e);
      std::string problem = storage_id_problem (id);
      if (!problem.empty ())
        invalid (invocation, "%s", problem, ZEL_SIM_ERROR_BAD_NAME);
      else if (!root.empty () && !g_path_is_absolute (root.c_str ()))
        invalid (invocation, "The root \"%s\" is not an absolute path", root);
      else
        {
          Storage storage;
          storage.id = id;
          storage.kind = kind;
          storage.flags = flags;
          storage.root = root;
          GError *failure = nullptr;
          if (add_storage (std::move (storage), &failure))
            g_dbus_method_invocation_return_value (invocation, nullptr);
          else if (failure == nullptr)
            invalid (invocation, "A storage \"%s\" exists already", id);
          else
            {
              ErrorPtr error (failure);
              return_error (invocation, error.get ());
            }
        }
    }
  else if (g_str_equal (method, "RemoveStorage"))
    {
      if (!read_id (invocation, args, 0, &id))
        return;
      if (!zel_sim_remove_storage (id.c_str ()))
        unknown_storage (invocation, id);
      else
        g_dbus_method_invocation_return_value (invocation, nullptr);
    }
  else if (g_str_equal (method, "SetFlags") || g_str_equal (method, "Emit"))
    {
      if (!read_id (invocation, args, 0, &id))
        return;
      ModelView view = view_model ();
      const Storage *storage = storage_in (view, id);
      if (storage == nullptr)
        {
          unknown_storage (invocation, id);
          return;
        }
      guint events;
      if (g_str_equal (method, "Emit"))
        events = zel_sim_emit (id.c_str ());
      else
        {
          ZelSimFlags flags = storage->flags;
          GVariantIter iter;
          const gchar *name = nullptr;
          guint32 value = 0;
          VariantPtr changes (g_variant_get_child_value (args, 1));
          g_variant_iter_init (&iter, changes.get ());
          while (g_variant_iter_next (&iter, "{&su}", &name, &value))
            {
              std::size_t i = 0;
              while (i < kFlagNames.size () && !g_str_equal (kFlagNames[i], name))
                i++;
              if (i == kFlagNames.size ())
                {
                  invalid (invocation,
                           "No flag \"%s\": the flags are flag_a, flag_b, flag_c, flag_d, flag_e",
                           name);
                  return;
                }
              *flag_at (flags, i) = value;
            }
          GError *failure = nullptr;
          if (!change_storage (id.c_str (), &flags, std::nullopt, true, &events, &failure))
            {
              ErrorPtr error (failure);
              return_error (invocation, error.get ());
              return;
            }
        }
      g_dbus_method_invocation_return_value (invocation, g_variant_new ("(u)", events));
    }
  else if (g_str_equal (method, "SetMedium"))
    {
      if (!read_id (invocation, args, 0, &id))
        return;
      const gchar *medium = nullptr;
      g_variant_get_child (args, 1, "&s", &medium);
      if (!g_str_equal (medium, "fixed") && !g_str_equal (medium, "removable"))
        {
          invalid (invocation, "No medium \"%s\": either fixed or removable", medium);
          return;
        }
      GError *failure = nullptr;
      if (change_storage (id.c_str (), nullptr, g_str_equal (medium, "fixed"), false, nullptr,
                          &failure))
        g_dbus_method_invocation_return_value (invocation, nullptr);
      else
        {
          ErrorPtr error (failure);
          return_error (invocation, error.get ());
        }
    }
  else if (g_str_equal (method, "Fail"))
    {
      const gchar *name = nullptr;
      guint32 count = 0;
      const gchar *message = nullptr;
      g_variant_get (args, "(&su&s)", &name, &count, &message);
      bool setup = g_str_equal (name, "setup-completion");
      if (setup || g_str_equal (name, "release-completion"))
        {
          ErrorPtr error (g_error_new_literal (
            ZEL_SIM_ERROR, ZEL_SIM_ERROR_INJECTED,
            *message != '\0' ? message
                             : setup ? "Injected failure of the setup completion"
                                     : "Injected failure of the release completion"));
          fail_completions (setup ? Delivery::Kind::SETUP : Delivery::Kind::RELEASE, count,
                            std::move (error));
        }
      else if (const OperationName *o = operation_named (name))
        fail_next (o->op, count, *message != '\0' ? message : nullptr);
      else
        {
          invalid (invocation,
                   "No operation \"%s\": one of init, get-all, get, subscribe, unsubscribe, "
                   "setup, release, setup-completion, release-completion",
                   name);
          return;
        }
      g_dbus_method_invocation_return_value (invocation, nullptr);
    }
  else if (g_str_equal (method, "Delay"))
    {
      const gchar *name = nullptr;
      guint32 ms = 0;
      g_variant_get (args, "(&su)", &name, &ms);
      const OperationName *o = operation_named (name);
      if (o == nullptr)
        invalid (invocation,
                 "No operation \"%s\": one of init, get-all, get, subscribe, unsubscribe, setup, "
                 "release",
                 name);
      else if (ms > kMaxDelayMs)
        invalid (invocation, "A delay of at most 600000 ms, not %s", std::to_string (ms));
      else
        {
          delays[o->op] = ms;
          g_dbus_method_invocation_return_value (invocation, nullptr);
        }
    }
  else
    g_dbus_method_invocation_return_error (invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                           "No method %s", method);
}

}  // namespace service
}  // namespace zel_sim

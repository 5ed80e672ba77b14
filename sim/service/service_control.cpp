// The control interface of the service: what zel-storage-sim drives.
#include "service_control.h"

#include "service.h"
#include "service_call.h"
#include "sim_names.h"
#include "sim_storage_changes.h"

namespace zel_sim {
namespace service {

namespace {


// Pages the simulated state out to a client, changes storages, and sets up injected failures and
// latencies. control_call finds the method's name in kMethods, drops the cached listing if the
// method may change storages, and passes the invocation to the handler, which answers it once on
// whichever path it takes. A helper that returns false has already answered, so its handler must
// return at once. Storages are read through view_model () and changed through the simulator's
// functions, while subscriptions, peers and delays are the Service's own tables, which belong to
// the main thread.
void
invalid (GDBusMethodInvocation *invocation, const gchar *format, const std::string &what,
         ZelSimErrorCode code = ZEL_SIM_ERROR_INVALID_ARGUMENT)
{
  zel::GCharPtr valid (g_utf8_make_valid (what.c_str (), -1));
  // @format must hold exactly one %s, which takes the UTF-8 form of @what.
  zel::GCharPtr message (g_strdup_printf (format, valid.get ()));
  // The simulator's own domain, as every refusal of the platform calls:
  // one domain for a program (or a Python one) to match.
  g_dbus_method_invocation_return_error_literal (invocation, ZEL_SIM_ERROR, code, message.get ());
}

void
unknown_storage (GDBusMethodInvocation *invocation, const std::string &id)
{
  // The id came in as bytes and need not be UTF-8, which a D-Bus error message has to be.
  zel::GCharPtr valid (g_utf8_make_valid (id.c_str (), -1));
  g_dbus_method_invocation_return_error (invocation, ZEL_SIM_ERROR, ZEL_SIM_ERROR_UNKNOWN_STORAGE,
                                         "No storage \"%s\"", valid.get ());
}

// The result points into @view and is good only as long as the view is; NULL if no storage has the
// id.
const SimStorage *
storage_in (const ModelView &view, const std::string &id)
{
  for (const SimStorage &storage : view.storages)
    if (storage.id == id)
      return &storage;
  return nullptr;
}

// The order here must match sim_flag_names, since set_flags uses an index found there. @i is not
// checked and must be below SIM_N_FLAGS. The result points into the caller's @flags, not into the
// local array.
guint32 *
flag_at (ZelSimFlags &flags, std::size_t i)
{
  guint32 *fields[] = { &flags.flag_a, &flags.flag_b, &flags.flag_c, &flags.flag_d, &flags.flag_e };
  return fields[i];
}

GVariant *
flags_value (ZelSimFlags flags)
{
  return tuple ({ g_variant_new_uint32 (flags.flag_a), g_variant_new_uint32 (flags.flag_b),
                  g_variant_new_uint32 (flags.flag_c), g_variant_new_uint32 (flags.flag_d),
                  g_variant_new_uint32 (flags.flag_e) });
}

ZelSimFlags
read_flags (GVariant *value)
{
  ZelSimFlags flags = {};
  for (std::size_t i = 0; i < SIM_N_FLAGS; i++)
    *flag_at (flags, i) = u32_arg (value, i);
  return flags;
}

}  // namespace

// --- Show ----------------------------------------------------------------

namespace {

// Where a page of Show begins: the section (storages, subscriptions,
// setups, clients, then the end), and in it a position: a storage's index,
// a subscription's id, a client's name and its setup's index.
enum Section : guint32 {
  // These numbers travel to the client and back inside the cursor, and their order is that of the
  // loops in show.
  section_storages,
  section_subscriptions,
  section_setups,
  section_clients,
  section_end,
};

// Storages and subscriptions use index alone, clients use peer alone, and setups need both. The
// default values are the start of the first page.
struct Cursor {
  guint32 section = section_storages;
  guint32 index = 0;
  std::string peer;
};

// A page holds records up to about a byte budget, and one at least.
class Page {
public:
  explicit Page (std::size_t budget) : budget_ (budget) {}

  bool
  room (std::size_t bytes)
  {
    // The first record is let in whatever its size, or one larger than the budget would stop the
    // paging for good. With a budget of 100, a first record of 150 is taken and a following one of
    // 10 is refused, as 160 exceeds 100.
    if (used_ > 0 && used_ + bytes > budget_)
      return false;
    used_ += bytes;
    return true;
  }

private:
  std::size_t budget_;
  std::size_t used_ = 0;
};

// What a record costs on the wire, about: its bytes and their framing.
constexpr std::size_t kRecordOverhead = 48;


// Each section's loop runs at most once: its increment moves the cursor to the start of the next
// section, while a break on a full page leaves the cursor on the first record not sent, so that
// the later loops are passed over. A section number of section_end or above sends empty arrays and
// comes back unchanged.
void
show (Service &service, GDBusMethodInvocation *invocation, GVariant *args)
{
  Cursor at;
  zel::GVariantPtr from = arg (args, 0);
  at.section = u32_arg (from.get (), 0);
  at.index = u32_arg (from.get (), 1);
  at.peer = string_arg (from.get (), 2);
  // One page is shared by the four sections, so the budget bounds their records together.
  Page page (service.limits.show_bytes);
  const auto &subscriptions = service.subscriptions;
  const auto &peers = service.peers;
  ModelView view = view_model ();

  GVariantBuilder storages;
  // The builder takes its type from the method's description, so that an array left empty still
  // has the right one. All four are set up even when their loop does not run, because the reply
  // needs them all.
  g_variant_builder_init (&storages, out_type (invocation, 1));
  for (; at.section == section_storages; at = Cursor{ section_subscriptions, 0, "" })
    {
      for (; at.index < view.storages.size (); at.index++)
        {
          const SimStorage &storage = view.storages[at.index];
          std::size_t info_bytes = storage.info_id ? storage.info_id->size () : 0;
          if (!page.room (storage.id.size () + storage.root.size () + info_bytes + kRecordOverhead))
            break;
          g_variant_builder_add_value (
            &storages, tuple ({ bus::bytes (storage.id), g_variant_new_uint32 (storage.kind),
                                flags_value (storage.flags), bus::bytes (storage.root),
                                bus::nullable_bytes (c_str (storage.info_id)) }));
        }
      // Stopping short of the end means the page is full. An index at or past the end sends
      // nothing and goes on to the subscriptions.
      if (at.index < view.storages.size ())
        break;
    }

  GVariantBuilder subs;
  g_variant_builder_init (&subs, out_type (invocation, 2));
  for (; at.section == section_subscriptions; at = Cursor{ section_setups, 0, "" })
    {
      // The subscription at the cursor may have ended since the last page; lower_bound then goes
      // on from the next id. With ids 3 and 9 left, a cursor at 7 resumes at 9.
      auto it = subscriptions.lower_bound (at.index);
      for (; it != subscriptions.end (); ++it)
        {
          const SubscriptionRecord &record = it->second;
          std::size_t id_bytes = record.storage_id ? record.storage_id->size () : 0;
          if (!page.room (record.peer.size () + id_bytes + kRecordOverhead))
            break;
          g_variant_builder_add_value (
            &subs, tuple ({ g_variant_new_uint32 (it->first),
                            g_variant_new_string (record.peer.c_str ()),
                            bus::bytes (record.storage_id.value_or ("")) }));
        }
      if (it != subscriptions.end ())
        {
          at.index = it->first;
          break;
        }
    }

  GVariantBuilder setups;
  g_variant_builder_init (&setups, out_type (invocation, 3));
  for (; at.section == section_setups; at = Cursor{ section_clients, 0, "" })
    {
      // A break would leave just the inner of the two loops, so this flag ends both and then keeps
      // the cursor from moving on.
      bool full = false;
      for (auto it = peers.lower_bound (at.peer); it != peers.end () && !full; ++it)
        {
          // The index belongs to the client the cursor names. From a cursor of "peer 2" and 3,
          // that client resumes at its setup 3 and the next one starts at 0, as it also does if
          // "peer 2" has gone.
          guint32 first = it->first == at.peer ? at.index : 0;
          const std::vector<HeldSetup> &held = it->second.setups;
          for (guint32 i = first; i < held.size () && !full; i++)
            {
              const HeldSetup &setup = held[i];
              full = !page.room (it->first.size () + setup.storage_id.value_or ("").size ()
                                 + setup.app_name.value_or ("").size () + setup.path.size ()
                                 + kRecordOverhead);
              if (full)
                at = Cursor{ section_setups, i, it->first };
              else
                g_variant_builder_add_value (
                  &setups, tuple ({ g_variant_new_string (it->first.c_str ()),
                                    bus::bytes (setup.storage_id.value_or ("")),
                                    bus::bytes (setup.app_name.value_or ("")),
                                    bus::bytes (setup.path) }));
            }
        }
      if (full)
        break;
    }

  GVariantBuilder clients;
  g_variant_builder_init (&clients, out_type (invocation, 4));
  for (; at.section == section_clients; at = Cursor{ section_end, 0, "" })
    {
      // Clients come in the order of their names, so one that has left since the last page does
      // not upset the place to resume.
      auto it = peers.lower_bound (at.peer);
      for (; it != peers.end (); ++it)
        {
          if (!page.room (it->first.size () + it->second.command.size () + kRecordOverhead))
            break;
          g_variant_builder_add_value (
            &clients, tuple ({ g_variant_new_string (it->first.c_str ()),
                               g_variant_new_uint32 (it->second.pid),
                               g_variant_new_string (it->second.command.c_str ()) }));
        }
      if (it != peers.end ())
        {
          at.peer = it->first;
          break;
        }
    }

  // The last tuple is where the next page begins, for the client to pass back as its argument;
  // section_end there says that nothing is left.
  reply (invocation, { bus::bytes (view.root), g_variant_builder_end (&storages),
                       g_variant_builder_end (&subs), g_variant_builder_end (&setups),
                       g_variant_builder_end (&clients),
                       tuple ({ g_variant_new_uint32 (at.section), g_variant_new_uint32 (at.index),
                                g_variant_new_string (at.peer.c_str ()) }) });
}

// --- The control calls ---------------------------------------------------


void
add_storage (Service &, GDBusMethodInvocation *invocation, GVariant *args)
{
  // The reads are joined by || so that a malformed id, already answered with an error, stops the
  // root from being read and answered too.
  std::string id;
  std::string root;
  if (!read_name (invocation, args, 0, &id, "storage id")
      || !read_name (invocation, args, 3, &root, "root"))
    return;
  // An empty problem means the id is acceptable. Otherwise the text goes through "%s", so that a
  // percent sign in it is not taken for a conversion.
  std::string problem = storage_id_problem (id);
  if (!problem.empty ())
    invalid (invocation, "%s", problem, ZEL_SIM_ERROR_BAD_NAME);
  else if (!root.empty () && !g_path_is_absolute (root.c_str ()))
    invalid (invocation, "The root \"%s\" is not an absolute path", root);
  else
    {
      SimStorage storage;
      storage.id = id;
      storage.kind = u32_arg (args, 1);
      storage.flags = read_flags (arg (args, 2).get ());
      storage.root = root;
      // A false result has two meanings: with no error set the id is taken, and with one set that
      // error goes to the client and is freed here.
      GError *failure = nullptr;
      if (zel_sim::add_storage (std::move (storage), &failure))
        reply (invocation, {});
      else if (failure == nullptr)
        invalid (invocation, "A storage \"%s\" exists already", id);
      else
        {
          zel::GErrorPtr error (failure);
          return_error (invocation, error.get ());
        }
    }
}

void
remove_storage (Service &, GDBusMethodInvocation *invocation, GVariant *args)
{
  std::string id;
  if (!read_name (invocation, args, 0, &id, "storage id"))
    return;
  if (!zel_sim_remove_storage (id.c_str ()))
    unknown_storage (invocation, id);
  else
    reply (invocation, {});
}

// The storage of the id at the start of @args, as it is now; NULL after
// returning the error.
bool
read_known_id (GDBusMethodInvocation *invocation, GVariant *args, const ModelView &view,
               std::string *id, const SimStorage **storage)
{
  if (!read_name (invocation, args, 0, id, "storage id"))
    return false;
  *storage = storage_in (view, *id);
  if (*storage == nullptr)
    {
      unknown_storage (invocation, *id);
      return false;
    }
  return true;
}

void
set_flags (Service &, GDBusMethodInvocation *invocation, GVariant *args)
{
  std::string id;
  const SimStorage *storage = nullptr;
  // The view must stay in scope while storage is used, because storage points into it.
  ModelView view = view_model ();
  if (!read_known_id (invocation, args, view, &id, &storage))
    return;
  // Changes are made to a copy of the present flags, so a flag not named keeps its value, and an
  // unknown name returns before anything has changed. If a name comes twice the later value wins.
  ZelSimFlags flags = storage->flags;
  zel::GVariantPtr changes = arg (args, 1);
  for (gsize c = 0; c < g_variant_n_children (changes.get ()); c++)
    {
      zel::GVariantPtr change = arg (changes.get (), c);
      const gchar *name = string_arg (change.get (), 0);
      std::size_t i = 0;
      // i ends as the flag's position, which flag_at takes, or as SIM_N_FLAGS if no name matched.
      while (i < SIM_N_FLAGS && !g_str_equal (sim_flag_names[i], name))
        i++;
      if (i == SIM_N_FLAGS)
        {
          invalid (invocation,
                   "No flag \"%s\": the flags are flag_a, flag_b, flag_c, flag_d, flag_e", name);
          return;
        }
      *flag_at (flags, i) = u32_arg (change.get (), 1);
    }
  guint events = 0;
  GError *failure = nullptr;
  if (!change_storage (id.c_str (), &flags, std::nullopt, true, &events, &failure))
    {
      zel::GErrorPtr error (failure);
      return_error (invocation, error.get ());
      return;
    }
  reply (invocation, { g_variant_new_uint32 (events) });
}

void
emit (Service &, GDBusMethodInvocation *invocation, GVariant *args)
{
  std::string id;
  const SimStorage *storage = nullptr;
  ModelView view = view_model ();
  // The lookup is there to refuse an unknown id; the storage it finds is not used further.
  if (!read_known_id (invocation, args, view, &id, &storage))
    return;
  reply (invocation, { g_variant_new_uint32 (zel_sim_emit (id.c_str ())) });
}

void
set_medium (Service &, GDBusMethodInvocation *invocation, GVariant *args)
{
  std::string id;
  if (!read_name (invocation, args, 0, &id, "storage id"))
    return;
  const gchar *medium = string_arg (args, 1);
  // With other words refused here, the single comparison with "fixed" below is enough to tell the
  // two media apart.
  if (!g_str_equal (medium, "fixed") && !g_str_equal (medium, "removable"))
    {
      invalid (invocation, "No medium \"%s\": either fixed or removable", medium);
      return;
    }
  GError *failure = nullptr;
  if (change_storage (id.c_str (), nullptr, g_str_equal (medium, "fixed"), false, nullptr,
                      &failure))
    reply (invocation, {});
  else
    {
      zel::GErrorPtr error (failure);
      return_error (invocation, error.get ());
    }
}

void
fail (Service &, GDBusMethodInvocation *invocation, GVariant *args)
{
  const gchar *name = string_arg (args, 0);
  guint32 count = u32_arg (args, 1);
  const gchar *message = string_arg (args, 2);
  ZelSimOp op = ZEL_SIM_N_OPS;
  // Completion names are tried before call names, and a match also sets op. The two completions
  // are those of setup and release, so an op other than setup means release.
  if (sim_operation_completion (name, &op))
    {
      bool setup = op == ZEL_SIM_OP_SETUP;
      // The error is made here because it is handed over whole to fail_completions; an empty
      // message selects the default text for the operation.
      zel::GErrorPtr error (g_error_new_literal (
        ZEL_SIM_ERROR, ZEL_SIM_ERROR_INJECTED,
        *message != '\0' ? message
                         : setup ? "Injected failure of the setup completion"
                                 : "Injected failure of the release completion"));
      fail_completions (setup ? PendingDelivery::Kind::setup : PendingDelivery::Kind::release, count,
                        std::move (error));
    }
  else if (sim_operation_call (name, &op))
    fail_next (op, count, *message != '\0' ? message : nullptr);
  else
    {
      invalid (invocation,
               "No operation \"%s\": one of init, get-all, get, subscribe, unsubscribe, "
               "setup, release, setup-completion, release-completion",
               name);
      return;
    }
  reply (invocation, {});
}

void
delay (Service &service, GDBusMethodInvocation *invocation, GVariant *args)
{
  const gchar *name = string_arg (args, 0);
  guint32 ms = u32_arg (args, 1);
  // ZEL_SIM_N_OPS is one past the last index of delays. The table is written only in the branch
  // where the name was found and op replaced.
  ZelSimOp op = ZEL_SIM_N_OPS;
  if (!sim_operation_call (name, &op))
    invalid (invocation,
             "No operation \"%s\": one of init, get-all, get, subscribe, unsubscribe, setup, "
             "release",
             name);
  else if (ms > kMaxDelayMs)
    invalid (invocation, "A delay of at most 600000 ms, not %s", std::to_string (ms));
  else
    {
      service.delays[op] = ms;
      // Reached with 0 to 600000 ms, both included; 0 is the value each operation starts with.
      reply (invocation, {});
    }
}

struct Method {
  const char *name;
  // Whether it may change the storages, and with them the listing.
  bool changes;
  void (*serve) (Service &, GDBusMethodInvocation *, GVariant *);
};

// A handler that comes to alter storages must be marked true here, or GetAll could go on answering
// from the old listing.
constexpr Method kMethods[] = {
  { "Show", false, show },
  { "AddStorage", true, add_storage },
  { "RemoveStorage", true, remove_storage },
  { "SetFlags", true, set_flags },
  { "SetMedium", true, set_medium },
  { "Emit", false, emit },
  { "Fail", false, fail },
  { "Delay", false, delay },
};

}  // namespace

void
control_call (Service &service, GDBusMethodInvocation *invocation)
{
  const gchar *name = g_dbus_method_invocation_get_method_name (invocation);
  for (const Method &method : kMethods)
    if (g_str_equal (method.name, name))
      {
        // The listing is dropped before the handler runs and whether or not it succeeds; a refused
        // call costs no more than building it again.
        if (method.changes)
          service.listing.reset ();
        // The parameters belong to the invocation, which the answer uses up, so a handler must not
        // touch strings borrowed from them after replying.
        method.serve (service, invocation, g_dbus_method_invocation_get_parameters (invocation));
        return;
      }
  service.listing.reset ();
  g_dbus_method_invocation_return_error (invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                         "No method %s", name);
}

}  // namespace service
}  // namespace zel_sim

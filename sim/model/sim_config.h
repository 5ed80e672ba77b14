// The simulator's configuration, as its model is given it: the in-process
// platform reads it from its process's environment, the service from its
// options.  The model itself reads no environment.
#ifndef ZEL_SIM_CONFIG_H
#define ZEL_SIM_CONFIG_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "sim_interface.h"
#include "sim_storage_table.h"

namespace zel_sim {

// The delivery settings a fresh model starts from; each that is not given
// leaves the model's default.
struct DeliveryConfig {
  std::optional<ZelSimDelivery> mode;
  guint dispatch_interval_ms = 0;  // queued mode: 0, or delivered by a timer
  // Queued delivery with nothing to dispatch it: no initialisation
  // succeeds until the program's own control call (a delivery mode) takes
  // its place.
  bool queue_undispatched = false;
  std::optional<bool> event_on_subscribe;
  std::optional<bool> late_delivery;
  // Every completion twice.
  std::optional<bool> duplicate_all;
};

// The key file of the storages.
struct KeyFile {
  // Empty: the two built-in storages.
  std::string path;
  // What follows from a key file that cannot be used, said after the
  // mistake; a literal, kept.
  const char *consequence
    = "the storage manager will not initialise until it is given a valid key file";
};

// What a fresh model is built from.
struct ModelConfig {
  KeyFile key_file;
  // The directory under which storages without a root of their own live;
  // empty: default_root_dir().  Nothing: the root given was refused (its
  // source said why), and no initialisation succeeds until a control call
  // gives one.
  std::optional<std::string> root = std::string ();
  DeliveryConfig delivery;
};

// Where the model takes its configuration from, at first and at every
// reset, one part after another (a source that reports a setting it cannot
// use reports them in this order); the root also when the control
// interface restores the default one.  Called without the mutex; a part
// that is not given keeps ModelConfig's default.
struct ConfigSource {
  std::function<KeyFile ()> key_file;
  std::function<std::optional<std::string> ()> root;
  std::function<DeliveryConfig ()> delivery;
};

// A source that always gives @config.
ConfigSource fixed_config (ModelConfig config);

// "<tmp>/zel-storage-sim-<uid>": the root when none is given.
std::string default_root_dir ();
// @root with an empty one made default_root_dir().
std::optional<std::string> resolve_root (std::optional<std::string> root);

// The storages of @key_file, else the built-in ones; nothing when that
// file cannot be read or holds an error, which is then reported on
// stderr.
std::optional<std::vector<SimStorage>> load_storages (const KeyFile &key_file);

}  // namespace zel_sim

#endif  // ZEL_SIM_CONFIG_H

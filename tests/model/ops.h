// The operations of a model-checked run: calls of the library's interface
// and switches of the simulator, each four bytes long, so that a seeded
// generator and a fuzzer's byte stream drive the same runs.
//
// An operation names its targets by small numbers that are resolved when it
// runs (the n-th live subscription, the n-th storage handle, ...), so that a
// run stays meaningful when operations are removed from it, which the
// shrinking of a failing run relies on.
#ifndef ZEL_MODEL_OPS_H
#define ZEL_MODEL_OPS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel_model {

enum class OpType : std::uint8_t {
  // The library's interface.
  list,
  subscribe,
  unsubscribe,
  get_status,
  setup,
  release,
  accessor,  // get_path, get_storage_id or get_type on a handle
  // The simulated storage manager.
  emit,
  change_flags,  // new flags and an event
  set_flags,     // new flags, no event
  dispatch_one,
  dispatch_all,
  fail_call,  // the k-th platform call from now fails
  fail_next,  // the next call of one operation fails
  fail_setup_completion,
  fail_release_completion,
  set_info_id,
  duplicate_next,
  set_delivery,  // queued or synchronous
  event_on_subscribe,
  set_package,  // which package.conf the next listing reads
  set_true_value,
  arm_callback,  // the next callback of a kind calls the library itself
  clear_faults,
  n_types
};

struct Op {
  OpType type;
  std::uint8_t a = 0, b = 0, c = 0;
};

constexpr std::size_t kOpBytes = 4;

// Decodes one operation from @bytes (kOpBytes of them).  Every byte
// pattern is a valid operation; the first byte picks the type with weights
// that favour the requests and the deliveries.
Op decode_op (const std::uint8_t *bytes);
// The bytes decode_op() turns into @op.
void encode_op (const Op &op, std::uint8_t *bytes);

std::vector<Op> decode_ops (const std::uint8_t *data, std::size_t size);
std::vector<std::uint8_t> encode_ops (const std::vector<Op> &ops);

const char *op_name (OpType type);
std::string describe (const Op &op);

}  // namespace zel_model

#endif

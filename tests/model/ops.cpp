/*
 * Translates between raw bytes and the operations of a test run, and gives operations a printable
 * form. The first byte of an operation selects its type through a 256-entry table built once from
 * kWeights, and the next three become its arguments unchanged. Since the table has no invalid
 * entries, whatever bytes come in decode to some operation. Encoding looks the type up in the same
 * table, so changing a weight or the order of the rows changes what stored bytes mean.
 */
#include "ops.h"

#include <array>
#include <cstdio>

namespace zel_model {

namespace {

struct Weight {
  OpType type;
  int weight;
};

// Requests and deliveries dominate; the switches come often enough that
// most runs meet each of them a few times.
constexpr Weight kWeights[] = {
  { OpType::list, 3 },
  { OpType::subscribe, 14 },
  { OpType::unsubscribe, 6 },
  { OpType::get_status, 6 },
  { OpType::setup, 16 },
  { OpType::release, 16 },
  { OpType::accessor, 5 },
  { OpType::emit, 10 },
  { OpType::change_flags, 7 },
  { OpType::set_flags, 2 },
  { OpType::dispatch_one, 26 },
  { OpType::dispatch_all, 6 },
  { OpType::fail_call, 4 },
  { OpType::fail_next, 5 },
  { OpType::fail_setup_completion, 3 },
  { OpType::fail_release_completion, 3 },
  { OpType::set_info_id, 5 },
  { OpType::duplicate_next, 3 },
  { OpType::set_delivery, 4 },
  { OpType::event_on_subscribe, 3 },
  { OpType::set_package, 3 },
  { OpType::set_true_value, 2 },
  { OpType::arm_callback, 12 },
  { OpType::clear_faults, 3 },
};

constexpr int
total_weight ()
{
  int sum = 0;
  for (const Weight &w : kWeights)
    sum += w.weight;
  return sum;
}

// With a total of at most 256, a weight of 1 still gets 1 * 256 / total, at least one slot, so no
// listed type becomes unreachable.
static_assert (total_weight () <= 256, "the type is picked by one byte");
// Compares only the number of rows with the number of types, so a new OpType needs a row of its
// own here.
static_assert (sizeof (kWeights) / sizeof (kWeights[0]) == static_cast<std::size_t> (OpType::n_types),
               "every operation has a weight");

// Byte value -> type, spreading the weights over all 256 values.
const std::array<OpType, 256> &
type_table ()
{
  static const std::array<OpType, 256> table = [] {
    std::array<OpType, 256> t{};
    int slot = 0;
    for (const Weight &w : kWeights)
      {
        // Rounded down, so every type keeps at least one slot (the weights
        // sum to less than 256); the rest goes to dispatch_one.
        int end = slot + w.weight * 256 / total_weight ();
        for (; slot < end && slot < 256; slot++)
          t[slot] = w.type;
      }
    // With the present weights rounding leaves bytes 245 to 255 over, so dispatch_one has 39 + 11
    // = 50 slots.
    for (; slot < 256; slot++)
      t[slot] = OpType::dispatch_one;
    return t;
  }();
  return table;
}

}  // namespace

Op
decode_op (const std::uint8_t *bytes)
{
  Op op;
  op.type = type_table ()[bytes[0]];
  op.a = bytes[1];
  op.b = bytes[2];
  op.c = bytes[3];
  return op;
}

void
encode_op (const Op &op, std::uint8_t *bytes)
{
  const auto &table = type_table ();
  // Of the several bytes that mean a type, the lowest is written. Decoding gives the same
  // operation back, but decoding and re-encoding may change the byte: 20 decodes to subscribe,
  // which is written as 4. A type absent from the table keeps 0, which reads as list.
  bytes[0] = 0;
  for (int i = 0; i < 256; i++)
    if (table[i] == op.type)
      {
        bytes[0] = static_cast<std::uint8_t> (i);
        break;
      }
  bytes[1] = op.a;
  bytes[2] = op.b;
  bytes[3] = op.c;
}

std::vector<Op>
decode_ops (const std::uint8_t *data, std::size_t size)
{
  std::vector<Op> ops;
  ops.reserve (size / kOpBytes);
  // Only whole operations are read; leftover bytes at the end are ignored, and input shorter than
  // one operation gives an empty vector.
  for (std::size_t i = 0; i + kOpBytes <= size; i += kOpBytes)
    ops.push_back (decode_op (data + i));
  return ops;
}

std::vector<std::uint8_t>
encode_ops (const std::vector<Op> &ops)
{
  std::vector<std::uint8_t> bytes (ops.size () * kOpBytes);
  for (std::size_t i = 0; i < ops.size (); i++)
    encode_op (ops[i], bytes.data () + i * kOpBytes);
  return bytes;
}

const char *
op_name (OpType type)
{
  switch (type)
    {
    case OpType::list: return "list";
    case OpType::subscribe: return "subscribe";
    case OpType::unsubscribe: return "unsubscribe";
    case OpType::get_status: return "get_status";
    case OpType::setup: return "setup";
    case OpType::release: return "release";
    case OpType::accessor: return "accessor";
    case OpType::emit: return "emit";
    case OpType::change_flags: return "change_flags";
    case OpType::set_flags: return "set_flags";
    case OpType::dispatch_one: return "dispatch_one";
    case OpType::dispatch_all: return "dispatch_all";
    case OpType::fail_call: return "fail_call";
    case OpType::fail_next: return "fail_next";
    case OpType::fail_setup_completion: return "fail_setup_completion";
    case OpType::fail_release_completion: return "fail_release_completion";
    case OpType::set_info_id: return "set_info_id";
    case OpType::duplicate_next: return "duplicate_next";
    case OpType::set_delivery: return "set_delivery";
    case OpType::event_on_subscribe: return "event_on_subscribe";
    case OpType::set_package: return "set_package";
    case OpType::set_true_value: return "set_true_value";
    case OpType::arm_callback: return "arm_callback";
    case OpType::clear_faults: return "clear_faults";
    // Listed without a default label, so a compiler that warns about unhandled enumerators can
    // point out a new type with no name.
    case OpType::n_types: break;
    }
  return "?";
}

std::string
describe (const Op &op)
{
  // The longest name has 23 characters and three arguments of 255 add 13, so 64 bytes leave room;
  // snprintf would cut a longer text short.
  char buf[64];
  std::snprintf (buf, sizeof buf, "%s(%u,%u,%u)", op_name (op.type), op.a, op.b, op.c);
  return buf;
}

}  // namespace zel_model

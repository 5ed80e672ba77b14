// Storage ids as the library keeps and compares them (src/storage_id.h):
// the two forms of a kept id (in place up to kInPlace bytes, a copy
// beyond), their copies and moves, and the comparison with a caller's key,
// which reads words at once and must still see every byte.  Texts are
// allocated at their exact length, so that a read past an id's end shows
// under AddressSanitizer.
#include "storage_id.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zel_test {
namespace {

using zel::IdKey;
using zel::StorageId;

// A NUL-terminated copy of @text in a block of exactly its size.
struct ExactText {
  explicit ExactText (const std::string &text) : bytes (new gchar[text.size () + 1])
  {
    text.copy (bytes.get (), text.size ());
    bytes[text.size ()] = '\0';
  }
  std::unique_ptr<gchar[]> bytes;
};

// A key for @text with @hash forced on it.
IdKey
key_with_hash (const gchar *text, guint64 hash)
{
  IdKey key (text);
  key.hash = hash;
  return key;
}

// Lengths around every width the comparison and the hash read at once,
// and on both sides of the in-place limit.
const std::size_t kLengths[] = { 0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 21, 22, 23, 24, 25, 31, 32, 33, 40, 100 };

std::string
text_of_length (std::size_t length)
{
  std::string text;
  for (std::size_t i = 0; i < length; i++)
    text.push_back (static_cast<char> ('a' + i % 26));
  return text;
}

void
expect_holds (const StorageId &id, const std::string &text, guint64 hash)
{
  ASSERT_FALSE (id.is_null ());
  EXPECT_EQ (id.get (), text);
  EXPECT_EQ (id.length (), text.size ());
  EXPECT_EQ (id.hash (), hash);
  const IdKey key = id.key ();
  EXPECT_EQ (std::string (key.text, key.length), text);
  EXPECT_EQ (key.hash, hash);
  ExactText caller (text);
  EXPECT_TRUE (id.equals (key_with_hash (caller.bytes.get (), hash)));
}

TEST (StorageIdTest, KeepsItsTextAndHashThroughCopiesAndMoves)
{
  for (const std::size_t length : kLengths)
    {
      SCOPED_TRACE (::testing::Message () << "length " << length);
      const std::string text = text_of_length (length);
      ExactText caller (text);
      const IdKey key (caller.bytes.get ());
      ASSERT_EQ (key.length, length);
      ASSERT_EQ (key.hash, zel::hash_storage_id (text.c_str (), length));

      StorageId id (key);
      ASSERT_NO_FATAL_FAILURE (expect_holds (id, text, key.hash));
      // The id is its own: the caller's text may go.
      caller.bytes.reset ();
      ASSERT_NO_FATAL_FAILURE (expect_holds (id, text, key.hash));

      StorageId copy (id);
      ASSERT_NO_FATAL_FAILURE (expect_holds (copy, text, key.hash));
      StorageId moved (std::move (copy));
      ASSERT_NO_FATAL_FAILURE (expect_holds (moved, text, key.hash));
      EXPECT_TRUE (copy.is_null ()) << "a moved-from id is NULL";
      EXPECT_EQ (copy.get (), nullptr);

      // Assignments over an id of the other form, and over itself.
      const std::string other_text = text_of_length (length <= StorageId::kInPlace ? 60 : 3);
      StorageId other (IdKey (other_text.c_str ()));
      other = id;
      ASSERT_NO_FATAL_FAILURE (expect_holds (other, text, key.hash));
      StorageId &same = other;
      other = same;
      ASSERT_NO_FATAL_FAILURE (expect_holds (other, text, key.hash));
      StorageId target (IdKey (other_text.c_str ()));
      target = std::move (other);
      ASSERT_NO_FATAL_FAILURE (expect_holds (target, text, key.hash));
      EXPECT_TRUE (other.is_null ());
      target = StorageId ();
      EXPECT_TRUE (target.is_null ());
      EXPECT_TRUE (target == nullptr);
    }
}

TEST (StorageIdTest, NullIdHasNoTextAndNoHash)
{
  const IdKey key (nullptr);
  EXPECT_EQ (key.text, nullptr);
  EXPECT_EQ (key.length, 0u);
  EXPECT_EQ (key.hash, 0u);
  const StorageId id (key);
  EXPECT_TRUE (id.is_null ());
  EXPECT_EQ (id.get (), nullptr);
  EXPECT_EQ (id.length (), 0u);
  const StorageId copy (id);
  EXPECT_TRUE (copy == nullptr);
}

// Two ids under one forced hash are still told apart by every byte: each
// length of kLengths against the same text with one byte changed, at each
// position, and against its own prefixes and extensions.
TEST (StorageIdTest, EqualsSeesEveryByteUnderOneHash)
{
  constexpr guint64 kHash = 0x0123456789abcdef;
  for (const std::size_t length : kLengths)
    {
      SCOPED_TRACE (::testing::Message () << "length " << length);
      const std::string text = text_of_length (length);
      const StorageId id (key_with_hash (ExactText (text).bytes.get (), kHash));
      for (std::size_t i = 0; i < length; i++)
        {
          std::string changed = text;
          changed[i] = static_cast<char> (changed[i] ^ 0x20);
          ExactText caller (changed);
          EXPECT_FALSE (id.equals (key_with_hash (caller.bytes.get (), kHash))) << "byte " << i << " is not compared";
        }
      for (const std::size_t other : kLengths)
        if (other != length)
          {
            // One text a prefix of the other.
            ExactText caller (text_of_length (other));
            EXPECT_FALSE (id.equals (key_with_hash (caller.bytes.get (), kHash))) << "against length " << other;
          }
      ExactText caller (text);
      EXPECT_FALSE (id.equals (key_with_hash (caller.bytes.get (), kHash ^ 1))) << "the hash is not compared";
    }
}

// Every byte of an id reaches its hash, at every length, and ids that are
// prefixes of each other hash apart: a byte left out would file every id
// that differs only there under one hash, and the index would walk them
// one by one.
TEST (StorageIdTest, HashSeesEveryByteAndTheLength)
{
  std::set<guint64> prefixes;
  for (std::size_t length = 0; length <= 100; length++)
    {
      const std::string text = text_of_length (length);
      const guint64 hash = zel::hash_storage_id (ExactText (text).bytes.get (), length);
      EXPECT_TRUE (prefixes.insert (hash).second) << "length " << length << " hashes as a shorter one";
      for (std::size_t i = 0; i < length; i++)
        {
          std::string changed = text;
          changed[i] = static_cast<char> (changed[i] ^ 0x01);
          EXPECT_NE (zel::hash_storage_id (ExactText (changed).bytes.get (), length), hash)
            << "length " << length << ": byte " << i << " does not reach the hash";
        }
    }
}

}  // namespace
}  // namespace zel_test

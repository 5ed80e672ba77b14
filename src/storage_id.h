// Storage ids as the library keys its lookups by them.
//
// IdKey is a caller's id seen for one lookup: its text, length and hash,
// computed before storage_lock is taken so that the hold is no longer than
// the lookup itself.  StorageId is an id the library keeps (in a record, an
// index slot, the data of a request): 32 bytes that hold the hash and, up
// to kInPlace bytes, the text itself, so that comparing a kept id with a
// key reads no memory beside the id's own.
#ifndef ZEL_STORAGE_STORAGE_ID_H
#define ZEL_STORAGE_STORAGE_ID_H

#include <glib.h>

#include <cstddef>
#include <cstring>

namespace zel {

namespace id_bytes {

inline guint64
load64 (const gchar *p) noexcept
{
  guint64 v;
  std::memcpy (&v, p, sizeof v);
  return v;
}

inline guint32
load32 (const gchar *p) noexcept
{
  guint32 v;
  std::memcpy (&v, p, sizeof v);
  return v;
}

// The last 1 to 8 bytes of @text (of @length >= 1), in one word, read with
// loads of fixed size only: an id is short, and a loop or a call for its
// tail would cost more than the rest of a lookup.  Bytes may be read twice.
inline guint64
tail (const gchar *text, std::size_t length) noexcept
{
  if (length >= 8)
    return load64 (text + length - 8);
  if (length >= 4)
    return load32 (text) | (guint64 (load32 (text + length - 4)) << 32);
  return guint64 (guint8 (text[0])) | (guint64 (guint8 (text[length / 2])) << 8)
         | (guint64 (guint8 (text[length - 1])) << 16);
}

// Whether the @length bytes at @a and @b are the same, read the same way.
inline bool
same (const gchar *a, const gchar *b, std::size_t length) noexcept
{
  if (length == 0)
    return true;
  std::size_t i = 0;
  for (; i + 8 < length; i += 8)
    if (load64 (a + i) != load64 (b + i))
      return false;
  return tail (a + i, length - i) == tail (b + i, length - i);
}

}  // namespace id_bytes

// 64 x 64 bits multiplied to 128 and folded back: every bit of either
// factor reaches every bit of the result, in one multiplication.
inline guint64
fold_multiply (guint64 a, guint64 b) noexcept
{
  __extension__ typedef unsigned __int128 Wide;
  const Wide product = static_cast<Wide> (a) * b;
  return static_cast<guint64> (product) ^ static_cast<guint64> (product >> 64);
}

// The hash under which the registry files an id.  An id of up to 16 bytes
// (the usual kind) is read as two words, overlapping if shorter, and mixed
// with one multiplication; a longer one folds eight bytes at a time in
// first.
inline guint64
hash_storage_id (const gchar *text, std::size_t length) noexcept
{
  constexpr guint64 k0 = G_GUINT64_CONSTANT (0x243f6a8885a308d3);
  constexpr guint64 k1 = G_GUINT64_CONSTANT (0x9e3779b97f4a7c15);
  constexpr guint64 k2 = G_GUINT64_CONSTANT (0xbf58476d1ce4e5b9);
  if (length == 0)
    return fold_multiply (k0, k2);
  if (length <= 8)
    return fold_multiply (id_bytes::tail (text, length) ^ k0, length ^ k2);
  guint64 h = k0 ^ length;
  std::size_t i = 0;
  for (; i + 16 < length; i += 8)
    h = fold_multiply (h ^ id_bytes::load64 (text + i), k1);
  return fold_multiply (h ^ id_bytes::load64 (text + i), id_bytes::tail (text + i + 8, length - i - 8) ^ k2);
}

// A caller's id for a lookup; it does not copy the text, which must outlive
// it.  A NULL id has no text and no hash.
struct IdKey {
  const gchar *text = nullptr;
  std::size_t length = 0;
  guint64 hash = 0;

  IdKey () noexcept = default;
  explicit IdKey (const gchar *id) noexcept : text (id)
  {
    if (id == nullptr)
      return;
    length = std::strlen (id);
    hash = hash_storage_id (id, length);
  }
};

class StorageId {
 public:
  // Longer ids are kept in a GLib copy that the StorageId owns.
  static constexpr std::size_t kInPlace = 22;

  StorageId () noexcept { set_form (kNull); }
  explicit StorageId (const IdKey &key) noexcept : StorageId () { assign (key.text, key.length, key.hash); }
  StorageId (const StorageId &other) noexcept : StorageId () { assign (other.get (), other.length (), other.hash_); }
  StorageId &
  operator= (const StorageId &other) noexcept
  {
    if (this != &other)
      {
        clear ();
        assign (other.get (), other.length (), other.hash_);
      }
    return *this;
  }
  // A moved-from id is NULL again.
  StorageId (StorageId &&other) noexcept : StorageId () { take (other); }
  StorageId &
  operator= (StorageId &&other) noexcept
  {
    if (this != &other)
      {
        clear ();
        take (other);
      }
    return *this;
  }
  ~StorageId () { clear (); }

  const gchar *
  get () const noexcept
  {
    return form () == kNull ? nullptr : form () == kCopy ? copy () : bytes_;
  }
  bool is_null () const noexcept { return form () == kNull; }
  friend bool operator== (const StorageId &id, std::nullptr_t) noexcept { return id.is_null (); }
  friend bool operator!= (const StorageId &id, std::nullptr_t) noexcept { return !id.is_null (); }
  // Meaningless for NULL.
  guint64 hash () const noexcept { return hash_; }
  std::size_t
  length () const noexcept
  {
    return form () == kNull ? 0 : form () == kCopy ? std::strlen (copy ()) : form ();
  }
  // The key this id is looked up by; valid while the id is.
  IdKey
  key () const noexcept
  {
    IdKey k;
    k.text = get ();
    k.length = length ();
    k.hash = hash_;
    return k;
  }

  // Whether this (non-NULL) id is @key (non-NULL).  The hash is compared
  // first, and an id kept in place is compared without reading elsewhere.
  bool
  equals (const IdKey &key) const noexcept
  {
    if (hash_ != key.hash)
      return false;
    if (form () == kCopy)
      return key.length > kInPlace && std::strcmp (copy (), key.text) == 0;
    return form () == key.length && id_bytes::same (bytes_, key.text, key.length);
  }

 private:
  static constexpr guint8 kCopy = 0xfe;
  static constexpr guint8 kNull = 0xff;

  void
  assign (const gchar *text, std::size_t length, guint64 hash) noexcept
  {
    if (text == nullptr)
      return;
    hash_ = hash;
    if (length <= kInPlace)
      {
        std::memcpy (bytes_, text, length);
        bytes_[length] = '\0';
        set_form (static_cast<guint8> (length));
      }
    else
      {
        gchar *copy = static_cast<gchar *> (g_memdup2 (text, length + 1));
        std::memcpy (bytes_, &copy, sizeof copy);
        set_form (kCopy);
      }
  }
  void
  take (StorageId &other) noexcept
  {
    std::memcpy (static_cast<void *> (this), &other, sizeof *this);
    other.set_form (kNull);
    other.hash_ = 0;
  }
  void
  clear () noexcept
  {
    if (form () == kCopy)
      g_free (copy ());
    set_form (kNull);
    hash_ = 0;
  }

  // The last byte says what the others hold: the length of an id kept in
  // place (its text and NUL come first), kCopy (a pointer to the copy comes
  // first) or kNull.
  guint8 form () const noexcept { return static_cast<guint8> (bytes_[kInPlace + 1]); }
  void set_form (guint8 form) noexcept { bytes_[kInPlace + 1] = static_cast<gchar> (form); }
  gchar *
  copy () const noexcept
  {
    gchar *copy;
    std::memcpy (&copy, bytes_, sizeof copy);
    return copy;
  }

  guint64 hash_ = 0;
  gchar bytes_[kInPlace + 2];
};

static_assert (sizeof (StorageId) == 32, "a kept id is half a cache line");

}  // namespace zel

#endif

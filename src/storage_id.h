// A storage id as records and callback data keep it.  A short id is held in
// place, so that a lookup reads it from the memory that holds the rest of
// the record; a longer one is a GLib copy.  Its hash is computed once, so
// that an event looks its record up without hashing the id again.
#ifndef ZEL_STORAGE_STORAGE_ID_H
#define ZEL_STORAGE_STORAGE_ID_H

#include "glib_ptr.h"

#include <cstddef>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

namespace zel {

// The hash under which the registry files an id.
inline guint64
hash_storage_id (std::string_view id) noexcept
{
  return std::hash<std::string_view> () (id);
}

class StorageId {
 public:
  StorageId () noexcept = default;  // NULL
  explicit StorageId (const gchar *id) noexcept
  {
    if (id == nullptr)
      return;
    const std::size_t length = std::strlen (id);
    hash_ = hash_storage_id (std::string_view (id, length));
    null_ = false;
    if (length < sizeof in_place_)
      std::memcpy (in_place_, id, length + 1);
    else
      copy_ = dup_string (id);
  }
  // A moved-from id is NULL again, not an empty string.
  StorageId (StorageId &&other) noexcept { *this = std::move (other); }
  StorageId &
  operator= (StorageId &&other) noexcept
  {
    copy_ = std::move (other.copy_);
    hash_ = other.hash_;
    null_ = other.null_;
    std::memcpy (in_place_, other.in_place_, sizeof in_place_);
    other.hash_ = 0;
    other.null_ = true;
    return *this;
  }

  const gchar *
  get () const noexcept
  {
    return null_ ? nullptr : copy_ ? copy_.get () : in_place_;
  }
  // Meaningless for NULL.
  guint64 hash () const noexcept { return hash_; }

  friend bool operator== (const StorageId &id, std::nullptr_t) noexcept { return id.null_; }
  friend bool operator!= (const StorageId &id, std::nullptr_t) noexcept { return !id.null_; }

 private:
  GString_ptr copy_;  // set when the id does not fit in place
  guint64 hash_ = 0;
  bool null_ = true;
  gchar in_place_[31] = {};
};

}  // namespace zel

#endif

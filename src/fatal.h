// Fatal checks of what the storage manager hands the library.  Unlike
// g_assert() they stay in builds with G_DISABLE_ASSERT: a storage manager
// that breaks its contract must stop the process at the point it does, not
// corrupt the registry later.
#ifndef ZEL_STORAGE_FATAL_H
#define ZEL_STORAGE_FATAL_H

#include <glib.h>

// Names the source file, the function and the failed expression.
#define ZEL_FATAL_ASSERT(expr)                                                     \
  G_STMT_START {                                                                   \
    if G_LIKELY (expr)                                                             \
      ;                                                                            \
    else                                                                           \
      g_assertion_message_expr (G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, #expr); \
  } G_STMT_END

#endif

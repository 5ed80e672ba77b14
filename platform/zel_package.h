/* The platform's package-configuration library, libzelpackage.so.1, as this
 * library calls it.  Closed on a device; the simulator in sim/ stands in on
 * a host.
 */
#ifndef ZEL_PACKAGE_H
#define ZEL_PACKAGE_H

#include <glib.h>

G_BEGIN_DECLS

/* Looks @key up in the calling application's "package.conf".  On success
 * stores a newly allocated string through @value, which the caller frees
 * with g_free(), and returns nonzero.  On failure returns FALSE; what it
 * stores then is its own matter (the host stand-in stores NULL). */
gboolean zel_package_get (const gchar *key, gchar **value);

G_END_DECLS

#endif /* ZEL_PACKAGE_H */

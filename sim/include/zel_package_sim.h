/* Control interface of the host stand-in for libzelpackage.so.1.
 *
 * The stand-in reads "package.conf" from the directory named by the
 * environment variable ZEL_PACKAGE_DIR, looked up at each call, else from
 * the directory of the running executable.  The file holds lines
 * "KEY=value"; whitespace around the key and the value is ignored, as are
 * double quotes around the whole value, lines starting with '#', blank
 * lines and lines that are not of that form.  The first line with the key
 * wins; an empty value is a failure.  On failure it stores NULL.
 */
#ifndef ZEL_PACKAGE_SIM_H
#define ZEL_PACKAGE_SIM_H

#include <glib.h>

G_BEGIN_DECLS

/* Calls of zel_package_get() in this process so far, whatever their
 * result.  zel_sim_calls (ZEL_SIM_OP_PACKAGE_GET) reads it too, counting
 * from the latest zel_sim_reset(). */
__attribute__((visibility ("default")))
guint zel_package_sim_calls (void);

G_END_DECLS

#endif /* ZEL_PACKAGE_SIM_H */

/* Control interface of the host stand-in for libzelpackage.so.1.
 *
 * Which "package.conf" the stand-in reads, looked up anew at each call:
 *
 * 1. When the environment variable ZEL_PACKAGE_DIR is set (and not empty),
 *    the one in that directory, and no other.
 * 2. Otherwise the one in the directory of the running executable, where
 *    the build tree puts one beside each of its programs,
 * 3. or, when there is none there, the simulator's default package
 *    configuration, "<sysconfdir>/zel-storage-sim/package.conf"
 *    (/etc/zel-storage-sim/package.conf as packaged for Debian), which
 *    names the application "zel-app".
 *
 * Only a regular file of at most 1 MiB (1048576 bytes) is read; anything
 * else (a FIFO, a directory, a device, a larger file) is refused at once:
 * the library looks up while it holds its lock, and must never wait.
 * The file holds lines "KEY=value"; whitespace around the key and the value
 * is ignored, as are lines starting with '#', blank lines and lines that
 * are not of that form.  The value is unquoted as a shell-style file's
 * (g_shell_unquote()): APPNAME=x, APPNAME='x' and APPNAME="x" all give x;
 * within single quotes every byte stands for itself, within double quotes
 * a backslash escapes \\, \", $, ` and a newline, outside quotes it escapes
 * any character; quoted and unquoted pieces join ("my"' 'app gives
 * "my app").  Nothing is expanded.  The first line with the key wins; an
 * empty value, or one with a quote left open, is a failure.  On failure it
 * stores NULL and says on stderr why, where it looked and that
 * ZEL_PACKAGE_DIR points it elsewhere, each message once per process:
 *
 *   zel-storage-sim: package.conf: FINDING; set ZEL_PACKAGE_DIR to the
 *   directory of the application's package.conf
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

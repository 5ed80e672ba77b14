/* What the parts of the command-line library share with each other and
 * not with the programs. */
#ifndef ZEL_CLI_PRIVATE_H
#define ZEL_CLI_PRIVATE_H

#include "zel_cli.h"

G_BEGIN_DECLS

/* As zel_cli_escape(), but '%' stands as it is: for messages, which are
 * read and never typed back. */
void     zel_cli_escape_message (GString    *out,
                                 const char *s);

/* Writes @text to the results and flushes them; reports the first failure
 * on stderr.  Returns whether the results are intact. */
gboolean zel_cli_write          (ZelCli     *cli,
                                 const char *text);

G_END_DECLS

#endif /* ZEL_CLI_PRIVATE_H */

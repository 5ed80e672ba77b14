/* What record and probe share: the lines of a recording
 * (docs/recording-format.md) and the writer that takes them off the
 * storage manager's threads.  Both commands call the platform's client,
 * libstorage_manager.so, directly: they report what the storage manager
 * does, not what libzelstorage makes of it. */
#ifndef ZEL_STORAGE_RECORDING_H
#define ZEL_STORAGE_RECORDING_H

#include "zel_storage_commands.h"

#include "storage_manager.h"

G_BEGIN_DECLS

#define RECORDING_FORMAT  "zel-storage-recording"
#define RECORDING_VERSION "1.0"

/* --- Lines (zel_storage_tool_recording.c) ------------------------------- */

/* The file of --output (unset or "-": the results); NULL after reporting
 * why it cannot be opened. */
FILE    *recording_open_output  (Tool              *tool);
/* Closes what recording_open_output() opened; FALSE when that failed. */
gboolean recording_close_output (Tool              *tool,
                                 FILE              *out);
/* init_lib_storage_manager(); FALSE after reporting that it failed. */
gboolean recording_init         (Tool              *tool);

/* The header line, without its newline: @command "record" or "probe",
 * @app_name may be NULL, @options a JSON object's text, @notes a
 * NULL-terminated list of sentences.  @start_us is wall-clock time. */
gchar   *recording_header      (const char        *command,
                                const char        *app_name,
                                gint64             start_us,
                                const char        *options,
                                const char *const *notes);

/* Appends the members of @info that the library reads, as "id", "kind",
 * "flags", "status" and "storage_type" (after a ','), with "raw" when
 * @raw: the 64 bytes as they lie, no field that is not read dereferenced.
 * "id" is @id (NULL: the info's), and "info_id" the info's where it
 * differs. */
void     recording_append_info (GString           *line,
                                const char        *id,
                                const StorageInfo *info,
                                gboolean           raw);

/* ",\"t\":SECONDS" of @elapsed_us. */
void     recording_append_time (GString           *line,
                                gint64             elapsed_us);

/* --- The writer (zel_storage_tool_writer.c) ----------------------------- */

typedef struct _RecordingWriter RecordingWriter;

/* A thread that writes the lines handed to it to @out, each flushed, so
 * that the storage manager's threads never wait on slow output.  At most
 * @capacity lines wait; one more is dropped and counted. */
RecordingWriter *recording_writer_new     (FILE            *out,
                                           guint            capacity);
/* Hands @line over (transfer full; without a newline); FALSE when it was
 * dropped.  Callable on any thread. */
gboolean         recording_writer_push    (RecordingWriter *writer,
                                           gchar           *line);
/* Lines dropped so far. */
guint64          recording_writer_dropped (RecordingWriter *writer);
/* Whether a write has failed (the rest is then dropped). */
gboolean         recording_writer_failed  (RecordingWriter *writer);
/* Writes what waits, then @last_line (may be NULL), ends the thread and
 * frees the writer; returns whether every write succeeded. */
gboolean         recording_writer_finish  (RecordingWriter *writer,
                                           const char      *last_line);

/* --- The probe (zel_storage_tool_probe.c) ------------------------------- */

/* The application name the probe gives the storage manager; no package
 * has it. */
#define PROBE_APP_NAME "zel-storage-probe"

/* Whether @storage_id may be probed: listed, and neither of kind 0 nor in
 * use unless --force; FALSE after saying why.  The client is initialised. */
gboolean probe_check_storage (Tool            *tool,
                              const char      *storage_id);
/* On a terminal, unless --yes: asks whether to go on. */
gboolean probe_confirm       (Tool            *tool,
                              const char      *storage_id,
                              const char      *app_name);
/* Measures, writing the answers to @writer, and releases everything it
 * set up; *@events gets the events seen.  FALSE when interrupted or a
 * setup of its could not be released.  The client is initialised. */
gboolean probe_answers       (Tool            *tool,
                              const char      *storage_id,
                              const char      *app_name,
                              RecordingWriter *writer,
                              guint           *events);

G_END_DECLS

#endif /* ZEL_STORAGE_RECORDING_H */

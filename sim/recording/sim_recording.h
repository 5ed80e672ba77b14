/* Reading a recording of a storage manager (docs/recording-format.md) as
 * the steps a replay applies.  Shared by the in-process stepping replay
 * and by zel-storage-sim play, which is C: hence a C interface.
 *
 * The file is read a line at a time, never whole, so that a recording of
 * any size (or a FIFO, or stdin) can be played.  Every line is checked as
 * it is read; a mistake is a G_IO_ERROR_INVALID_DATA "FILE:LINE: reason"
 * (G_IO_ERROR_NOT_SUPPORTED for a newer major version of the format). */
#ifndef ZEL_SIM_RECORDING_H
#define ZEL_SIM_RECORDING_H

#include <stdio.h>

#include <glib.h>

G_BEGIN_DECLS

/* The format this reader writes and reads: a newer minor version only
 * adds what a reader may ignore; a newer major one is refused. */
#define SIM_RECORDING_FORMAT "zel-storage-recording"
#define SIM_RECORDING_MAJOR  1
#define SIM_RECORDING_MINOR  0
/* Longer lines are refused, so that a file that is not a recording (a
 * disk image, 1 GiB of zeros) is told apart at once. */
#define SIM_RECORDING_MAX_LINE 65536

typedef enum {
  SIM_STEP_STORAGE,  /* a storage of the inventory at the start */
  SIM_STEP_EVENT,    /* a status event: the storage's flags changed or were told again */
  SIM_STEP_APPEAR,   /* a storage that the listing shows from then on */
  SIM_STEP_VANISH,   /* a storage that the listing no longer shows */
  SIM_STEP_ANSWER,   /* a probe's answer: no step to play */
  SIM_STEP_END
} SimStepKind;

typedef struct {
  SimStepKind kind;
  guint       line;
  gint64      time_us;   /* since the recording's start; 0 for the inventory */
  gchar      *id;        /* the storage's bytes, unescaped */
  guint32     storage_kind;
  guint32     flags[5];  /* flag_a .. flag_e */
  /* an answer */
  gchar      *point;
  gchar      *value;      /* its "value" as JSON text: true, "other", 0.117, null */
  gdouble     median_ms;  /* -1 when it has none */
} SimStep;

typedef struct _SimRecordingReader SimRecordingReader;

/* Whether @first_line (the file's first line) begins a recording rather
 * than a scenario: a JSON object, which no scenario line is. */
gboolean            sim_recording_begins       (const char          *first_line);

/* Opens @path ("-": stdin) and reads its header; NULL with @error set. */
SimRecordingReader *sim_recording_open         (const char          *path,
                                                GError             **error);
/* As sim_recording_open(), from @file, which stays the caller's; @name is
 * the file's name in messages. */
SimRecordingReader *sim_recording_open_stream  (FILE                *file,
                                                const char          *name,
                                                GError             **error);
/* Whether @reader's file is a regular file, which can be checked whole
 * before anything is played, by reading it a first time. */
gboolean            sim_recording_checkable    (SimRecordingReader  *reader);
/* The next step (cleared first), TRUE; FALSE at the end of the file, with
 * @error unset, or after a mistake, with @error set.  Lines of a type this
 * reader does not know (a newer minor version's) are skipped, and so are
 * answers unless @reader was asked for them. */
gboolean            sim_recording_next         (SimRecordingReader  *reader,
                                                SimStep             *step,
                                                GError             **error);
/* Makes sim_recording_next() return the answers too. */
void                sim_recording_want_answers (SimRecordingReader  *reader);
/* Reads @path to its end, checking every line; returns the number of
 * timed steps, or -1 with @error set. */
gint64              sim_recording_check        (const char          *path,
                                                GError             **error);
void                sim_recording_close        (SimRecordingReader  *reader);
void                sim_step_clear             (SimStep             *step);

G_END_DECLS

#endif /* ZEL_SIM_RECORDING_H */

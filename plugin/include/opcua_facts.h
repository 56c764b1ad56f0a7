/* What the OPC UA plugin is to the outside beyond its descriptor: the table
 * it reads and the positions of the columns it reads by position, the
 * highest id a sender can carry, and the parts of its log lines that tell an
 * event or a progress save from a failed call. The plugin writes its lines
 * from these texts and jx-host recognises them by the same texts, so that
 * neither changes without the other. Each line is its head, a variable part
 * and its tail. Plain C: the texts are string literals, to be joined with a
 * line's own format. */
#ifndef JX_OPCUA_FACTS_H
#define JX_OPCUA_FACTS_H

/* The table the OPC UA client service fills. */
#define OPCUA_TABLE "opcua_data"

/* The positions of its columns, and the names of those the plugin's SQL
 * names. */
enum opcua_column { COL_ID, COL_TIME, COL_NAME, COL_SIZE, COL_DATA, COL_COUNT };
#define OPCUA_COLUMN_ID "id"
#define OPCUA_COLUMN_NAME "name"
#define OPCUA_COLUMN_DATA "data"
/* The names the writer gives columns 1 and 3; the plugin reads them by
 * position, and refuses a table that has them the other way round. */
#define OPCUA_COLUMN_TIME "time"
#define OPCUA_COLUMN_SIZE "size"

/* Ids travel as 32-bit values and the next read starts after the last one:
 * the highest id, and so the highest stored progress, a sender can carry. */
#define OPCUA_LAST_CARRIED_ID 2147483646

/* Events, logged at the error level although the call did not fail: the
 * table started again below the last delivered id, or holds other rows at
 * ids it had before, or the database file was replaced. */
#define OPCUA_LINE_TABLE_RESET_HEAD "Table '" OPCUA_TABLE "' has been reset: "
#define OPCUA_LINE_TABLE_RESET_TAIL "; it is delivered from its start"
#define OPCUA_LINE_TABLE_REWOUND_HEAD "Table '" OPCUA_TABLE "' holds other rows at ids it had before ("
#define OPCUA_LINE_TABLE_REWOUND_TAIL " are delivered again"
#define OPCUA_LINE_DB_HEAD "Database '"
#define OPCUA_LINE_DB_REPLACED_TAIL "' has been replaced; opening it again"
#define OPCUA_LINE_DB_CHANGED_TAIL "' has been truncated or its header changed; opening it again"

/* A notice: rows that hold nothing for the sender were passed and its
 * progress stored past them. */
#define OPCUA_LINE_PASSED_WINDOW_HEAD "Ids "
#define OPCUA_LINE_PASSED_WINDOW_TAIL " hold no record for this sender; its progress is stored past them"

/* A call that failed before it read a record, with SQLite's reason. The
 * text is that of a failed count of the records waiting, which hosts and
 * operators match a failed read by. */
#define OPCUA_LINE_COUNT_FAILED_HEAD "Failed to count records: "

/* A read that stopped at an error; the records before it are good. */
#define OPCUA_LINE_READ_FAILED_HEAD "Failed to read records: "

/* A progress save that failed, and the notice that saving works again. */
#define OPCUA_LINE_SAVE_FAILED_HEAD "Failed to store last sent id "
#define OPCUA_LINE_SAVED_AGAIN_HEAD "Stored last sent id "
#define OPCUA_LINE_SAVED_AGAIN_TAIL " failures"

#endif

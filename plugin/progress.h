// A sender's progress and its one writer. The ids live where the host
// interface puts them, in opcua_priv: last_sent_id, the last record the
// host confirmed as delivered, and pending_id, the last one handed over.
// Every move goes through opcua_progress_move with its reason; a move of
// last_sent_id waits in the session until opcua_progress_save stores it.
#ifndef JX_PLUGIN_PROGRESS_H
#define JX_PLUGIN_PROGRESS_H

#include <stdint.h>

#include <sqlite3.h>

struct opcua_priv;

// Why a sender's progress moves.
enum class progress_move {
    SET_UP,         // read from sent_id_table: both ids, nothing to store
    HANDED_OVER,    // a blob went to the host: pending_id only
    CONFIRMED,      // the host delivered it: last_sent_id takes pending_id
    TABLE_RESET,    // the table started again: both to 0
    REWOUND,        // ids came again: both back to the highest row that stayed
    PASSED_WINDOW,  // rows that hold nothing for the sender: both past them
};

// The save's state, in zero-filled session memory: nothing to store.
struct progress_save {
    sqlite3_stmt *stmt;     // stores the last sent id, the sender bound
    bool unsaved;           // last_sent_id moved since the last save
    uint32_t failed_saves;  // in a row
    uint32_t own_commits;   // this connection's commits, which move its pager's data version
};

// Prepares the save of the instance's sender. False, logged, on failure.
bool opcua_progress_prepare(progress_save *save, sqlite3 *db, const char *sender_id);
inline void opcua_progress_close(progress_save *save) {
    sqlite3_finalize(save->stmt);
    save->stmt = nullptr;
}

// Moves the ids for `why` to `id` (CONFIRMED takes pending_id; SET_UP and
// HANDED_OVER leave nothing to store).
void opcua_progress_move(opcua_priv *priv, progress_move why, int32_t id);

// Stores last_sent_id when a move left it unsaved; needs an open database
// and no read transaction, so that the write commits at once. Memory moves
// on whatever happens here: a failed save only means that a restart sends
// again what the stored id does not cover. So a failure is logged at
// level 4 with SQLite's reason when saving starts to fail and then at
// every kFailedSavesPerLine-th failure in a row, and the first save that
// succeeds again says at level 1 how many failed. A save that finds no
// sent_id_table or no row of the sender closes the state (opcua_close), so
// that the next call's set-up makes them again.
void opcua_progress_save(opcua_priv *priv);

constexpr uint32_t kFailedSavesPerLine = 100;

#endif

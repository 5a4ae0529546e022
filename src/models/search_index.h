// Keeps search_doc current: the triggers of message and visitor note each
// change in search_queue, and the server copies what changed into search_doc
// in batches, about once a second, so that a message's own INSERT does not
// wait for the full-text index.
#pragma once

#include <cstddef>
#include <string>

#include "models/store.h"

namespace models {

struct SearchIndexStep {
  std::size_t done = 0;  // queue entries handled
  std::string error;     // of the statement that failed; its entries stay queued
};

// Handles the oldest `batch` entries of search_queue: each message or visitor
// is written to search_doc as it is now, or removed from it when gone; a
// visitor's conversation takes on the visitor's agent. Entries are removed
// once handled. Several servers may run it at once: every write is of the
// current rows, so a second run of the same entries changes nothing.
SearchIndexStep IndexSearchQueue(Store& db, std::size_t batch);

// Runs IndexSearchQueue on the background pool for as long as the process
// lives: a second after this process wrote a message or a visitor
// (NoteSearchChange), else every 15 s for the writes of other servers, and at
// once again after a full batch. A failure is logged once until a step
// succeeds again.
void StartSearchIndexer(Store& db);

// Called by the writers of messages and visitors of this process.
void NoteSearchChange(Store& db);

}  // namespace models

// A small file of the connector's own (the settling journal, the notices
// sent to senders) replaced whole at every change, so that a reader never
// finds half of it: written under a temporary name, synced, renamed over
// the old one, and the folder synced, as the spool commits a record. It
// names mail and senders, so only the gateway's user may read it (0600).
#pragma once

#include <string>

namespace mailbox {

// Replaces the file at `path` with `text`, durably; empty text removes the
// file. False (errno set, and *what naming the step) when a step failed;
// the file on disk is then the old one whole, unless only the last sync of
// its folder failed. A temporary ("PATH.new") left by a process that died
// is written over.
bool ReplaceFileWhole(const std::string& path, const std::string& text, std::string* what);

}  // namespace mailbox

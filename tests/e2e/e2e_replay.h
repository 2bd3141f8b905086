// Replays the program's account of one directory and compares it with the
// directory itself: the start listing, then every notification line in
// order, must give the entries the directory holds and their kinds.
#pragma once

#include <map>
#include <string>
#include <vector>

// Entry names (relative to the directory) and whether each is a directory.
using ENTRY_KINDS = std::map<std::string, bool>;

struct REPLAY_RESULT {
    bool bListed = false;  // the directory's start listing was found
    ENTRY_KINDS entries;   // what the lines say the directory holds
    // Lines that contradict what came before them: the removal of an item
    // as the other kind than it was reported. (A removal of one not there
    // is no contradiction: one the resync reported may come again.)
    std::vector<std::string> vecContradictions;
};

// Replays the lines for the directory strDir (a host path), from the first
// listing whose items[0] is that directory: CREATE and MKDIR add an item,
// DELETE and RMDIR remove one, RENAMEITEM and RENAMEFOLDER move one; lines
// of other directories, and updates, leave the entries alone.
REPLAY_RESULT ReplayDirectory(const std::vector<std::string>& vecLines, const std::string& strDir);

// What the directory holds now; links count as items, whatever they point to.
ENTRY_KINDS ListDirectory(const std::string& strDir);

// Empty when both agree; otherwise each difference, one per line.
std::string DescribeDifferences(const ENTRY_KINDS& replayed, const ENTRY_KINDS& listed);

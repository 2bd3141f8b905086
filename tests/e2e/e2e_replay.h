// Replays the program's account of a directory, or of a whole tree, and
// compares it with what is on disk: the start listing, then every
// notification line in order, must give the entries there and their kinds.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

class SHELLWATCH_CHILD;

// Entry paths relative to the watched directory, their parts joined with
// '/' whatever the program's separator, and whether each is a directory.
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
// of other directories (deeper ones included), and updates, leave the
// entries alone.
REPLAY_RESULT ReplayDirectory(const std::vector<std::string>& vecLines, const std::string& strDir);

// The same for the whole tree under strRoot, paths at any depth: a folder
// removed drops every entry beneath it, a folder renamed moves them, one
// renamed out of the tree drops them and one renamed in arrives alone (its
// contents come with lines of their own). A rename's destination replaces
// what stood there.
REPLAY_RESULT ReplayTree(const std::vector<std::string>& vecLines, const std::string& strRoot);

// What the directory holds now; links count as items, whatever they point to.
ENTRY_KINDS ListDirectory(const std::string& strDir);

// What the whole tree holds now, links listed as items and never entered.
ENTRY_KINDS ListTree(const std::string& strRoot);

// Empty when both agree; otherwise each difference, one per line.
std::string DescribeDifferences(const ENTRY_KINDS& replayed, const ENTRY_KINDS& listed);

enum REPLAY_SCOPE { REPLAY_DIRECTORY, REPLAY_TREE };

struct REPLAY_CHECK {
    REPLAY_SCOPE eScope = REPLAY_DIRECTORY;
    // Off when the lines of two watches of the same entries interleave: one
    // watch's removal may follow the other's re-creation of a name as the
    // other kind, which is no contradiction.
    bool bOneWatch = true;
    // Entries outside the guarantee (a path over the limit), left out of
    // both sides; none when empty.
    std::function<bool(const std::string& strName)> fnOutside;
};

// The replay of the child's lines for strDir agrees with what is on disk,
// and, with bOneWatch, no line removes an item as the kind it was not. Reads
// until it agrees (the program may still be catching up), then until the
// output is quiet, and compares again, so that a wrong line written after an
// agreeing moment is caught too.
::testing::AssertionResult ReplayAgrees(SHELLWATCH_CHILD& child, const std::string& strDir,
                                        const REPLAY_CHECK& check = {});

// Reads until the program has written nothing for a second.
void WaitQuiet(SHELLWATCH_CHILD& child);

// The vocabulary: which event each action gives, the action's trace line,
// and the name of every event code.
#include "shell_events/shell_events.h"

#include <gtest/gtest.h>

#include <string>

#include "stdout_file_capture.h"

namespace {

// Table-driven checks of two functions: TranslateActionToEvent, which turns an action code and a
// directory flag into an event code while writing a trace line to standard output, and
// EventString, which turns an event code into its name. Each action row runs once as an item and
// once as a directory, and both runs must write the same line. The name rows need no capture,
// since only the returned string is compared.
struct ACTION_CASE {
    DWORD dwAction;
    const char* pszLine;  // the whole trace line, newline included
    DWORD dwForItem;
    DWORD dwForDir;
};

// An action without an event gives 0 but still writes its line. Codes outside 1 to 5 are written
// as eight uppercase hex digits, so 6 becomes "Action: 00000006".
const ACTION_CASE s_aActionCases[] = {
    {1, "FILE_ACTION_ADDED\n", 0x2, 0x8},
    {2, "FILE_ACTION_REMOVED\n", 0x4, 0x10},
    {3, "FILE_ACTION_MODIFIED\n", 0x2000, 0x1000},
    {4, "FILE_ACTION_RENAMED_OLD_NAME\n", 0, 0},
    {5, "FILE_ACTION_RENAMED_NEW_NAME\n", 0x1, 0x20000},
    {0, "Action: 00000000\n", 0, 0},
    {6, "Action: 00000006\n", 0, 0},
    {0xDEADBEEF, "Action: DEADBEEF\n", 0, 0},
};

TEST(TranslateActionToEvent, GivesTheEventAndWritesOneLinePerCall) {
    for (const ACTION_CASE& test : s_aActionCases) {
        for (BOOL bIsDir : {FALSE, TRUE}) {
            SCOPED_TRACE("action " + std::to_string(test.dwAction) + (bIsDir ? " dir" : " item"));
            // A new capture per call keeps earlier lines out, so the exact match also proves that
            // only one line was written.
            STDOUT_FILE_CAPTURE capture;
            DWORD dwEvent = TranslateActionToEvent(test.dwAction, bIsDir);
            EXPECT_EQ(capture.Take(), test.pszLine);
            EXPECT_EQ(dwEvent, bIsDir ? test.dwForDir : test.dwForItem);
        }
    }
}

TEST(TranslateActionToEvent, AnyNonZeroFlagMeansDirectory) {
    STDOUT_FILE_CAPTURE capture;
    // BOOL is an int, so a comparison with TRUE would miss 2 and -1 and give the item event 0x2.
    EXPECT_EQ(TranslateActionToEvent(1, 2), 0x8u);
    EXPECT_EQ(TranslateActionToEvent(1, -1), 0x8u);
}

struct NAME_CASE {
    DWORD dwEvent;
    const char* pszName;
};

// 0x80000003 is the interrupt bit plus 3; 3 has no name although 1 and 2 do, so only the prefix is
// known.
const NAME_CASE s_aNameCases[] = {
    {0x00000001, "SHCNE_RENAMEITEM"},
    {0x00000002, "SHCNE_CREATE"},
    {0x00000004, "SHCNE_DELETE"},
    {0x00000008, "SHCNE_MKDIR"},
    {0x00000010, "SHCNE_RMDIR"},
    {0x00000020, "SHCNE_MEDIAINSERTED"},
    {0x00000040, "SHCNE_MEDIAREMOVED"},
    {0x00000080, "SHCNE_DRIVEREMOVED"},
    {0x00000100, "SHCNE_DRIVEADD"},
    {0x00000200, "SHCNE_NETSHARE"},
    {0x00000400, "SHCNE_NETUNSHARE"},
    {0x00000800, "SHCNE_ATTRIBUTES"},
    {0x00001000, "SHCNE_UPDATEDIR"},
    {0x00002000, "SHCNE_UPDATEITEM"},
    {0x00004000, "SHCNE_SERVERDISCONNECT"},
    {0x00008000, "SHCNE_UPDATEIMAGE"},
    {0x00010000, "SHCNE_DRIVEADDGUI"},
    {0x00020000, "SHCNE_RENAMEFOLDER"},
    {0x00040000, "SHCNE_FREESPACE"},
    {0x04000000, "SHCNE_EXTENDED_EVENT"},
    {0x08000000, "SHCNE_ASSOCCHANGED"},
    // The interrupt bit is a prefix, not a name of its own.
    {0x80000002, "SHCNE_INTERRUPT | SHCNE_CREATE"},
    {0x80004000, "SHCNE_INTERRUPT | SHCNE_SERVERDISCONNECT"},
    {0x80000000, "SHCNE_INTERRUPT | (unknown)"},
    // Only exact values have names.
    {0x00000003, "(unknown)"},
    {0x80000003, "SHCNE_INTERRUPT | (unknown)"},
    {0x00000000, "(unknown)"},
    {0x00080000, "(unknown)"},
    {0x7FFFFFFF, "(unknown)"},
};

TEST(EventString, NamesExactlyTheKnownCodes) {
    for (const NAME_CASE& test : s_aNameCases) {
        EXPECT_STREQ(EventString(test.dwEvent), test.pszName) << std::hex << test.dwEvent;
    }
}

TEST(EventString, EachCallOverwritesTheLast) {
    const char* pszFirst = EventString(0x80004000);
    // Copied before the next call overwrites the buffer. The longer name comes first, so a
    // leftover tail would show in the shorter one.
    const std::string strFirst = pszFirst;
    const char* pszSecond = EventString(0x2);
    EXPECT_EQ(pszFirst, pszSecond);  // one buffer
    EXPECT_STREQ(pszSecond, "SHCNE_CREATE");
    EXPECT_EQ(strFirst, "SHCNE_INTERRUPT | SHCNE_SERVERDISCONNECT");
}

}  // namespace

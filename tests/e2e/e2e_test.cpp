// The program as a user runs it: real directories, real changes, the real
// output read with a deadline for every expected line.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "e2e_harness.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> s_vecCtrlCEnd = {"_RequestAllTerminationAPC", "thread_proc: awake",
                                                "quit"};

std::vector<std::string> _LastLines(const std::vector<std::string>& vecLines, size_t c) {
    return std::vector<std::string>(
        vecLines.end() - static_cast<long>(std::min(c, vecLines.size())), vecLines.end());
}

bool _AnyLine(const std::vector<std::string>& vecLines, const LINE_MATCH& match) {
    for (const std::string& strLine : vecLines)
        if (match.Matches(strLine)) return true;
    return false;
}

// The program writes nothing to standard error unless an assertion fails.
void _ExpectNoStderr(const SHELLWATCH_CHILD& child) {
    if (!HasLauncher()) {
        EXPECT_EQ(child.Stderr(), "");
    }
}

// Ctrl+C ends the program in order: the worker's last lines, "quit", 0.
void _ExpectOrderlyCtrlC(SHELLWATCH_CHILD& child) {
    child.Signal(SIGINT);
    ASSERT_TRUE(child.WaitExit());
    EXPECT_TRUE(child.ExitedWith(0));
    EXPECT_EQ(_LastLines(child.Lines(), 3), s_vecCtrlCEnd);
    _ExpectNoStderr(child);
}

class E2E : public ::testing::Test {
protected:
    TEMP_DIR m_tree;
    SHELLWATCH_CHILD m_child;
};

}  // namespace

// ------------------------------------------------------------ start-up

TEST_F(E2E, StartupPrintsBannerThenListingWithMarks) {
    struct CASE {
        const char* pszName;
        std::vector<std::string> vecEntries;  // made before the start
        std::vector<std::string> vecListed;   // what the listing holds
    };
    const CASE aCases[] = {
        {"empty", {}, {}},
        // The listing never descends: sub/inner.txt is not in it.
        {"files and subdirectories",
         {"a.txt", "b", "sub/", "sub/inner.txt", "other/"},
         {"a.txt", "b", "sub/", "other/"}},
    };
    for (const CASE& c : aCases) {
        SCOPED_TRACE(c.pszName);
        TEMP_DIR tree;
        tree.Make("w/");
        for (const std::string& str : c.vecEntries) tree.Make("w/" + str);
        SHELLWATCH_CHILD child;
        ASSERT_TRUE(child.Start({ProgramPath((tree / "w").string())}));
        ASSERT_TRUE(child.ExpectNextLine("Press Ctrl+C to quit"));
        ASSERT_TRUE(child.ExpectNextLine(""));
        ASSERT_TRUE(child.ExpectListing((tree / "w").string(), c.vecListed));

        // The worker's own order is fixed, however its lines mix with the
        // listing's. Windows runs a request queued before the new thread got
        // to run ahead of the thread's body; the POSIX layer runs it in the
        // first sleep.
        std::vector<std::string> vecWorker;
        ASSERT_TRUE(child.WaitUntil(
            [&](const std::vector<std::string>& vecLines) {
                vecWorker.clear();
                for (const std::string& strLine : vecLines)
                    if (strLine.rfind("thread_proc:", 0) == 0 || strLine.rfind("_", 0) == 0)
                        vecWorker.push_back(strLine);
                return vecWorker.size() >= (!vecWorker.empty() && vecWorker[0][0] == '_' ? 3u : 5u);
            },
            "the worker's start-up lines"));
        if (vecWorker[0] == "_AddDirectoryProcAPC")
            EXPECT_EQ(vecWorker, (std::vector<std::string>{"_AddDirectoryProcAPC", "_BeginRead",
                                                           "thread_proc: sleep"}));
        else
            EXPECT_EQ(vecWorker, (std::vector<std::string>{
                                     "thread_proc: sleep", "_AddDirectoryProcAPC", "_BeginRead",
                                     "thread_proc: awake", "thread_proc: sleep"}));
        _ExpectOrderlyCtrlC(child);
    }
}

// ------------------------------------------------------------ each kind of change

namespace {

// One change made in the watched directory w (or between it and the
// unwatched directory out), and the notification it must give; paths are
// relative to w, a null second item is absent.
struct CHANGE_STEP {
    void (*pfnAct)(const std::string& strW, const std::string& strOut);
    const char* pszEvent;
    const char* pszItem1;
    const char* pszItem2;
};

struct CHANGE_CASE {
    const char* pszName;
    std::vector<std::string> vecInW;    // in w before the start
    std::vector<std::string> vecInOut;  // in out before the start
    std::vector<CHANGE_STEP> vecSteps;
};

void _Touch(const std::string& strPath) { std::ofstream(strPath).put('x'); }

const CHANGE_CASE s_aChangeCases[] = {
    {"CreateFile",
     {},
     {},
     {{[](auto& w, auto&) { _Touch(w + "/new.txt"); }, "SHCNE_CREATE", "new.txt", nullptr}}},
    {"MakeDirectory",
     {},
     {},
     {{[](auto& w, auto&) { fs::create_directory(w + "/d"); }, "SHCNE_MKDIR", "d", nullptr}}},
    {"RenameFile",
     {"a.txt"},
     {},
     {{[](auto& w, auto&) { fs::rename(w + "/a.txt", w + "/b.txt"); }, "SHCNE_RENAMEITEM", "a.txt",
       "b.txt"}}},
    {"RenameFolder",
     {"d/"},
     {},
     {{[](auto& w, auto&) { fs::rename(w + "/d", w + "/e"); }, "SHCNE_RENAMEFOLDER", "d", "e"}}},
    {"DeleteFile",
     {"a.txt"},
     {},
     {{[](auto& w, auto&) { fs::remove(w + "/a.txt"); }, "SHCNE_DELETE", "a.txt", nullptr}}},
    {"RemoveDirectoryMadeDuringRun",
     {},
     {},
     {{[](auto& w, auto&) { fs::create_directory(w + "/d"); }, "SHCNE_MKDIR", "d", nullptr},
      {[](auto& w, auto&) { fs::remove(w + "/d"); }, "SHCNE_RMDIR", "d", nullptr}}},
    {"RemoveDirectoryPresentAtStart",
     {"d/"},
     {},
     {{[](auto& w, auto&) { fs::remove(w + "/d"); }, "SHCNE_RMDIR", "d", nullptr}}},
    // The renamed entry must keep the directory mark for the removal.
    {"RemoveRenamedDirectory",
     {},
     {},
     {{[](auto& w, auto&) { fs::create_directory(w + "/d"); }, "SHCNE_MKDIR", "d", nullptr},
      {[](auto& w, auto&) { fs::rename(w + "/d", w + "/e"); }, "SHCNE_RENAMEFOLDER", "d", "e"},
      {[](auto& w, auto&) { fs::remove(w + "/e"); }, "SHCNE_RMDIR", "e", nullptr}}},
    {"MoveFileIn",
     {},
     {"f.txt"},
     {{[](auto& w, auto& o) { fs::rename(o + "/f.txt", w + "/f.txt"); }, "SHCNE_CREATE", "f.txt",
       nullptr}}},
    {"MoveDirectoryIn",
     {},
     {"d/"},
     {{[](auto& w, auto& o) { fs::rename(o + "/d", w + "/d"); }, "SHCNE_MKDIR", "d", nullptr}}},
    {"MoveFileOut",
     {"f.txt"},
     {},
     {{[](auto& w, auto& o) { fs::rename(w + "/f.txt", o + "/f.txt"); }, "SHCNE_DELETE", "f.txt",
       nullptr}}},
    {"MoveDirectoryOut",
     {"d/"},
     {},
     {{[](auto& w, auto& o) { fs::rename(w + "/d", o + "/d"); }, "SHCNE_RMDIR", "d", nullptr}}},
};

// A failure names the case instead of dumping its bytes.
void PrintTo(const CHANGE_CASE& c, std::ostream* pOut) { *pOut << c.pszName; }

class E2E_CHANGE : public E2E, public ::testing::WithParamInterface<CHANGE_CASE> {};

}  // namespace

TEST_P(E2E_CHANGE, IsReportedAsItsShellEvent) {
    const CHANGE_CASE& c = GetParam();
    m_tree.Make("w/");
    m_tree.Make("out/");
    for (const std::string& str : c.vecInW) m_tree.Make("w/" + str);
    for (const std::string& str : c.vecInOut) m_tree.Make("out/" + str);
    const std::string strW = (m_tree / "w").string();

    ASSERT_TRUE(m_child.Start({ProgramPath(strW)}));
    ASSERT_TRUE(m_child.ExpectListing(strW, c.vecInW));
    ASSERT_TRUE(m_child.WaitArmed(1));
    // Each change waits for its line, so the system cannot merge two of them.
    for (const CHANGE_STEP& step : c.vecSteps) {
        step.pfnAct(strW, (m_tree / "out").string());
        std::string strItem2 = step.pszItem2 != nullptr ? strW + "/" + step.pszItem2 : "";
        ASSERT_TRUE(m_child.ExpectLine(
            Exact(NotifyLine(step.pszEvent, strW + "/" + step.pszItem1,
                             step.pszItem2 != nullptr ? strItem2.c_str() : nullptr))));
    }
    _ExpectOrderlyCtrlC(m_child);
}

INSTANTIATE_TEST_SUITE_P(Kinds, E2E_CHANGE, ::testing::ValuesIn(s_aChangeCases), CASE_NAME());

// ------------------------------------------------------------ recursive watches

TEST_F(E2E, RecursiveWatchReportsDeepChangesAsUpdateOfTheWatchedDirectory) {
    SKIP_UNLESS_POSIX(
        "Wine's subtree watch reports nothing below subdirectories that existed "
        "before the watch started");
    m_tree.Make("w/a/b/");
    const std::string strW = (m_tree / "w").string();
    ASSERT_TRUE(m_child.Start({"--recursive", ProgramPath(strW)}));
    ASSERT_TRUE(m_child.ExpectListing(strW, {"a/"}));
    ASSERT_TRUE(m_child.WaitArmed(1));

    _Touch(strW + "/a/b/deep.txt");
    ASSERT_TRUE(m_child.ExpectLine(Exact(NotifyDirLine("SHCNE_UPDATEDIR", strW))));
    EXPECT_FALSE(_AnyLine(m_child.Lines(), Prefix("FILE_ACTION_")))
        << "a recursive watch writes no action lines";
    _ExpectOrderlyCtrlC(m_child);
}

TEST_F(E2E, RecursiveWatchFollowsDirectoriesMadeDuringTheRun) {
    m_tree.Make("w/");
    const std::string strW = (m_tree / "w").string();
    ASSERT_TRUE(m_child.Start({"--recursive", ProgramPath(strW)}));
    ASSERT_TRUE(m_child.ExpectListing(strW, {}));
    ASSERT_TRUE(m_child.WaitArmed(1));

    const std::string strUpdate = NotifyDirLine("SHCNE_UPDATEDIR", strW);
    fs::create_directory(strW + "/new");
    ASSERT_TRUE(m_child.ExpectLine(Exact(strUpdate)));
    // Only a watch on the new directory can see this.
    _Touch(strW + "/new/x.txt");
    ASSERT_TRUE(m_child.ExpectLine(Exact(strUpdate)));
    EXPECT_FALSE(_AnyLine(m_child.Lines(), Prefix("FILE_ACTION_")))
        << "a recursive watch writes no action lines";
    _ExpectOrderlyCtrlC(m_child);
}

namespace {

struct OPTION_CASE {
    const char* pszName;
    std::vector<std::string> vecArgs;  // "@1" and "@2" stand for the directories
    bool bSubtree;                     // each change by its own path
};

const OPTION_CASE s_aOptionCases[] = {
    {"Before", {"--recursive", "@1", "@2"}, false},
    {"BetweenUpperCase", {"@1", "--RECURSIVE", "@2"}, false},
    {"AfterMixedCase", {"@1", "@2", "--ReCursive"}, false},
    {"Twice", {"--recursive", "@1", "--recursive", "@2"}, false},
    {"SubtreeBefore", {"--subtree", "@1", "@2"}, true},
    {"SubtreeBetweenUpperCase", {"@1", "--SUBTREE", "@2"}, true},
    {"SubtreeAfterRecursive", {"--recursive", "@1", "@2", "--SubTree"}, true},
    {"SubtreeBeforeRecursive", {"--subtree", "@1", "--recursive", "@2"}, true},
};

// A failure names the case instead of dumping its bytes.
void PrintTo(const OPTION_CASE& c, std::ostream* pOut) { *pOut << c.pszName; }

class E2E_OPTION : public E2E, public ::testing::WithParamInterface<OPTION_CASE> {};

}  // namespace

// --recursive and --subtree apply to every directory wherever they stand;
// given both, --subtree does, listing the whole tree at start.
TEST_P(E2E_OPTION, ATreeOptionAppliesToEveryDirectory) {
    const bool bSubtree = GetParam().bSubtree;
    const std::string str1 = (m_tree / "one").string(), str2 = (m_tree / "two").string();
    m_tree.Make("one/sub/inner.txt");
    m_tree.Make("two/sub/");
    std::vector<std::string> vecArgs;
    for (const std::string& strArg : GetParam().vecArgs)
        vecArgs.push_back(strArg == "@1"   ? ProgramPath(str1)
                          : strArg == "@2" ? ProgramPath(str2)
                                           : strArg);

    ASSERT_TRUE(m_child.Start(vecArgs));
    if (bSubtree) {
        ASSERT_TRUE(m_child.ExpectListing(str1, {"sub/", "sub/inner.txt"}));
    } else {
        ASSERT_TRUE(m_child.ExpectListing(str1, {"sub/"}));
    }
    ASSERT_TRUE(m_child.ExpectListing(str2, {"sub/"}));
    ASSERT_TRUE(m_child.WaitArmed(2));
    // Wine's subtree watch sees only the top level; there a change still
    // tells a recursive watch (one directory line) from a plain one.
    const std::string strWhere = IsWineStyle() ? "/" : "/sub/";
    for (const std::string& strDir : {str1, str2}) {
        const std::string strFile = strDir + strWhere + "x";
        _Touch(strFile);
        ASSERT_TRUE(m_child.ExpectLine(Exact(bSubtree ? NotifyLine("SHCNE_CREATE", strFile)
                                                      : NotifyDirLine("SHCNE_UPDATEDIR", strDir))));
    }
    _ExpectOrderlyCtrlC(m_child);
}

INSTANTIATE_TEST_SUITE_P(Positions, E2E_OPTION, ::testing::ValuesIn(s_aOptionCases), CASE_NAME());

// ------------------------------------------------------------ several directories

TEST_F(E2E, TwoDirectoriesAreListedAndWatchedWithOneInventory) {
    const std::string str1 = (m_tree / "one").string(), str2 = (m_tree / "two").string();
    m_tree.Make("one/d/");
    m_tree.Make("two/f.txt");
    ASSERT_TRUE(m_child.Start({ProgramPath(str1), ProgramPath(str2)}));
    ASSERT_TRUE(m_child.ExpectListing(str1, {"d/"}));
    ASSERT_TRUE(m_child.ExpectListing(str2, {"f.txt"}));
    ASSERT_TRUE(m_child.WaitArmed(2));

    _Touch(str1 + "/n1");
    ASSERT_TRUE(m_child.ExpectLine(Exact(NotifyLine("SHCNE_CREATE", str1 + "/n1"))));
    _Touch(str2 + "/n2");
    ASSERT_TRUE(m_child.ExpectLine(Exact(NotifyLine("SHCNE_CREATE", str2 + "/n2"))));
    // Only the first directory's listing knows d was a directory: starting
    // the second must not have lost it.
    fs::remove(str1 + "/d");
    ASSERT_TRUE(m_child.ExpectLine(Exact(NotifyLine("SHCNE_RMDIR", str1 + "/d"))));
    _ExpectOrderlyCtrlC(m_child);
}

TEST_F(E2E, OnlyDashOptionsWatchNothingAndWaitForCtrlC) {
    ASSERT_TRUE(m_child.Start({"-x", "--verbose", "-"}));
    ASSERT_TRUE(m_child.ExpectNextLine("Press Ctrl+C to quit"));
    ASSERT_TRUE(m_child.ExpectNextLine(""));
    ASSERT_TRUE(m_child.ExpectLine(Exact("thread_proc: sleep")));
    m_child.Signal(SIGINT);
    ASSERT_TRUE(m_child.WaitExit());
    EXPECT_TRUE(m_child.ExitedWith(0));
    EXPECT_EQ(_LastLines(m_child.Lines(), 3), s_vecCtrlCEnd);
    EXPECT_FALSE(_AnyLine(m_child.Lines(), Prefix("count: ")));
    EXPECT_EQ(m_child.Lines().size(), 6u) << "banner, empty line, sleep, and the end";
    // Standard error names each ignored option, and says nothing else.
    if (!HasLauncher()) {
        EXPECT_EQ(m_child.Stderr(),
                  "shellwatch: unknown option '-x' ignored\n"
                  "shellwatch: unknown option '--verbose' ignored\n"
                  "shellwatch: unknown option '-' ignored\n");
    }
}

// ------------------------------------------------------------ the desktop

namespace {

struct DESKTOP_CASE {
    const char* pszName;
    std::vector<std::string> vecArgs;
    const char* pszMade;      // directory made under home, or null
    const char* pszUserDirs;  // the user-dirs file's text, or null
    const char* pszWatched;   // the directory watched under home; null: none
    bool bRecursive;
};

const DESKTOP_CASE s_aDesktopCases[] = {
    {"NoArguments", {}, "Desktop", nullptr, "Desktop", false},
    {"OnlyRecursive", {"--RECURSIVE"}, "Desktop", nullptr, "Desktop", true},
    {"NamedByUserDirs",
     {},
     "Schreibtisch",
     "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
     "Schreibtisch",
     false},
    {"Missing", {}, nullptr, nullptr, nullptr, false},
    // The configured desktop is the desktop, even when another one exists.
    {"UserDirsNameAMissingOne",
     {"--recursive"},
     "Desktop",
     "XDG_DESKTOP_DIR=\"$HOME/Gone\"\n",
     nullptr,
     false},
};

// A failure names the case instead of dumping its bytes.
void PrintTo(const DESKTOP_CASE& c, std::ostream* pOut) { *pOut << c.pszName; }

class E2E_DESKTOP : public E2E, public ::testing::WithParamInterface<DESKTOP_CASE> {};

}  // namespace

TEST_P(E2E_DESKTOP, IsWatchedWithoutDirectoryArguments) {
    SKIP_UNLESS_POSIX("Wine keeps its desktop in its own prefix, not under HOME");
    const DESKTOP_CASE& c = GetParam();
    m_tree.Make("home/");
    m_tree.Make("config/");
    if (c.pszMade != nullptr) m_tree.Make(std::string("home/") + c.pszMade + "/sub/");
    if (c.pszUserDirs != nullptr)
        std::ofstream((m_tree / "config/user-dirs.dirs").string()) << c.pszUserDirs;
    CHILD_OPTIONS options;
    options.mapEnv["HOME"] = (m_tree / "home").string();
    options.mapEnv["XDG_CONFIG_HOME"] = (m_tree / "config").string();

    ASSERT_TRUE(m_child.Start(c.vecArgs, options));
    if (c.pszWatched == nullptr) {
        ASSERT_TRUE(m_child.ExpectLine(Exact("pWatchDir")));
        ASSERT_TRUE(m_child.WaitExit());
        EXPECT_TRUE(m_child.ExitedWith(254));  // -2
        EXPECT_FALSE(_AnyLine(m_child.Lines(), Prefix("count: ")));
        return;
    }
    const std::string strDesktop = (m_tree / (std::string("home/") + c.pszWatched)).string();
    ASSERT_TRUE(m_child.ExpectListing(strDesktop, {"sub/"}));
    ASSERT_TRUE(m_child.WaitArmed(1));
    // Only a recursive watch sees the first; only a plain one names the second.
    _Touch(strDesktop + "/sub/new.txt");
    _Touch(strDesktop + "/new.txt");
    ASSERT_TRUE(m_child.ExpectLine(
        Exact(c.bRecursive ? NotifyDirLine("SHCNE_UPDATEDIR", strDesktop)
                           : NotifyLine("SHCNE_CREATE", strDesktop + "/new.txt"))));
    _ExpectOrderlyCtrlC(m_child);
}

INSTANTIATE_TEST_SUITE_P(Homes, E2E_DESKTOP, ::testing::ValuesIn(s_aDesktopCases), CASE_NAME());

// ------------------------------------------------------------ failed starts

namespace {

struct FAILURE_CASE {
    const char* pszName;
    // "@w" and "@w2" are directories, "@file" a file, "@missing" nothing at
    // all, "@long" an argument longer than a path may be.
    std::vector<std::string> vecArgs;
    bool bFirstListed;
    // The line before "pWatchDir" says what failed and why; the failing
    // argument follows.
    const char* pszWhy;
};

const FAILURE_CASE s_aFailureCases[] = {
    {"MissingAfterValid", {"@w", "@missing", "@w2"}, true, "CreateFileW failed: error 2, '"},
    {"FileAfterValid", {"@w", "@file", "@w2"}, true, "CreateFileW failed: error 267, '"},
    {"TooLongAfterValid", {"@w", "@long", "@w2"}, true, "MultiByteToWideChar failed: error 122, '"},
    {"MissingFirst", {"--recursive", "@missing", "@w"}, false, "CreateFileW failed: error 2, '"},
};

// A failure names the case instead of dumping its bytes.
void PrintTo(const FAILURE_CASE& c, std::ostream* pOut) { *pOut << c.pszName; }

class E2E_FAILURE : public E2E, public ::testing::WithParamInterface<FAILURE_CASE> {};

}  // namespace

TEST_P(E2E_FAILURE, DirectoryThatCannotStartEndsWithMinusOne) {
    const FAILURE_CASE& c = GetParam();
    m_tree.Make("w/a.txt");
    m_tree.Make("w2/");
    m_tree.Make("file.txt");
    std::vector<std::string> vecArgs;
    std::string strFailing;
    for (const std::string& strArg : c.vecArgs) {
        if (strArg == "@w" || strArg == "@w2")
            vecArgs.push_back(ProgramPath((m_tree / strArg.substr(1)).string()));
        else if (strArg == "@file")
            vecArgs.push_back(ProgramPath((m_tree / "file.txt").string()));
        else if (strArg == "@missing")
            vecArgs.push_back(ProgramPath((m_tree / "missing").string()));
        else if (strArg == "@long")
            vecArgs.push_back(ProgramPath((m_tree / std::string(300, 'l')).string()));
        else
            vecArgs.push_back(strArg);
        if (strArg == "@missing" || strArg == "@file" || strArg == "@long")
            strFailing = vecArgs.back();
    }

    ASSERT_TRUE(m_child.Start(vecArgs));
    if (c.bFirstListed) {
        ASSERT_TRUE(m_child.ExpectListing((m_tree / "w").string(), {"a.txt"}));
    }
    ASSERT_TRUE(m_child.ExpectLine(Exact(c.pszWhy + strFailing + "'")));
    ASSERT_TRUE(m_child.ExpectLine(Exact("pWatchDir")));
    ASSERT_TRUE(m_child.WaitExit());
    EXPECT_TRUE(m_child.ExitedWith(255));  // -1
    // Nothing after the failing directory was started.
    EXPECT_FALSE(
        _AnyLine(m_child.Lines(), Exact("items[0]: |" + ProgramPath((m_tree / "w2").string()))));
    if (!c.bFirstListed) {
        EXPECT_FALSE(_AnyLine(m_child.Lines(), Prefix("count: ")));
    }
    _ExpectNoStderr(m_child);
}

INSTANTIATE_TEST_SUITE_P(Arguments, E2E_FAILURE, ::testing::ValuesIn(s_aFailureCases), CASE_NAME());

// ------------------------------------------------------------ paths and names

TEST_F(E2E, RelativePathIsListedAndReportedAbsolute) {
    m_tree.Make("w/a.txt");
    const std::string strW = (m_tree / "w").string();
    for (const char* pszArg : {"w", "./w", "nowhere/../w"}) {
        SCOPED_TRACE(pszArg);
        SHELLWATCH_CHILD child;
        CHILD_OPTIONS options;
        options.strCwd = m_tree.Path().string();
        ASSERT_TRUE(child.Start({pszArg}, options));
        ASSERT_TRUE(child.ExpectListing(strW, {"a.txt"}));
        ASSERT_TRUE(child.WaitArmed(1));
        fs::rename(strW + "/a.txt", strW + "/b.txt");
        ASSERT_TRUE(child.ExpectLine(
            Exact(NotifyLine("SHCNE_RENAMEITEM", strW + "/a.txt", (strW + "/b.txt").c_str()))));
        fs::rename(strW + "/b.txt", strW + "/a.txt");
        ASSERT_TRUE(child.ExpectLine(
            Exact(NotifyLine("SHCNE_RENAMEITEM", strW + "/b.txt", (strW + "/a.txt").c_str()))));
        _ExpectOrderlyCtrlC(child);
    }
}

namespace {

struct NAME_CASE {
    const char* pszName;
    std::string strText;  // used in the watched directory's name and its entries
    bool bPosixOnly;
};

const NAME_CASE s_aNameCases[] = {
    {"Spaces", "with  two spaces", false},
    // The Windows build takes its arguments in the ANSI code page and writes
    // in the locale's, so only the POSIX build round-trips any text.
    {"NonAscii",
     "Gr\xc3\xbc\xc3\x9f"
     "e \xe6\x97\xa5\xe6\x9c\xac",
     true},
    // Not UTF-8: the bytes must come back out exactly as they went in; names
    // that are no text exist only on POSIX.
    {"InvalidEncoding", "bad\xff\xfe-\xc3(", true},
};

// A failure names the case instead of dumping its bytes.
void PrintTo(const NAME_CASE& c, std::ostream* pOut) { *pOut << c.pszName; }

class E2E_NAME : public E2E, public ::testing::WithParamInterface<NAME_CASE> {};

}  // namespace

TEST_P(E2E_NAME, SurvivesArgumentListingAndNotification) {
    const NAME_CASE& c = GetParam();
    if (c.bPosixOnly) {
        SKIP_UNLESS_POSIX("only UTF-8 arguments and output carry every name as it is");
    }
    const std::string strW = (m_tree / ("dir " + c.strText)).string();
    m_tree.Make("dir " + c.strText + "/" + c.strText + ".txt");

    ASSERT_TRUE(m_child.Start({ProgramPath(strW)}));
    ASSERT_TRUE(m_child.ExpectListing(strW, {c.strText + ".txt"}));
    ASSERT_TRUE(m_child.WaitArmed(1));
    _Touch(strW + "/new " + c.strText);
    ASSERT_TRUE(m_child.ExpectLine(Exact(NotifyLine("SHCNE_CREATE", strW + "/new " + c.strText))));
    fs::create_directory(strW + "/" + c.strText + " dir");
    ASSERT_TRUE(
        m_child.ExpectLine(Exact(NotifyLine("SHCNE_MKDIR", strW + "/" + c.strText + " dir"))));
    fs::remove(strW + "/" + c.strText + ".txt");
    ASSERT_TRUE(
        m_child.ExpectLine(Exact(NotifyLine("SHCNE_DELETE", strW + "/" + c.strText + ".txt"))));
    _ExpectOrderlyCtrlC(m_child);
}

INSTANTIATE_TEST_SUITE_P(Names, E2E_NAME, ::testing::ValuesIn(s_aNameCases), CASE_NAME());

// ------------------------------------------------------------ console control

TEST_F(E2E, CtrlCEndsInOrderWithQuit) {
    m_tree.Make("w/");
    ASSERT_TRUE(m_child.Start({ProgramPath((m_tree / "w").string())}));
    ASSERT_TRUE(m_child.WaitArmed(1));
    _ExpectOrderlyCtrlC(m_child);
}

TEST_F(E2E, OtherConsoleSignalsEndAtOnceWithoutQuit) {
    SKIP_UNLESS_POSIX("the end by a signal is seen only in a POSIX exit status");
    m_tree.Make("w/");
    // SIGQUIT is Ctrl+Break; SIGHUP a closed console; SIGTERM a shut-down.
    for (int iSignal : {SIGQUIT, SIGHUP, SIGTERM}) {
        SCOPED_TRACE(strsignal(iSignal));
        SHELLWATCH_CHILD child;
        ASSERT_TRUE(child.Start({ProgramPath((m_tree / "w").string())}));
        ASSERT_TRUE(child.WaitArmed(1));
        child.Signal(iSignal);
        ASSERT_TRUE(child.WaitExit());
        EXPECT_TRUE(child.KilledBy(iSignal));
        EXPECT_FALSE(_AnyLine(child.Lines(), Exact("quit")));
        EXPECT_FALSE(_AnyLine(child.Lines(), Exact("_RequestAllTerminationAPC")));
    }
}

// nohup, or closing the terminal of a program nohup started: the signals it
// was started with ignored never reach it, and Ctrl+C still ends it in order.
TEST_F(E2E, SignalsIgnoredAtStartStayIgnored) {
    m_tree.Make("w/");
    CHILD_OPTIONS options;
    options.vecIgnoredSignals = {SIGHUP, SIGTERM};
    ASSERT_TRUE(m_child.Start({ProgramPath((m_tree / "w").string())}, options));
    ASSERT_TRUE(m_child.WaitArmed(1));
    m_child.Signal(SIGHUP);
    m_child.Signal(SIGTERM);
    // Still watching once the signals were delivered; had either been taken,
    // it would end the process before the Ctrl+C below, which comes later.
    m_tree.Make("w/after.txt");
    ASSERT_TRUE(
        m_child.ExpectLine(Exact(NotifyLine("SHCNE_CREATE", (m_tree / "w/after.txt").string()))));
    _ExpectOrderlyCtrlC(m_child);
}

// ------------------------------------------------------------ a watch that ends

TEST_F(E2E, RemovedWatchedDirectoryAbortsAndTheProgramLivesOn) {
    SKIP_UNLESS_POSIX("Wine does not end a read whose directory is removed");
    const std::string strGone = (m_tree / "gone").string(), strKept = (m_tree / "kept").string();
    m_tree.Make("gone/f.txt");
    m_tree.Make("kept/");
    ASSERT_TRUE(m_child.Start({ProgramPath(strGone), ProgramPath(strKept)}));
    ASSERT_TRUE(m_child.WaitArmed(2));

    fs::remove_all(strGone);
    ASSERT_TRUE(m_child.ExpectLine(Exact("ABORT")));
    _Touch(strKept + "/after.txt");
    ASSERT_TRUE(m_child.ExpectLine(Exact(NotifyLine("SHCNE_CREATE", strKept + "/after.txt"))));
    _ExpectOrderlyCtrlC(m_child);
}

TEST_F(E2E, BurstOfChangesIsSurvivedAndLaterChangesReported) {
    const std::string strW = (m_tree / "w").string();
    m_tree.Make("w/");
    ASSERT_TRUE(m_child.Start({ProgramPath(strW)}));
    ASSERT_TRUE(m_child.WaitArmed(1));

    constexpr int cFiles = 5000;
    char szName[32];
    for (int i = 0; i < cFiles; i++) {
        snprintf(szName, sizeof szName, "/f%05d", i);
        _Touch(strW + szName);
    }
    // Changes lost in the burst may be summed up as an update of the
    // directory, but the watch must go on. A file made while the program is
    // still behind may be among the lost, so new ones are made until one is
    // reported: that one was made after the watch caught up.
    const std::string strReported =
        "SHChangeNotify: SHCNE_CREATE, '" + ProgramPath(strW + "/after-");
    const auto tEnd = std::chrono::steady_clock::now() + LineDeadline() * 6;
    for (int i = 0;; i++) {
        _Touch(strW + "/after-" + std::to_string(i));
        auto result = m_child.ExpectLine(Prefix(strReported), LineDeadline() / 5);
        if (result) break;
        ASSERT_LT(std::chrono::steady_clock::now(), tEnd) << result.message();
    }
    EXPECT_FALSE(_AnyLine(m_child.Lines(), Exact("ABORT")));
    _ExpectOrderlyCtrlC(m_child);
}

TEST_F(E2E, CtrlCEndsInOrderWhileChangesKeepComing) {
    const std::string strW = (m_tree / "w").string();
    m_tree.Make("w/");
    ASSERT_TRUE(m_child.Start({ProgramPath(strW)}));
    ASSERT_TRUE(m_child.WaitArmed(1));

    // Changes that never pause: the worker must still get round to the
    // request that ends it, and end with it.
    std::atomic<bool> bStop{false};
    std::thread writer([&] {
        for (int i = 0; !bStop; i++) {
            const std::string strFile = strW + "/storm-" + std::to_string(i % 64);
            _Touch(strFile);
            unlink(strFile.c_str());
        }
    });
    auto result = m_child.ExpectLine(Prefix("SHChangeNotify: SHCNE_CREATE, '"));
    if (result) _ExpectOrderlyCtrlC(m_child);
    bStop = true;
    writer.join();
    ASSERT_TRUE(result);
}

// ------------------------------------------------------------ help

TEST_F(E2E, HelpPrintsUsageAndExitsZero) {
    m_tree.Make("w/");
    const std::vector<std::vector<std::string>> aArgs = {
        {"--help"},
        {"-h"},
        {ProgramPath((m_tree / "w").string()), "--help"},
        {"--recursive", ProgramPath((m_tree / "missing").string()), "-h"}};
    for (const std::vector<std::string>& vecArgs : aArgs) {
        SCOPED_TRACE(vecArgs.front() + " ... " + vecArgs.back());
        SHELLWATCH_CHILD child;
        ASSERT_TRUE(child.Start(vecArgs));
        ASSERT_TRUE(child.WaitExit());
        EXPECT_TRUE(child.ExitedWith(0));
        ASSERT_FALSE(child.Lines().empty());
        EXPECT_EQ(child.Lines().front().rfind("Usage:", 0), 0u) << child.Lines().front();
        for (const char* pszTopic :
             {"--recursive", "SHChangeNotify", "SHCNE_UPDATEDIR", "255", "254", "253"})
            EXPECT_TRUE(_AnyLine(child.Lines(), Contains(pszTopic))) << pszTopic;
        // Help stands alone: no banner, no worker, no listing.
        for (const char* pszStart : {"Press Ctrl+C", "thread_proc", "count: "})
            EXPECT_FALSE(_AnyLine(child.Lines(), Prefix(pszStart))) << pszStart;
    }
}

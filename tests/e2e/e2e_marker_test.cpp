// Changes lost behind the kernel's one overflow marker. The kernel queues a
// single marker while it is unread: a program stopped twice (a job stopped
// and resumed, a debugger) reads part of a full queue between the stops, the
// queue fills again behind the marker it has not yet reached, and those
// later losses get no marker of their own. What the kernel kept after its
// marker must then be left to the resync, whose listing is newer: the lines
// still add up to the directory, and a recursive watch still watches every
// directory of its tree.
//
// The pause between the stops lasts a random few milliseconds, named in
// every failure: long enough, mostly, for the program to read a part of the
// queue (it then blocks on its own output, which nobody reads meanwhile).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "e2e_harness.h"
#include "e2e_replay.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* s_pszPosixReason =
    "the kernel's overflow marker is read by our own layer; Wine reads inotify its own way";

void _MakeFile(const std::string& strPath) {
    close(open(strPath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
}

// fs.inotify.max_queued_events, or 0 when it cannot be read.
long _KernelQueueLength() {
    long cEvents = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> cEvents;
    return cEvents;
}

// The flood's files: strDir/f000000 ... as many as cFiles.
std::string _FloodName(const std::string& strDir, long i) {
    std::string strNumber = std::to_string(i);
    return strDir + "/f" + std::string(6 - std::min<size_t>(6, strNumber.size()), '0') + strNumber;
}

// The first stop fills the kernel's queue with cFiles creations, its marker
// after them; the program runs for msPause; the second stop makes fnSecond's
// changes, which are to pass what the program read meanwhile.
void _PauseTwice(SHELLWATCH_CHILD& child, const std::string& strDir, long cFiles,
                 std::chrono::milliseconds msPause, const std::function<void()>& fnSecond) {
    child.Signal(SIGSTOP);
    for (long i = 0; i < cFiles; i++) _MakeFile(_FloodName(strDir, i));
    child.Signal(SIGCONT);
    std::this_thread::sleep_for(msPause);
    child.Signal(SIGSTOP);
    fnSecond();
    child.Signal(SIGCONT);
}

class E2E_MARKER : public ::testing::Test {
protected:
    void SetUp() override {
        if (IsWineStyle()) GTEST_SKIP() << s_pszPosixReason;
        m_cQueue = _KernelQueueLength();
        if (m_cQueue <= 0 || m_cQueue > 200000)
            GTEST_SKIP() << "fs.inotify.max_queued_events is " << m_cQueue
                         << ": too many to overflow";
        std::random_device device;
        m_msPause = std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 8)(device));
        RecordProperty("pause_ms", static_cast<int>(m_msPause.count()));
    }
    // Reads until the program has written nothing for a second.
    void _WaitQuiet() {
        while (m_child.ExpectLine(Prefix(""), std::chrono::milliseconds(1000))) {
        }
    }
    std::string _Pause() const { return "paused " + std::to_string(m_msPause.count()) + " ms"; }

    TEMP_DIR m_tree;
    SHELLWATCH_CHILD m_child;
    long m_cQueue = 0;
    std::chrono::milliseconds m_msPause{0};
};

// Made behind the unread marker, removed or turned into the other kind with
// the change lost: no line may bring back what the listing found gone.
TEST_F(E2E_MARKER, TheLinesAddUpAfterChangesLostBehindTheUnreadMarker) {
    SCOPED_TRACE(_Pause());
    const std::string strW = (m_tree / "w").string();
    m_tree.Make("w/kept.txt");
    m_tree.Make("w/d/");
    ASSERT_TRUE(m_child.Start({ProgramPath(strW)}));
    ASSERT_TRUE(m_child.WaitArmed(1));

    const long cFiles = m_cQueue + 1000;
    _PauseTwice(m_child, strW, cFiles, m_msPause, [&] {
        fs::create_directory(strW + "/x0");
        _MakeFile(strW + "/y0");
        fs::rename(strW + "/kept.txt", strW + "/moved.txt");
        // More than the program can have read: the rest is lost.
        for (long i = 0; i < cFiles; i += 2) unlink(_FloodName(strW, i).c_str());
        fs::remove(strW + "/x0");
        unlink((strW + "/y0").c_str());
        fs::create_directory(strW + "/y0");
        fs::remove(strW + "/d");
        _MakeFile(strW + "/d");
    });
    ASSERT_TRUE(m_child.ExpectLine(Exact(NotifyDirLine("SHCNE_UPDATEDIR", strW))));

    // Until it agrees (the program may still be catching up), then quiet, so
    // that a wrong line written after an agreeing moment is caught too.
    m_child.WaitUntil(
        [&](const std::vector<std::string>& vecLines) {
            return ReplayDirectory(vecLines, strW).entries == ListDirectory(strW);
        },
        "the replay of " + strW + " to agree with it", LineDeadline() * 3);
    _WaitQuiet();
    const REPLAY_RESULT replay = ReplayDirectory(m_child.Lines(), strW);
    EXPECT_TRUE(replay.bListed);
    EXPECT_EQ("", DescribeDifferences(replay.entries, ListDirectory(strW)).substr(0, 4000));
    EXPECT_EQ(std::vector<std::string>{}, replay.vecContradictions);

    m_child.Signal(SIGINT);
    ASSERT_TRUE(m_child.WaitExit());
    EXPECT_TRUE(m_child.ExitedWith(0));
}

// A subtree moved out behind the unread marker (that move kept) and back
// (lost): a recursive watch goes on watching it, all the way down, as it
// does the directories made in the same window.
TEST_F(E2E_MARKER, ASubtreeMovedOutAndBackBehindTheUnreadMarkerIsStillWatched) {
    SCOPED_TRACE(_Pause());
    const std::string strW = (m_tree / "w").string();
    const std::string strOut = (m_tree / "out").string();
    m_tree.Make("w/sub/deep/");
    m_tree.Make("out/");
    ASSERT_TRUE(m_child.Start({"--recursive", ProgramPath(strW)}));
    ASSERT_TRUE(m_child.WaitArmed(1));

    const long cFiles = m_cQueue + 1000;
    _PauseTwice(m_child, strW, cFiles, m_msPause, [&] {
        fs::rename(strW + "/sub", strOut + "/sub");
        fs::create_directories(strW + "/made/below");
        for (long i = 0; i < cFiles; i++) unlink(_FloodName(strW, i).c_str());
        fs::rename(strOut + "/sub", strW + "/sub");
    });
    const std::string strUpdate = NotifyDirLine("SHCNE_UPDATEDIR", strW);
    ASSERT_TRUE(m_child.ExpectLine(Exact(strUpdate)));
    _WaitQuiet();

    for (const char* pszProbe : {"sub/probe", "sub/deep/probe", "made/below/probe"}) {
        _MakeFile(strW + "/" + pszProbe);
        EXPECT_TRUE(m_child.ExpectLine(Exact(strUpdate))) << pszProbe << " is not watched";
        _WaitQuiet();
    }

    m_child.Signal(SIGINT);
    ASSERT_TRUE(m_child.WaitExit());
    EXPECT_TRUE(m_child.ExitedWith(0));
}

}  // namespace

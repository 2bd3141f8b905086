#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "encoding/encoding.h"
#include "locale_scope.h"
#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace {

struct FOUND {
    std::wstring wstrName;
    WIN32_FIND_DATAW data;
};

std::vector<FOUND> _Enumerate(const std::string& strDir) {
    std::vector<FOUND> vFound;
    std::string strPattern = strDir + "/*";
    std::wstring wstrPattern = PosixWideFromBytes(strPattern.data(), strPattern.size());
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW(wstrPattern.c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "FindFirstFileW failed with " << GetLastError();
        return vFound;
    }
    do {
        vFound.push_back({data.cFileName, data});
    } while (FindNextFileW(hFind, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(hFind));
    return vFound;
}

void _WriteFile(const std::string& strPath, const std::string& strContent) {
    FILE* pFile = fopen(strPath.c_str(), "wb");
    ASSERT_NE(pFile, nullptr) << strPath;
    fwrite(strContent.data(), 1, strContent.size(), pFile);
    fclose(pFile);
}

// One entry of each kind: a file, a directory, a link to each, and a link
// to nothing.
void _MakeOneOfEachKind(const TEMP_DIR& temp) {
    _WriteFile(temp / "file", "hello");
    ASSERT_EQ(mkdir((temp / "sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink("sub", (temp / "to-dir").c_str()), 0);
    ASSERT_EQ(symlink("file", (temp / "to-file").c_str()), 0);
    ASSERT_EQ(symlink("missing", (temp / "dangling").c_str()), 0);
}

uint64_t _Ticks(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

TEST(Find, EmptyDirectoryYieldsDotAndDotDotOnly) {
    TEMP_DIR temp;
    std::vector<FOUND> vFound = _Enumerate(temp.Path());
    ASSERT_EQ(vFound.size(), 2u);
    EXPECT_EQ(vFound[0].wstrName, L".");
    EXPECT_EQ(vFound[1].wstrName, L"..");
    EXPECT_EQ(vFound[0].data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(vFound[1].data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
}

TEST(Find, EveryKindOfEntryCarriesItsAttributes) {
    TEMP_DIR temp;
    ASSERT_NO_FATAL_FAILURE(_MakeOneOfEachKind(temp));

    std::vector<FOUND> vFound = _Enumerate(temp.Path());
    ASSERT_GE(vFound.size(), 2u);
    EXPECT_EQ(vFound[0].wstrName, L".");
    EXPECT_EQ(vFound[1].wstrName, L"..");
    std::map<std::wstring, WIN32_FIND_DATAW> mapByName;
    for (const FOUND& found : vFound) {
        EXPECT_TRUE(mapByName.emplace(found.wstrName, found.data).second)
            << "given twice: " << PosixBytesFromWide(found.wstrName.c_str());
    }
    ASSERT_EQ(mapByName.size(), 7u);

    // clang-format off
    const std::map<std::wstring, DWORD> mapExpected = {
        {L"file", FILE_ATTRIBUTE_NORMAL},
        {L"sub", FILE_ATTRIBUTE_DIRECTORY},
        {L"to-dir", FILE_ATTRIBUTE_REPARSE_POINT},  // an item, whatever it points at
        {L"to-file", FILE_ATTRIBUTE_REPARSE_POINT},
        {L"dangling", FILE_ATTRIBUTE_REPARSE_POINT},
    };
    // clang-format on
    for (const auto& expected : mapExpected) {
        ASSERT_EQ(mapByName.count(expected.first), 1u)
            << PosixBytesFromWide(expected.first.c_str());
        EXPECT_EQ(mapByName[expected.first].dwFileAttributes, expected.second)
            << PosixBytesFromWide(expected.first.c_str());
    }

    // Only names and kinds are given: sizes and times stay 0 for every entry,
    // whatever a stat would have said.
    for (const auto& byName : mapByName) {
        const WIN32_FIND_DATAW& data = byName.second;
        SCOPED_TRACE(PosixBytesFromWide(byName.first.c_str()));
        EXPECT_EQ(data.nFileSizeHigh, 0u);
        EXPECT_EQ(data.nFileSizeLow, 0u);
        EXPECT_EQ(_Ticks(data.ftCreationTime), 0u);
        EXPECT_EQ(_Ticks(data.ftLastAccessTime), 0u);
        EXPECT_EQ(_Ticks(data.ftLastWriteTime), 0u);
    }
}

// A file system whose readdir gives no kind (DT_UNKNOWN) is asked per entry;
// a link is a link whatever it points at, as inotify reports it.
TEST(DirectoryEntries, TheKindComesFromTheFileSystemWhenReaddirGivesNone) {
    TEMP_DIR temp;
    ASSERT_NO_FATAL_FAILURE(_MakeOneOfEachKind(temp));
    int iDirFd = open(temp.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(iDirFd, 0);

    struct CASE {
        const char* pszName;
        unsigned char bType;
        POSIX_ENTRY_KIND eExpected;
    };
    const CASE aCases[] = {
        {"file", DT_UNKNOWN, POSIX_ENTRY_ITEM},
        {"sub", DT_UNKNOWN, POSIX_ENTRY_DIRECTORY},
        {"to-dir", DT_UNKNOWN, POSIX_ENTRY_LINK},
        {"to-file", DT_UNKNOWN, POSIX_ENTRY_LINK},
        {"dangling", DT_UNKNOWN, POSIX_ENTRY_LINK},
        {"to-dir", DT_LNK, POSIX_ENTRY_LINK},
        {"to-file", DT_LNK, POSIX_ENTRY_LINK},
        // readdir's word is taken as it is: the file system is not asked.
        {"file", DT_DIR, POSIX_ENTRY_DIRECTORY},
        // Gone between readdir and the look: still an item, not a failure.
        {"vanished", DT_UNKNOWN, POSIX_ENTRY_ITEM},
        {"vanished", DT_REG, POSIX_ENTRY_ITEM},
        {"vanished-link", DT_LNK, POSIX_ENTRY_LINK},
    };
    for (const CASE& c : aCases) {
        EXPECT_EQ(PosixEntryKind(iDirFd, c.pszName, c.bType), c.eExpected)
            << c.pszName << " of type " << static_cast<int>(c.bType);
    }
    close(iDirFd);
}

// The loop every reader of a directory uses: each entry once, "." and ".."
// never, each with its kind, whether the directory is named by its path or
// handed over open.
TEST(DirectoryEntries, EachEntryComesOnceWithItsKind) {
    TEMP_DIR temp;
    ASSERT_NO_FATAL_FAILURE(_MakeOneOfEachKind(temp));
    const std::map<std::string, POSIX_ENTRY_KIND> mapExpected = {
        {"file", POSIX_ENTRY_ITEM},    {"sub", POSIX_ENTRY_DIRECTORY}, {"to-dir", POSIX_ENTRY_LINK},
        {"to-file", POSIX_ENTRY_LINK}, {"dangling", POSIX_ENTRY_LINK},
    };

    for (bool bByPath : {true, false}) {
        SCOPED_TRACE(bByPath ? "by path" : "by descriptor");
        std::map<std::string, POSIX_ENTRY_KIND> mapFound;
        auto fnEntry = [&](const POSIX_DIR_ENTRY& entry) {
            EXPECT_TRUE(mapFound.emplace(entry.pszName, entry.eKind).second)
                << "given twice: " << entry.pszName;
            // The descriptor given is the directory's, for a look of one's own.
            struct stat st;
            EXPECT_EQ(fstatat(entry.iDirFd, entry.pszName, &st, AT_SYMLINK_NOFOLLOW), 0)
                << entry.pszName;
            return true;
        };
        int iDirFd = -1;
        int iError;
        if (bByPath) {
            iError = PosixForEachDirectoryEntry(temp.Path().c_str(), fnEntry);
        } else {
            iDirFd = open(temp.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(iDirFd, 0);
            iError = PosixForEachDirectoryEntry(iDirFd, fnEntry);
        }
        EXPECT_EQ(iError, 0);
        EXPECT_EQ(mapFound, mapExpected);
        // The descriptor handed over is closed with the directory.
        if (!bByPath) {
            EXPECT_EQ(fcntl(iDirFd, F_GETFD), -1);
        }
    }
}

TEST(DirectoryEntries, TheReaderStopsWhenAskedAndSaysWhyItCouldNotStart) {
    TEMP_DIR temp;
    for (const char* pszName : {"a", "b", "c"}) _WriteFile(temp / pszName, "");
    int cSeen = 0;
    EXPECT_EQ(PosixForEachDirectoryEntry(temp.Path().c_str(),
                                         [&](const POSIX_DIR_ENTRY& entry) {
                                             ++cSeen;
                                             // A look that fails is the caller's own business,
                                             // not the loop's failure.
                                             struct stat st;
                                             fstatat(entry.iDirFd, "missing", &st, 0);
                                             return false;
                                         }),
              0);
    EXPECT_EQ(cSeen, 1);

    auto fnNever = [](const POSIX_DIR_ENTRY& entry) {
        ADD_FAILURE() << "given " << entry.pszName;
        return true;
    };
    EXPECT_EQ(PosixForEachDirectoryEntry((temp / "missing").c_str(), fnNever), ENOENT);
    EXPECT_EQ(PosixForEachDirectoryEntry((temp / "a").c_str(), fnNever), ENOTDIR);
    // A descriptor that is no directory is refused, and closed all the same.
    int iFileFd = open((temp / "a").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(iFileFd, 0);
    EXPECT_EQ(PosixForEachDirectoryEntry(iFileFd, fnNever), ENOTDIR);
    EXPECT_EQ(fcntl(iFileFd, F_GETFD), -1);
}

// More entries than one read of the directory takes: each comes once, by
// the loop and by FindNextFileW alike.
TEST(DirectoryEntries, ADirectoryOfManyReadsGivesEachEntryOnce) {
    TEMP_DIR temp;
    const std::string strPad(60, 'x');  // 2,000 entries of ~80 bytes: several 32 KiB reads
    std::map<std::string, int> mapExpected;
    for (int i = 0; i < 2000; ++i) {
        const std::string strName = strPad + std::to_string(i);
        _WriteFile(temp / strName, "");
        mapExpected[strName] = 1;
    }
    std::map<std::string, int> mapLooped;
    EXPECT_EQ(PosixForEachDirectoryEntry(temp.Path().c_str(),
                                         [&](const POSIX_DIR_ENTRY& entry) {
                                             ++mapLooped[entry.pszName];
                                             return true;
                                         }),
              0);
    EXPECT_EQ(mapLooped, mapExpected);
    std::map<std::string, int> mapFound;
    for (const FOUND& found : _Enumerate(temp.Path()))
        if (found.wstrName != L"." && found.wstrName != L"..")
            ++mapFound[PosixBytesFromWide(found.wstrName.c_str())];
    EXPECT_EQ(mapFound, mapExpected);
}

// A link count is taken for "no subdirectory" only where it is known to mean
// that; everything else, whatever the file system, is "list it".
TEST(DirectoryEntries, OnlyALinkCountTrustedSaysADirectoryHoldsNone) {
    TEMP_DIR temp;
    ASSERT_NO_FATAL_FAILURE(_MakeOneOfEachKind(temp));  // "sub" is empty
    ASSERT_EQ(mkdir((temp / "parent").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((temp / "parent/child").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((temp / "files").c_str(), 0700), 0);
    _WriteFile(temp / "files/a", "");
    ASSERT_EQ(symlink("files", (temp / "files-link").c_str()), 0);

    POSIX_LINK_COUNTS counts;
    const bool bEmpty = PosixHoldsNoDirectory((temp / "sub").c_str(), &counts);
    ASSERT_TRUE(counts.bKnown);
    // ext4, XFS and tmpfs (where the temporary directory usually is) count
    // subdirectories; a file system that does not is never taken at its word.
    EXPECT_EQ(bEmpty, counts.bCounts);
    struct CASE {
        const char* pszName;
        bool bExpected;
    };
    const CASE aCases[] = {
        {"files", counts.bCounts},  // files are no subdirectories
        {"parent", false},         {"parent/child", counts.bCounts},
        {"files-link", false},  // a link, whatever it leads to
        {"file", false},           {"missing", false},
    };
    for (const CASE& c : aCases)
        EXPECT_EQ(PosixHoldsNoDirectory((temp / c.pszName).c_str(), &counts), c.bExpected)
            << c.pszName;
    // What was learnt of another file system is not taken for this one's.
    POSIX_LINK_COUNTS other;
    other.dev = counts.dev + 1;
    other.bKnown = true;
    other.bCounts = true;
    EXPECT_EQ(PosixHoldsNoDirectory((temp / "sub").c_str(), &other), counts.bCounts);
    EXPECT_EQ(other.dev, counts.dev);
}

TEST(Find, AnUndecodableNameComesBackAsTheSameItem) {
    for (const char* pszLocale : g_apszTestLocales) {
        LOCALE_SCOPE locale(pszLocale);
        if (!locale.Ok()) GTEST_SKIP() << "locale " << pszLocale << " is not installed";
        TEMP_DIR temp;
        const std::string strName = "bad\xff\xfe\xc3\xa9.txt";
        _WriteFile(temp / strName, "x");

        std::vector<FOUND> vFound = _Enumerate(temp.Path());
        ASSERT_EQ(vFound.size(), 3u) << "locale " << pszLocale;
        EXPECT_EQ(PosixBytesFromWide(vFound[2].wstrName.c_str()), strName);

        // The name as the program would form it: directory path joined with it.
        WCHAR wszPath[MAX_PATH];
        std::wstring wstrDir =
            PosixWideFromBytes(temp.Path().native().data(), temp.Path().native().size());
        lstrcpynW(wszPath, wstrDir.c_str(), MAX_PATH);
        ASSERT_TRUE(PathAppendW(wszPath, vFound[2].wstrName.c_str()));
        struct stat st;
        EXPECT_EQ(lstat(PosixBytesFromWide(wszPath).c_str(), &st), 0) << "locale " << pszLocale;
    }
}

TEST(Find, FailuresSetTheLastError) {
    TEMP_DIR temp;
    WIN32_FIND_DATAW data;
    std::string strMissing = temp / "missing/*";
    std::wstring wstrMissing = PosixWideFromBytes(strMissing.data(), strMissing.size());
    EXPECT_EQ(FindFirstFileW(wstrMissing.c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    _WriteFile(temp / "file", "");
    std::string strFile = temp / "file/*";
    std::wstring wstrFile = PosixWideFromBytes(strFile.data(), strFile.size());
    EXPECT_EQ(FindFirstFileW(wstrFile.c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    std::string strOther = temp / "*.txt";
    std::wstring wstrOther = PosixWideFromBytes(strOther.data(), strOther.size());
    EXPECT_EQ(FindFirstFileW(wstrOther.c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// The descriptors the process has open.
size_t _OpenDescriptors() {
    size_t c = 0;
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) return 0;
    while (readdir(pDir) != nullptr) c++;
    closedir(pDir);
    return c;
}

TEST(Find, AHandleInUseIsReleasedByItsCloseAndAFailedLookupHoldsNothing) {
    TEMP_DIR temp;
    for (const char* pszName : {"a", "b", "c"}) _WriteFile(temp / pszName, "");
    std::string strPattern = temp / "*";
    std::wstring wstrPattern = PosixWideFromBytes(strPattern.data(), strPattern.size());
    const size_t cBefore = _OpenDescriptors();
    ASSERT_NE(cBefore, 0u);
    // Two enumerations in turn on one thread: each handle is found again
    // and again, and its directory is closed with it.
    for (int iRound = 0; iRound < 2; iRound++) {
        WIN32_FIND_DATAW data;
        HANDLE hFind = FindFirstFileW(wstrPattern.c_str(), &data);
        ASSERT_NE(hFind, INVALID_HANDLE_VALUE);
        int cFound = 1;
        while (FindNextFileW(hFind, &data)) cFound++;
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_EQ(cFound, 5);  // ".", ".." and the three
        EXPECT_EQ(_OpenDescriptors(), cBefore + 1);
        ASSERT_TRUE(FindClose(hFind));
        EXPECT_EQ(_OpenDescriptors(), cBefore) << "round " << iRound;
        EXPECT_FALSE(FindNextFileW(hFind, &data));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // A handle closed by another thread is refused to the one using it.
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW(wstrPattern.c_str(), &data);
    ASSERT_NE(hFind, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(FindNextFileW(hFind, &data));
    std::thread closer([hFind] { EXPECT_TRUE(FindClose(hFind)); });
    closer.join();
    EXPECT_FALSE(FindNextFileW(hFind, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(_OpenDescriptors(), cBefore);
}

TEST(Find, AClosedHandleIsRefused) {
    TEMP_DIR temp;
    std::string strPattern = temp / "*";
    std::wstring wstrPattern = PosixWideFromBytes(strPattern.data(), strPattern.size());
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW(wstrPattern.c_str(), &data);
    ASSERT_NE(hFind, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(FindClose(hFind));
    EXPECT_FALSE(FindNextFileW(hFind, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindClose(hFind));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace

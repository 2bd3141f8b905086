#include "e2e_replay.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "e2e_harness.h"

namespace {

const char c_szNotify[] = "SHChangeNotify: ";

struct NOTIFY_LINE {
    std::string strEvent;
    std::string strPath1;
    std::string strPath2;  // "(null)" when absent, empty for the one-path form
};

bool _ParseNotify(const std::string& strLine, NOTIFY_LINE* pNotify) {
    if (strLine.rfind(c_szNotify, 0) != 0) return false;
    const size_t iEvent = sizeof c_szNotify - 1;
    const size_t iComma = strLine.find(", '", iEvent);
    if (iComma == std::string::npos || strLine.back() != '\'') return false;
    pNotify->strEvent = strLine.substr(iEvent, iComma - iEvent);
    const std::string strRest = strLine.substr(iComma + 3, strLine.size() - iComma - 4);
    const size_t iSecond = strRest.find("', '");
    pNotify->strPath1 = strRest.substr(0, iSecond);
    pNotify->strPath2 = iSecond == std::string::npos ? std::string() : strRest.substr(iSecond + 4);
    return true;
}

// The path of strPath below strRootSpelt (as the program spells the root),
// its parts joined with '/'; empty when the path is not below it or, without
// bTree, not a direct child.
std::string _RelativeName(const std::string& strPath, const std::string& strRootSpelt, bool bTree) {
    const char chSep = IsWineStyle() ? '\\' : '/';
    std::string strPrefix = strRootSpelt;
    if (strPrefix.empty() || strPrefix.back() != chSep) strPrefix += chSep;
    if (strPath.size() <= strPrefix.size() || strPath.compare(0, strPrefix.size(), strPrefix) != 0)
        return std::string();
    std::string strName = strPath.substr(strPrefix.size());
    if (strName.find(chSep) != std::string::npos && !bTree) return std::string();
    std::replace(strName.begin(), strName.end(), chSep, '/');
    return strName;
}

// The entries strictly beneath strName, in order: those whose path begins
// with it and a separator, which the map keeps side by side.
std::pair<ENTRY_KINDS::iterator, ENTRY_KINDS::iterator> _Beneath(ENTRY_KINDS& entries,
                                                                 const std::string& strName) {
    const std::string strPrefix = strName + "/";
    auto itFirst = entries.lower_bound(strPrefix);
    auto itEnd = itFirst;
    while (itEnd != entries.end() && itEnd->first.compare(0, strPrefix.size(), strPrefix) == 0)
        ++itEnd;
    return {itFirst, itEnd};
}

void _DropBeneath(ENTRY_KINDS& entries, const std::string& strName) {
    const auto range = _Beneath(entries, strName);
    entries.erase(range.first, range.second);
}

REPLAY_RESULT _Replay(const std::vector<std::string>& vecLines, const std::string& strRoot,
                      bool bTree) {
    REPLAY_RESULT result;
    const std::string strSpelt = ProgramPath(strRoot);
    const std::string strFirstItem = "items[0]: |" + strSpelt;
    size_t i = 0;
    while (i < vecLines.size() && vecLines[i] != strFirstItem) i++;
    if (i == vecLines.size()) return result;
    result.bListed = true;
    // The rest of the listing: worker lines may stand between its items.
    for (i++; i < vecLines.size(); i++) {
        const std::string& strLine = vecLines[i];
        if (strLine.rfind("items[", 0) != 0) {
            if (strLine.rfind(c_szNotify, 0) == 0 || strLine.rfind("count: ", 0) == 0) break;
            continue;
        }
        const size_t iMark = strLine.find("]: ") + 3;
        const std::string strName = _RelativeName(strLine.substr(iMark + 1), strSpelt, bTree);
        if (!strName.empty()) result.entries[strName] = strLine[iMark] == '|';
    }

    ENTRY_KINDS& entries = result.entries;
    // A removal the resync reported may come again with its record; a
    // removal of the other kind is wrong whenever it comes. Whatever stood
    // beneath the name goes with it.
    const auto remove = [&](const std::string& strName, bool bIsDir, const std::string& strLine) {
        auto it = entries.find(strName);
        if (it == entries.end()) return false;
        if (it->second != bIsDir) result.vecContradictions.push_back(strLine);
        entries.erase(it);
        _DropBeneath(entries, strName);
        return true;
    };
    for (; i < vecLines.size(); i++) {
        NOTIFY_LINE notify;
        if (!_ParseNotify(vecLines[i], &notify)) continue;
        const std::string strName = _RelativeName(notify.strPath1, strSpelt, bTree);
        const std::string& e = notify.strEvent;
        if (e == "SHCNE_CREATE" || e == "SHCNE_MKDIR") {
            if (!strName.empty()) entries[strName] = e == "SHCNE_MKDIR";
        } else if (e == "SHCNE_DELETE" || e == "SHCNE_RMDIR") {
            if (!strName.empty()) remove(strName, e == "SHCNE_RMDIR", vecLines[i]);
        } else if (e == "SHCNE_RENAMEITEM" || e == "SHCNE_RENAMEFOLDER") {
            const bool bIsDir = e == "SHCNE_RENAMEFOLDER";
            const std::string strNew = _RelativeName(notify.strPath2, strSpelt, bTree);
            // What stood beneath the old name, to be carried to the new one.
            ENTRY_KINDS moved;
            if (!strName.empty()) {
                const auto range = _Beneath(entries, strName);
                for (auto it = range.first; it != range.second; ++it)
                    moved[it->first.substr(strName.size())] = it->second;
            }
            // The old half may be unknown (empty) when it was lost, or
            // outside: then the new name arrives alone, and what stands
            // there is kept (a second watch's account of the same rename
            // may have carried its contents already).
            const bool bKnown = !strName.empty() && remove(strName, bIsDir, vecLines[i]);
            if (strNew.empty()) continue;
            if (bKnown) _DropBeneath(entries, strNew);
            entries[strNew] = bIsDir;
            for (const auto& [strRest, bRestIsDir] : moved) entries[strNew + strRest] = bRestIsDir;
        }
    }
    return result;
}

}  // namespace

REPLAY_RESULT ReplayDirectory(const std::vector<std::string>& vecLines, const std::string& strDir) {
    return _Replay(vecLines, strDir, false);
}

REPLAY_RESULT ReplayTree(const std::vector<std::string>& vecLines, const std::string& strRoot) {
    return _Replay(vecLines, strRoot, true);
}

ENTRY_KINDS ListDirectory(const std::string& strDir) {
    ENTRY_KINDS entries;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(strDir, ec)) {
        entries[entry.path().filename().string()] = !entry.is_symlink() && entry.is_directory(ec);
    }
    return entries;
}

ENTRY_KINDS ListTree(const std::string& strRoot) {
    ENTRY_KINDS entries;
    std::error_code ec;
    // Links are not followed, so a link to a directory is an item and its
    // target is never entered.
    for (auto it = std::filesystem::recursive_directory_iterator(strRoot, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string strName = it->path().lexically_relative(strRoot).generic_string();
        entries[strName] = !it->is_symlink() && it->is_directory(ec);
    }
    return entries;
}

std::string DescribeDifferences(const ENTRY_KINDS& replayed, const ENTRY_KINDS& listed) {
    std::string str;
    const auto kind = [](bool bIsDir) { return bIsDir ? "directory" : "item"; };
    for (const auto& [strName, bIsDir] : listed) {
        auto it = replayed.find(strName);
        if (it == replayed.end()) {
            str += "never reported: " + strName + "\n";
        } else if (it->second != bIsDir) {
            str += std::string("reported as ") + kind(it->second) + ", is a " + kind(bIsDir) +
                   ": " + strName + "\n";
        }
    }
    for (const auto& [strName, bIsDir] : replayed) {
        if (listed.count(strName) == 0) str += "reported, not there: " + strName + "\n";
    }
    return str;
}

void WaitQuiet(SHELLWATCH_CHILD& child) {
    while (child.ExpectLine(Prefix(""), std::chrono::milliseconds(1000))) {
    }
}

::testing::AssertionResult ReplayAgrees(SHELLWATCH_CHILD& child, const std::string& strDir,
                                        const REPLAY_CHECK& check) {
    const bool bTree = check.eScope == REPLAY_TREE;
    const auto inside = [&](ENTRY_KINDS entries) {
        if (!check.fnOutside) return entries;
        for (auto it = entries.begin(); it != entries.end();)
            it = check.fnOutside(it->first) ? entries.erase(it) : std::next(it);
        return entries;
    };
    const auto replay = [&](const std::vector<std::string>& vecLines) {
        return _Replay(vecLines, strDir, bTree);
    };
    const auto list = [&] { return inside(bTree ? ListTree(strDir) : ListDirectory(strDir)); };
    child.WaitUntil(
        [&](const std::vector<std::string>& vecLines) {
            return inside(replay(vecLines).entries) == list();
        },
        "the replay of " + strDir + " to agree with it", LineDeadline() * 3);
    WaitQuiet(child);
    const REPLAY_RESULT result = replay(child.Lines());
    if (!result.bListed) return ::testing::AssertionFailure() << "no listing of " << strDir;
    std::string strWrong = DescribeDifferences(inside(result.entries), list());
    for (const std::string& strLine : result.vecContradictions) {
        if (check.bOneWatch) strWrong += "removed as the other kind: " + strLine + "\n";
    }
    if (strWrong.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << strDir << ":\n" << strWrong.substr(0, 4000);
}

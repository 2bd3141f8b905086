#include "e2e_replay.h"

#include <filesystem>
#include <system_error>

#include "e2e_harness.h"

namespace {

const char c_szNotify[] = "SHChangeNotify: ";

// The name of a direct child of strDirSpelt (as the program spells the
// directory), or empty when the path is none.
std::string _ChildName(const std::string& strPath, const std::string& strDirSpelt) {
    const char chSep = IsWineStyle() ? '\\' : '/';
    std::string strPrefix = strDirSpelt;
    if (strPrefix.empty() || strPrefix.back() != chSep) strPrefix += chSep;
    if (strPath.size() <= strPrefix.size() || strPath.compare(0, strPrefix.size(), strPrefix) != 0)
        return std::string();
    std::string strName = strPath.substr(strPrefix.size());
    return strName.find(chSep) == std::string::npos ? strName : std::string();
}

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

}  // namespace

REPLAY_RESULT ReplayDirectory(const std::vector<std::string>& vecLines, const std::string& strDir) {
    REPLAY_RESULT result;
    const std::string strSpelt = ProgramPath(strDir);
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
        const std::string strName = _ChildName(strLine.substr(iMark + 1), strSpelt);
        if (!strName.empty()) result.entries[strName] = strLine[iMark] == '|';
    }

    const auto remove = [&](const std::string& strName, bool bIsDir, const std::string& strLine) {
        // A removal the resync reported may come again with its record; a
        // removal of the other kind is wrong whenever it comes.
        auto it = result.entries.find(strName);
        if (it == result.entries.end()) return;
        if (it->second != bIsDir) result.vecContradictions.push_back(strLine);
        result.entries.erase(it);
    };
    for (; i < vecLines.size(); i++) {
        NOTIFY_LINE notify;
        if (!_ParseNotify(vecLines[i], &notify)) continue;
        const std::string strName = _ChildName(notify.strPath1, strSpelt);
        const std::string& e = notify.strEvent;
        if (e == "SHCNE_CREATE" || e == "SHCNE_MKDIR") {
            if (!strName.empty()) result.entries[strName] = e == "SHCNE_MKDIR";
        } else if (e == "SHCNE_DELETE" || e == "SHCNE_RMDIR") {
            if (!strName.empty()) remove(strName, e == "SHCNE_RMDIR", vecLines[i]);
        } else if (e == "SHCNE_RENAMEITEM" || e == "SHCNE_RENAMEFOLDER") {
            // The old half may be unknown (empty) when it was lost.
            if (!strName.empty()) remove(strName, e == "SHCNE_RENAMEFOLDER", vecLines[i]);
            const std::string strNew = _ChildName(notify.strPath2, strSpelt);
            if (!strNew.empty()) result.entries[strNew] = e == "SHCNE_RENAMEFOLDER";
        }
    }
    return result;
}

ENTRY_KINDS ListDirectory(const std::string& strDir) {
    ENTRY_KINDS entries;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(strDir, ec)) {
        entries[entry.path().filename().string()] = !entry.is_symlink() && entry.is_directory(ec);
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

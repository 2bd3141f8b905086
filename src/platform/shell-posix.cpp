#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "encoding/encoding.h"
#include "platform/directory-posix.h"
#include "platform/platform.h"

namespace {

// $HOME, or the password database's home when HOME is unset or empty.
bool _GetHome(std::string& strHome) {
    const char* pszHome = getenv("HOME");
    if (pszHome != nullptr && *pszHome != '\0') {
        strHome = pszHome;
        return true;
    }
    long cbHint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> achBuf(cbHint > 0 ? static_cast<size_t>(cbHint) : 16384);
    struct passwd pw;
    struct passwd* pResult = nullptr;
    int iErr;
    while ((iErr = getpwuid_r(getuid(), &pw, achBuf.data(), achBuf.size(), &pResult)) == ERANGE) {
        achBuf.resize(achBuf.size() * 2);
    }
    if (iErr != 0 || pResult == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
        return false;
    }
    strHome = pw.pw_dir;
    return true;
}

// strBase (not empty) and strRest with exactly one "/" between them: the
// runs of "/" that end strBase (a home given as "/home/me/") and begin
// strRest (what follows "$HOME" in a user-dirs line) are read as one, as a
// shell's expansion of "$HOME/x" would name the same directory.
std::string _JoinAtOneSlash(std::string strBase, const std::string& strRest) {
    while (strBase.size() > 1 && strBase.back() == '/') strBase.pop_back();
    size_t ichRest = strRest.find_first_not_of('/');
    if (ichRest == std::string::npos) return strBase;
    return PosixJoinPath(strBase, strRest.substr(ichRest));
}

// The directory a "XDG_DESKTOP_DIR=..." line names, or false when the line
// is some other line or not in the form the desktop standard writes: a
// double-quoted value (shell quoting, so a backslash takes the next character
// as it stands) that is "$HOME", "$HOME/..." or an absolute path.
bool _ParseDesktopLine(const std::string& strLine, const std::string& strHome,
                       std::string& strDesktop) {
    static const char s_szKey[] = "XDG_DESKTOP_DIR=";
    size_t ich = strLine.find_first_not_of(" \t");
    if (ich == std::string::npos || strLine.compare(ich, sizeof(s_szKey) - 1, s_szKey) != 0) {
        return false;
    }
    ich += sizeof(s_szKey) - 1;
    if (ich >= strLine.size() || strLine[ich] != '"') return false;
    std::string strValue;
    bool bClosed = false;
    bool bLiteralDollar = false;  // "\$HOME" names a directory called $HOME
    for (++ich; ich < strLine.size(); ++ich) {
        char ch = strLine[ich];
        if (ch == '"') {
            bClosed = true;
            break;
        }
        if (ch == '\\' && ich + 1 < strLine.size()) {
            ch = strLine[++ich];
            if (ch == '$' && strValue.empty()) bLiteralDollar = true;
        }
        strValue += ch;
    }
    if (!bClosed || strValue.empty()) return false;

    static const char s_szHome[] = "$HOME";
    if (!bLiteralDollar && strValue.compare(0, sizeof(s_szHome) - 1, s_szHome) == 0 &&
        (strValue.size() == sizeof(s_szHome) - 1 || strValue[sizeof(s_szHome) - 1] == '/')) {
        strDesktop = _JoinAtOneSlash(strHome, strValue.substr(sizeof(s_szHome) - 1));
        return true;
    }
    if (strValue[0] == '/') {
        strDesktop = strValue;
        return true;
    }
    return false;
}

// The desktop directory the user's user-dirs.dirs names; the last valid line
// wins, as it would when the file is sourced by a shell.
bool _ReadUserDirs(const std::string& strFile, const std::string& strHome,
                   std::string& strDesktop) {
    FILE* pFile = fopen(strFile.c_str(), "r");
    if (pFile == nullptr) return false;
    bool bFound = false;
    char* pszLine = nullptr;
    size_t cbLine = 0;
    ssize_t cch;
    while ((cch = getline(&pszLine, &cbLine, pFile)) >= 0) {
        std::string strLine(pszLine, static_cast<size_t>(cch));
        while (!strLine.empty() && (strLine.back() == '\n' || strLine.back() == '\r')) {
            strLine.pop_back();
        }
        std::string strCandidate;
        if (_ParseDesktopLine(strLine, strHome, strCandidate)) {
            strDesktop = strCandidate;
            bFound = true;
        }
    }
    free(pszLine);
    fclose(pFile);
    return bFound;
}

}  // namespace

BOOL SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate) {
    (void)hwnd;
    (void)fCreate;  // the desktop is looked up, never made
    if (csidl != CSIDL_DESKTOPDIRECTORY || pszPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string strHome;
    if (!_GetHome(strHome)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // A relative XDG_CONFIG_HOME is to be ignored, as the standard says.
    const char* pszConfig = getenv("XDG_CONFIG_HOME");
    std::string strConfig = pszConfig != nullptr && pszConfig[0] == '/'
                                ? pszConfig
                                : _JoinAtOneSlash(strHome, ".config");

    std::string strDesktop;
    if (!_ReadUserDirs(_JoinAtOneSlash(strConfig, "user-dirs.dirs"), strHome, strDesktop)) {
        strDesktop = _JoinAtOneSlash(strHome, "Desktop");
    }

    std::wstring wstrDesktop = PosixWideFromBytes(strDesktop.data(), strDesktop.size());
    if (wstrDesktop.size() + 1 > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    wmemcpy(pszPath, wstrDesktop.c_str(), wstrDesktop.size() + 1);
    return TRUE;
}

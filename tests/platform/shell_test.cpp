/*
 * Checks which directory SHGetSpecialFolderPathW reports as the desktop: the one named in
 * user-dirs.dirs, or else "Desktop" under the home. Each case starts with HOME at a scratch
 * directory and XDG_CONFIG_HOME unset, writes the file if it needs one, and reads the answer
 * through Desktop(). Several cases change the environment or the file between two calls and expect
 * the new answer at once, so the lookup must not keep an old one. The environment is shared by the
 * whole process, so the fixture restores both variables afterwards.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "encoding/encoding.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace {

// HOME and XDG_CONFIG_HOME pointed at a scratch directory for one case, and
// put back afterwards.
class DesktopTest : public testing::Test {
protected:
    void SetUp() override {
        // Both variables are saved before either is changed, and before the first assertion that
        // could end the setup, so TearDown has true values to restore.
        Save("HOME", m_strSavedHome, m_bHadHome);
        Save("XDG_CONFIG_HOME", m_strSavedConfig, m_bHadConfig);
        m_strHome = m_temp / "home";
        ASSERT_EQ(mkdir(m_strHome.c_str(), 0700), 0);
        setenv("HOME", m_strHome.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override {
        Restore("HOME", m_strSavedHome, m_bHadHome);
        Restore("XDG_CONFIG_HOME", m_strSavedConfig, m_bHadConfig);
    }

    // A variable set to the empty string differs from one not set, and bHad keeps them apart. The
    // value is copied because a later setenv may invalidate what getenv returned.
    static void Save(const char* pszName, std::string& strValue, bool& bHad) {
        const char* psz = getenv(pszName);
        bHad = psz != nullptr;
        if (bHad) strValue = psz;
    }
    static void Restore(const char* pszName, const std::string& strValue, bool bHad) {
        if (bHad) {
            setenv(pszName, strValue.c_str(), 1);
        } else {
            unsetenv(pszName);
        }
    }

    // The result of mkdir is not looked at: the directory may exist from an earlier call, and a
    // real failure shows when the file cannot be opened. Mode "w" empties the file, so a case sees
    // only its own content. A failed assertion ends this helper, not the test that called it.
    void WriteUserDirs(const std::string& strConfigDir, const std::string& strContent) {
        mkdir(strConfigDir.c_str(), 0700);
        FILE* pFile = fopen((strConfigDir + "/user-dirs.dirs").c_str(), "w");
        ASSERT_NE(pFile, nullptr);
        fputs(strContent.c_str(), pFile);
        fclose(pFile);
    }

    // The desktop as bytes, or "<failed>".
    static std::string Desktop() {
        WCHAR wsz[MAX_PATH];
        // On failure the buffer may be unwritten, so it is not read.
        if (!SHGetSpecialFolderPathW(nullptr, wsz, CSIDL_DESKTOPDIRECTORY, FALSE))
            return "<failed>";
        return PosixBytesFromWide(wsz);
    }

    TEMP_DIR m_temp;
    std::string m_strHome;
    std::string m_strSavedHome, m_strSavedConfig;
    bool m_bHadHome = false, m_bHadConfig = false;
};

TEST_F(DesktopTest, DefaultsToDesktopUnderHomeAndNeverCreatesIt) {
    EXPECT_EQ(Desktop(), m_strHome + "/Desktop");
    struct stat st;
    EXPECT_NE(stat((m_strHome + "/Desktop").c_str(), &st), 0);

    WCHAR wsz[MAX_PATH];
    // Even with the create flag TRUE the call succeeds and only names the directory.
    EXPECT_TRUE(SHGetSpecialFolderPathW(nullptr, wsz, CSIDL_DESKTOPDIRECTORY, TRUE));
    EXPECT_NE(stat((m_strHome + "/Desktop").c_str(), &st), 0);
}

TEST_F(DesktopTest, UserDirsFileNamesTheDesktop) {
    struct CASE {
        const char* pszContent;
        std::string strExpected;
    };
    // The first five rows are accepted, the rest fall back to "Desktop" under the home. In the
    // file the quoted name reads My \"Desk\", and its backslashes are dropped. When the key
    // appears twice the later line wins. "$HOMEWARD/x" is refused because "$HOME" counts only as a
    // whole word.
    const CASE aCases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", m_strHome + "/Schreibtisch"},
        {"# written by the tool\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
         "XDG_DESKTOP_DIR=\"/srv/desk\"\n",
         "/srv/desk"},
        {"XDG_DESKTOP_DIR=\"$HOME\"\n", m_strHome},
        {"XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"\n", m_strHome + "/My \"Desk\""},
        {"XDG_DESKTOP_DIR=\"/first\"\nXDG_DESKTOP_DIR=\"/second\"\n", "/second"},
        // Lines not in the standard's form are passed over.
        {"#XDG_DESKTOP_DIR=\"/commented\"\n", m_strHome + "/Desktop"},
        {"XDG_DESKTOP_DIR=relative/path\n", m_strHome + "/Desktop"},
        {"XDG_DESKTOP_DIR=\"relative\"\n", m_strHome + "/Desktop"},
        {"XDG_DESKTOP_DIR=\"$HOMEWARD/x\"\n", m_strHome + "/Desktop"},
        {"XDG_DESKTOP_DIR=\"/unclosed\n", m_strHome + "/Desktop"},
    };
    for (const CASE& c : aCases) {
        WriteUserDirs(m_strHome + "/.config", c.pszContent);
        EXPECT_EQ(Desktop(), c.strExpected) << c.pszContent;
    }
}

// However many "/" end the home and follow "$HOME", the desktop's path has
// one at the seam.
TEST_F(DesktopTest, TheHomeAndWhatFollowsItMeetAtOneSlash) {
    setenv("HOME", (m_strHome + "//").c_str(), 1);
    EXPECT_EQ(Desktop(), m_strHome + "/Desktop");
    WriteUserDirs(m_strHome + "/.config", "XDG_DESKTOP_DIR=\"$HOME//Desk\"\n");
    EXPECT_EQ(Desktop(), m_strHome + "/Desk");
    WriteUserDirs(m_strHome + "/.config", "XDG_DESKTOP_DIR=\"$HOME/\"\n");
    // With nothing after the slash, the result is the home without a trailing slash.
    EXPECT_EQ(Desktop(), m_strHome);
}

TEST_F(DesktopTest, ConfigHomeDecidesWhereTheFileIs) {
    std::string strConfig = m_temp / "config";
    // The two files name different directories, so the answer shows which of them was read.
    WriteUserDirs(strConfig, "XDG_DESKTOP_DIR=\"$HOME/FromConfigHome\"\n");
    WriteUserDirs(m_strHome + "/.config", "XDG_DESKTOP_DIR=\"$HOME/FromDotConfig\"\n");

    setenv("XDG_CONFIG_HOME", strConfig.c_str(), 1);
    EXPECT_EQ(Desktop(), m_strHome + "/FromConfigHome");
    setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(Desktop(), m_strHome + "/FromDotConfig");
    setenv("XDG_CONFIG_HOME", "relative", 1);  // ignored, as the standard says
    EXPECT_EQ(Desktop(), m_strHome + "/FromDotConfig");
}

TEST_F(DesktopTest, WithoutHomeThePasswordDatabaseIsAsked) {
    const struct passwd* pPw = getpwuid(getuid());
    // An unset HOME and an empty one must behave alike. The cast gives both list elements the same
    // type, without which the loop's list could not be deduced.
    for (const char* pszHome : {static_cast<const char*>(nullptr), ""}) {
        if (pszHome == nullptr) {
            unsetenv("HOME");
        } else {
            setenv("HOME", pszHome, 1);
        }
        if (pPw == nullptr || pPw->pw_dir == nullptr || pPw->pw_dir[0] == '\0') {
            EXPECT_EQ(Desktop(), "<failed>");  // no home anywhere: no desktop
        } else {
            std::string strPwHome = pPw->pw_dir;
            // A home of "/" already ends in the separator and gives "/Desktop", not "//Desktop".
            EXPECT_EQ(Desktop(), strPwHome + (strPwHome == "/" ? "" : "/") + "Desktop");
        }
    }
}

TEST_F(DesktopTest, ATooLongDesktopIsRefusedWithoutWritingTheBuffer) {
    // The slash and MAX_PATH letters make MAX_PATH + 1 units, too long even before the terminator
    // is counted.
    WriteUserDirs(m_strHome + "/.config",
                  "XDG_DESKTOP_DIR=\"/" + std::string(MAX_PATH, 'd') + "\"\n");
    WCHAR wsz[MAX_PATH];
    wmemset(wsz, L'#', MAX_PATH);
    EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, wsz, CSIDL_DESKTOPDIRECTORY, FALSE));
    // Both ends are checked, so neither a truncated copy at the front nor a terminator put in the
    // last place goes unnoticed.
    EXPECT_EQ(wsz[0], L'#');
    EXPECT_EQ(wsz[MAX_PATH - 1], L'#');
}

TEST_F(DesktopTest, OtherFoldersAreNotProvided) {
    WCHAR wsz[MAX_PATH];
    EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, wsz, 0x0005 /* personal */, FALSE));
}

}  // namespace

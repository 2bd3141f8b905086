// Test support: standard output sent to a temporary file, readable while it
// is being written, and CaptureStdout, what one piece of code wrote there.
//
// While a STDOUT_FILE_CAPTURE is capturing, descriptor 1 points at the file.
// Text() reads the file through a handle of its own and never flushes
// stdout: it shows only what the writers have already flushed, which is what
// lets a test see that a trace call flushed, and wait for a line that another
// thread writes. Works wherever the C runtime has dup/dup2 (POSIX and the
// Windows runtimes). Create, Stop and destroy it on one thread; Text and
// WaitFor may be called from that thread while others write.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

class STDOUT_FILE_CAPTURE {
public:
    STDOUT_FILE_CAPTURE() {
        // ctest runs cases as parallel processes: the name must not collide.
        std::random_device random;
        m_path = std::filesystem::temp_directory_path() /
                 ("sw-stdout-" + std::to_string(random()) + std::to_string(random()) + ".txt");
        fflush(stdout);
        FILE* pFile = fopen(m_path.string().c_str(), "wb");
        if (pFile == nullptr) {
            ADD_FAILURE() << "cannot create " << m_path;
            return;
        }
        m_fdSaved = dup(fileno(stdout));
        dup2(fileno(pFile), fileno(stdout));
        fclose(pFile);
    }

    ~STDOUT_FILE_CAPTURE() {
        Stop();
        std::error_code ec;
        std::filesystem::remove(m_path, ec);
    }

    STDOUT_FILE_CAPTURE(const STDOUT_FILE_CAPTURE&) = delete;
    STDOUT_FILE_CAPTURE& operator=(const STDOUT_FILE_CAPTURE&) = delete;

    // Flushes what is left and puts the real standard output back (once);
    // the text stays readable until the capture is destroyed.
    void Stop() {
        if (m_fdSaved < 0) return;
        fflush(stdout);
        dup2(m_fdSaved, fileno(stdout));
        close(m_fdSaved);
        m_fdSaved = -1;
    }

    // Stop, then everything written meanwhile.
    std::string Take() {
        Stop();
        return Text();
    }

    // What has reached the file so far, byte for byte.
    std::string Bytes() const {
        std::ifstream file(m_path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Bytes(), with the carriage returns of a text-mode stream dropped.
    std::string Text() const {
        std::string strText;
        for (char ch : Bytes())
            if (ch != '\r') strText += ch;
        return strText;
    }

    // The whole lines of Text(); a last line without its newline is left out.
    std::vector<std::string> Lines() const {
        const std::string strText = Text();
        std::vector<std::string> vecLines;
        size_t iStart = 0;
        for (size_t iEnd; (iEnd = strText.find('\n', iStart)) != std::string::npos;
             iStart = iEnd + 1)
            vecLines.push_back(strText.substr(iStart, iEnd - iStart));
        return vecLines;
    }

    // True once Text() holds strWanted; false when the deadline passes first.
    bool WaitFor(const std::string& strWanted, std::chrono::milliseconds msDeadline) const {
        const auto tEnd = std::chrono::steady_clock::now() + msDeadline;
        while (Text().find(strWanted) == std::string::npos) {
            if (std::chrono::steady_clock::now() > tEnd) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    std::filesystem::path m_path;
    int m_fdSaved = -1;
};

// Every byte written to standard output while fnWrite ran (what it left in
// stdout's buffer too), carriage returns included.
inline std::string CaptureStdout(const std::function<void()>& fnWrite) {
    STDOUT_FILE_CAPTURE capture;
    fnWrite();
    capture.Stop();
    return capture.Bytes();
}

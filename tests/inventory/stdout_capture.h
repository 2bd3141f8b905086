// Test support: what the trace calls write to standard output, captured.
//
// While a STDOUT_CAPTURE lives, file descriptor 1 points at a temporary
// file; Take() puts the real standard output back and returns the text. The
// trace calls flush after every line, so nothing is left in stdio's buffer
// when the capture ends. One capture at a time, on the test's own thread.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

class STDOUT_CAPTURE {
public:
    STDOUT_CAPTURE() {
        // ctest runs cases as parallel processes: the name must not collide.
        std::random_device random;
        m_path = std::filesystem::temp_directory_path() /
                 ("sw-stdout-" + std::to_string(random()) + std::to_string(random()) + ".txt");
        fflush(stdout);
        FILE* pFile = fopen(m_path.string().c_str(), "wb");
        if (!pFile) {
            ADD_FAILURE() << "cannot create " << m_path;
            return;
        }
        m_fdSaved = dup(fileno(stdout));
        dup2(fileno(pFile), fileno(stdout));
        fclose(pFile);
    }

    ~STDOUT_CAPTURE() {
        Take();
        std::error_code ec;
        std::filesystem::remove(m_path, ec);
    }

    STDOUT_CAPTURE(const STDOUT_CAPTURE&) = delete;
    STDOUT_CAPTURE& operator=(const STDOUT_CAPTURE&) = delete;

    // Ends the capture (once) and returns everything written meanwhile, with
    // the carriage returns of a text-mode stream dropped.
    std::string Take() {
        if (m_fdSaved < 0) return m_text;
        fflush(stdout);
        dup2(m_fdSaved, fileno(stdout));
        close(m_fdSaved);
        m_fdSaved = -1;
        std::ifstream file(m_path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        for (char ch : text.str()) {
            if (ch != '\r') m_text += ch;
        }
        return m_text;
    }

private:
    std::filesystem::path m_path;
    int m_fdSaved = -1;
    std::string m_text;
};

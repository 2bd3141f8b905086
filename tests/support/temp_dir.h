// Test support: a scratch directory of the test's own.
//
// A TEMP_DIR is a fresh, empty directory under the system's temporary
// directory (std::filesystem::temp_directory_path: TMPDIR on POSIX, TMP or
// TEMP on Windows), made by the constructor under a name no other test
// running beside it gets. Its path is canonical, with no link in it, so it is
// spelt as the program prints it. The destructor removes it with everything
// in it (a link as a link, never what it points to); what cannot be removed
// is left. A directory that cannot be made ends the process at once, so no
// test goes on writing where it does not own the place. Uses std::filesystem
// only, so it works wherever the tests build, Windows included. Make and
// destroy it on one thread; any thread may use the paths.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

class TEMP_DIR {
public:
    TEMP_DIR() {
        std::error_code ec;
        const std::filesystem::path pathBase = std::filesystem::temp_directory_path(ec);
        if (ec) _Abort("no temporary directory", ec);
        // The clock keeps apart processes whose random_device gives them the
        // same numbers; create_directory refuses a name that exists already.
        std::random_device random;
        const auto llTick = std::chrono::steady_clock::now().time_since_epoch().count();
        std::seed_seq seed{random(), random(), static_cast<unsigned>(llTick),
                           static_cast<unsigned>(llTick >> 32)};
        std::mt19937_64 generator(seed);
        for (int iTry = 0; iTry < 100; ++iTry) {
            const std::filesystem::path path =
                pathBase / ("sw-test-" + std::to_string(generator()));
            if (std::filesystem::create_directory(path, ec)) {
                m_path = std::filesystem::canonical(path, ec);
                if (ec) m_path = path;
                return;
            }
            std::error_code ecTaken;
            if (!std::filesystem::exists(path, ecTaken))
                _Abort(("cannot make " + path.string()).c_str(), ec);
        }
        _Abort(("no free name in " + pathBase.string()).c_str(), ec);
    }
    ~TEMP_DIR() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TEMP_DIR(const TEMP_DIR&) = delete;
    TEMP_DIR& operator=(const TEMP_DIR&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return m_path / relative;
    }

    // Makes the file relative (holding "x") or, when relative ends in a
    // separator ("sub/"), the directory; its parents too. A failure is the
    // test's.
    void Make(const std::filesystem::path& relative) const {
        const std::filesystem::path path = m_path / relative;
        std::error_code ec;
        std::filesystem::create_directories(relative.has_filename() ? path.parent_path() : path,
                                            ec);
        if (ec) ADD_FAILURE() << "cannot make the directories of " << path << ": " << ec.message();
        if (!relative.has_filename()) return;
        std::ofstream file(path, std::ios::binary);
        if (!(file << "x")) ADD_FAILURE() << "cannot make " << path;
    }

private:
    [[noreturn]] static void _Abort(const char* pszWhat, const std::error_code& ec) {
        fprintf(stderr, "TEMP_DIR: %s: %s\n", pszWhat, ec.message().c_str());
        abort();
    }

    std::filesystem::path m_path;
};

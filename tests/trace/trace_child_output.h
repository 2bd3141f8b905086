// What trace_child's "race" mode must have written, however its process
// ended: checked by the POSIX and the Windows tests that run it.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

// The lines of a child's output, carriage returns dropped.
inline std::vector<std::string> ChildLines(const std::string& strText) {
    std::vector<std::string> vecLines;
    std::istringstream in(strText);
    for (std::string strLine; std::getline(in, strLine);) {
        if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
        vecLines.push_back(strLine);
    }
    return vecLines;
}

// The worker's lines must be one unbroken run from "w 0" (none lost between
// others, none twice), main's line must be there once, and every worker line
// made before it must precede it. Call through ASSERT_NO_FATAL_FAILURE.
inline void CheckRaceOutput(const std::string& strOut) {
    ASSERT_TRUE(!strOut.empty() && strOut.back() == '\n') << "the output ends inside a line";
    unsigned iNextWorker = 0;
    int cMain = 0;
    for (const std::string& strLine : ChildLines(strOut)) {
        unsigned iNumber = 0;
        if (sscanf(strLine.c_str(), "w %u", &iNumber) == 1) {
            ASSERT_EQ(iNumber, iNextWorker) << "worker line out of sequence:\n" << strOut;
            ++iNextWorker;
        } else if (sscanf(strLine.c_str(), "main %u", &iNumber) == 1) {
            ++cMain;
            ASSERT_GE(iNextWorker, iNumber) << "a worker line made earlier came later";
        } else {
            FAIL() << "not a line of ours: '" << strLine << "'";
        }
    }
    EXPECT_EQ(cMain, 1);
}

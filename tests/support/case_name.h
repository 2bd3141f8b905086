// Test support: the name a case of a parameterised table goes by.
//
// A table's case type carries its name as `const char* pszName`, spelt as a
// test name may be (letters and digits). CASE_NAME() is the name generator to
// give INSTANTIATE_TEST_SUITE_P, so each case is listed under that name by
// gtest and by ctest; the case type's own PrintTo prints the same name, so a
// failure names the case rather than dumping its bytes:
//
//     void PrintTo(const MY_CASE& c, std::ostream* pOut) { *pOut << c.pszName; }
//     INSTANTIATE_TEST_SUITE_P(Kinds, MY_TEST, ::testing::ValuesIn(s_aCases), CASE_NAME());
#pragma once

#include <gtest/gtest.h>

#include <string>

struct CASE_NAME {
    template <typename CASE>
    std::string operator()(const ::testing::TestParamInfo<CASE>& paramInfo) const {
        return paramInfo.param.pszName;
    }
};

// The walk over delivered change records, alone: what each layout yields,
// and that no cut or malformed buffer makes it read past the delivered
// bytes. The buffers are copied into an allocation of exactly the delivered
// size, so a read past them shows under AddressSanitizer too.
#include "watch/change_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "notify_buffer.h"

namespace {

struct YIELDED {
    DWORD dwAction;
    std::wstring strName;
    BOOL bHasAttributes;
    DWORD dwAttributes;

    bool operator==(const YIELDED& other) const {
        return dwAction == other.dwAction && strName == other.strName &&
               bHasAttributes == other.bHasAttributes && dwAttributes == other.dwAttributes;
    }
};

void PrintTo(const YIELDED& y, std::ostream* pOut) {
    *pOut << "{" << y.dwAction << ", '" << std::string(y.strName.begin(), y.strName.end()) << "', "
          << y.bHasAttributes << ", " << y.dwAttributes << "}";
}

// Walks the first cbDelivered bytes of the buffer, from a copy that holds
// only those bytes.
std::vector<YIELDED> Walk(const NOTIFY_BUFFER& buffer, size_t cbDelivered,
                          CHANGE_RECORD_LAYOUT layout) {
    std::vector<BYTE> vecDelivered(cbDelivered, 0);  // exactly this many bytes allocated
    std::copy_n(buffer.Bytes().begin(), std::min<size_t>(cbDelivered, buffer.Size()),
                vecDelivered.begin());

    CHANGE_RECORD_WALK walk;
    ChangeRecordsBegin(&walk, vecDelivered.empty() ? nullptr : vecDelivered.data(), cbDelivered,
                       layout);
    std::vector<YIELDED> vecYielded;
    CHANGE_RECORD record;
    while (ChangeRecordsNext(&walk, &record)) {
        WCHAR szName[MAX_PATH];
        std::wstring strName = ChangeRecordCopyName(&record, szName, MAX_PATH) ? szName : L"<over>";
        vecYielded.push_back(
            {record.dwAction, strName, record.bHasAttributes, record.dwAttributes});
    }
    EXPECT_FALSE(ChangeRecordsNext(&walk, &record)) << "an ended walk must stay ended";
    return vecYielded;
}

TEST(ChangeRecords, EachLayoutYieldsActionNameAndWhatItCarries) {
    for (CHANGE_RECORD_LAYOUT layout : {CHANGE_LAYOUT_PLAIN, CHANGE_LAYOUT_EXTENDED}) {
        const bool bExtended = layout == CHANGE_LAYOUT_EXTENDED;
        SCOPED_TRACE(bExtended ? "extended" : "plain");
        NOTIFY_BUFFER buffer(layout);
        buffer.Add(FILE_ACTION_ADDED, L"dir", FILE_ATTRIBUTE_DIRECTORY)
            .Add(FILE_ACTION_REMOVED, L"a.txt", FILE_ATTRIBUTE_NORMAL)
            .Add(FILE_ACTION_RENAMED_OLD_NAME, L"", 0)
            .Add(FILE_ACTION_RENAMED_NEW_NAME, L"sub/longer name.txt", 0x20);
        // The plain layout has no attributes to yield; 0 in the extended
        // one says nothing either, since every item has some.
        const std::vector<YIELDED> vecExpected = {
            {FILE_ACTION_ADDED, L"dir", bExtended, bExtended ? FILE_ATTRIBUTE_DIRECTORY : 0u},
            {FILE_ACTION_REMOVED, L"a.txt", bExtended, bExtended ? FILE_ATTRIBUTE_NORMAL : 0u},
            {FILE_ACTION_RENAMED_OLD_NAME, L"", FALSE, 0u},
            {FILE_ACTION_RENAMED_NEW_NAME, L"sub/longer name.txt", bExtended,
             bExtended ? 0x20u : 0u},
        };
        EXPECT_EQ(Walk(buffer, buffer.Size(), layout), vecExpected);
    }
}

// The plain and the extended layout put the name length at different
// places: a walk that took the wrong one would read names out of the times.
TEST(ChangeRecords, ExtendedRecordsAreNotReadAsPlainOnes) {
    NOTIFY_BUFFER buffer(CHANGE_LAYOUT_EXTENDED);
    buffer.Add(FILE_ACTION_ADDED, L"x", FILE_ATTRIBUTE_DIRECTORY);
    const std::vector<YIELDED> vecExtended = {
        {FILE_ACTION_ADDED, L"x", TRUE, FILE_ATTRIBUTE_DIRECTORY}};
    EXPECT_EQ(Walk(buffer, buffer.Size(), CHANGE_LAYOUT_EXTENDED), vecExtended);
    // Read as plain, FileNameLength falls on the (zero) creation time.
    const std::vector<YIELDED> vecPlain = {{FILE_ACTION_ADDED, L"", FALSE, 0u}};
    EXPECT_EQ(Walk(buffer, buffer.Size(), CHANGE_LAYOUT_PLAIN), vecPlain);
}

// Two records; only the delivered count, the first offset and the gap
// between them change. Whatever lies beyond what they allow is not read.
TEST(ChangeRecords, WalkEndsAtTheLastWholeRecordInsideTheDeliveredBytes) {
    constexpr DWORD s_dwKeep = 0xFFFFFFFFu;  // leave the laid-out offset
    for (CHANGE_RECORD_LAYOUT layout : {CHANGE_LAYOUT_PLAIN, CHANGE_LAYOUT_EXTENDED}) {
        SCOPED_TRACE(layout == CHANGE_LAYOUT_EXTENDED ? "extended" : "plain");
        NOTIFY_BUFFER layoutOnly(layout);
        layoutOnly.Add(FILE_ACTION_ADDED, L"a.txt", 0x20).Add(FILE_ACTION_REMOVED, L"b.txt", 0x20);
        const DWORD ibSecond = layoutOnly.Offset(1);
        const DWORD cbHeader = static_cast<DWORD>(layoutOnly.HeaderSize());
        const DWORD cbNameB = 5 * sizeof(WCHAR);
        const BOOL bAttrs = layout == CHANGE_LAYOUT_EXTENDED;
        const DWORD dwAttrs = bAttrs ? 0x20u : 0u;
        const std::vector<YIELDED> vecA = {{FILE_ACTION_ADDED, L"a.txt", bAttrs, dwAttrs}};
        std::vector<YIELDED> vecAB = vecA;
        vecAB.push_back({FILE_ACTION_REMOVED, L"b.txt", bAttrs, dwAttrs});

        // clang-format off
        struct CUT_CASE {
            const char* pszName;
            DWORD cbDelivered;
            DWORD dwFirstNext;
            size_t cbShiftSecond;
            std::vector<YIELDED> vecYielded;
        } aCases[] = {
            {"both delivered", layoutOnly.Size(), s_dwKeep, 0, vecAB},
            {"nothing delivered", 0, s_dwKeep, 0, {}},
            {"cut inside the first fixed part", cbHeader - 1, s_dwKeep, 0, {}},
            {"cut inside the first name", cbHeader + 2, s_dwKeep, 0, {}},
            {"ends with the first record", ibSecond, s_dwKeep, 0, vecA},
            {"cut inside the second fixed part", ibSecond + 4, s_dwKeep, 0, vecA},
            {"second name one byte short", ibSecond + cbHeader + cbNameB - 1, s_dwKeep, 0, vecA},
            {"offset past the delivered bytes", ibSecond, ibSecond + 4, 4, vecA},
            {"offset 0 ends the walk", layoutOnly.Size(), 0, 0, vecA},
            {"offset into the first record's name", layoutOnly.Size(), cbHeader + 2, 0, vecA},
            {"offset far beyond", layoutOnly.Size(), 0xFFFFFFFCu, 0, vecA},
            {"second record off the 4-byte grid", layoutOnly.Size() + 2, s_dwKeep, 2, vecAB},
        };
        // clang-format on
        for (const CUT_CASE& c : aCases) {
            SCOPED_TRACE(c.pszName);
            NOTIFY_BUFFER buffer = layoutOnly;
            if (c.cbShiftSecond != 0) buffer.Shift(1, c.cbShiftSecond);
            if (c.dwFirstNext != s_dwKeep) buffer.SetNext(0, c.dwFirstNext);
            EXPECT_EQ(Walk(buffer, c.cbDelivered, layout), c.vecYielded);
        }
    }
}

TEST(ChangeRecords, NameCopyRefusesWhatDoesNotFitWithItsTerminator) {
    struct NAME_CASE {
        size_t cchName;  // of the record
        size_t cchBuffer;
        bool bFits;
    } const aCases[] = {
        {0, 1, true},
        {3, 4, true},
        {4, 4, false},
        {MAX_PATH - 1, MAX_PATH, true},
        {MAX_PATH, MAX_PATH, false},
    };
    for (const NAME_CASE& c : aCases) {
        SCOPED_TRACE(std::to_string(c.cchName) + " into " + std::to_string(c.cchBuffer));
        const std::wstring strName(c.cchName, L'n');
        CHANGE_RECORD record = {FILE_ACTION_ADDED, reinterpret_cast<const BYTE*>(strName.data()),
                                static_cast<DWORD>(strName.size() * sizeof(WCHAR)), FALSE, 0};
        std::vector<WCHAR> vecOut(c.cchBuffer, L'?');
        EXPECT_EQ(ChangeRecordCopyName(&record, vecOut.data(), vecOut.size()) != 0, c.bFits);
        EXPECT_EQ(std::wstring(vecOut.data()), c.bFits ? strName : L"");
    }

    // A length off the unit grid keeps the whole units only.
    const std::wstring strAb = L"ab";
    CHANGE_RECORD odd = {FILE_ACTION_ADDED, reinterpret_cast<const BYTE*>(strAb.data()),
                         static_cast<DWORD>(sizeof(WCHAR) + 1), FALSE, 0};
    WCHAR szOut[4];
    EXPECT_TRUE(ChangeRecordCopyName(&odd, szOut, 4));
    EXPECT_EQ(std::wstring(szOut), L"a");
}

}  // namespace

// Test support: change records laid out as a read delivers them.
//
// Each record starts on the layout's boundary (4 bytes for the plain
// records, 8 for the extended ones, whose times and ids are 8-byte fields),
// its name in WCHARs of this build, linked to the next by NextEntryOffset
// and ending with 0. The extended records carry the attributes given and
// zeros elsewhere.
#pragma once

#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "watch/change_records.h"

class NOTIFY_BUFFER {
public:
    explicit NOTIFY_BUFFER(CHANGE_RECORD_LAYOUT layout = CHANGE_LAYOUT_PLAIN) : m_layout(layout) {}

    NOTIFY_BUFFER& Add(DWORD dwAction, const std::wstring& strName, DWORD dwAttributes = 0) {
        const BYTE* pb = reinterpret_cast<const BYTE*>(strName.data());
        return AddBytes(dwAction, std::vector<BYTE>(pb, pb + strName.size() * sizeof(WCHAR)),
                        dwAttributes);
    }

    // A record whose name is whatever bytes are given.
    NOTIFY_BUFFER& AddBytes(DWORD dwAction, const std::vector<BYTE>& vecName,
                            DWORD dwAttributes = 0) {
        size_t ibRecord = m_ab.size();
        if (!m_vecOffsets.empty()) {
            SetNext(m_vecOffsets.size() - 1, static_cast<DWORD>(ibRecord - m_vecOffsets.back()));
        }
        m_vecOffsets.push_back(ibRecord);

        const DWORD cbName = static_cast<DWORD>(vecName.size());
        const size_t cbAlign = Extended() ? 8 : 4;
        size_t cbRecord = (HeaderSize() + cbName + cbAlign - 1) & ~(cbAlign - 1);
        m_ab.resize(ibRecord + cbRecord, 0);
        Put(ibRecord + offsetof(FILE_NOTIFY_INFORMATION, Action), dwAction);
        Put(ibRecord + NameLengthOffset(), cbName);
        if (Extended()) {
            Put(ibRecord + offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileAttributes),
                dwAttributes);
        }
        if (cbName > 0) memcpy(&m_ab[ibRecord + HeaderSize()], vecName.data(), cbName);
        return *this;
    }

    // The whole buffer as bytes, to nest it inside another record's name.
    const std::vector<BYTE>& Bytes() const { return m_ab; }

    // Moves record iRecord (and all after it) cb bytes further on, with the
    // offset of the record before it following along.
    void Shift(size_t iRecord, size_t cb) {
        m_ab.insert(m_ab.begin() + static_cast<std::ptrdiff_t>(m_vecOffsets[iRecord]), cb, 0);
        for (size_t i = iRecord; i < m_vecOffsets.size(); ++i) m_vecOffsets[i] += cb;
        if (iRecord > 0) {
            SetNext(iRecord - 1,
                    static_cast<DWORD>(m_vecOffsets[iRecord] - m_vecOffsets[iRecord - 1]));
        }
    }

    void SetNext(size_t iRecord, DWORD dwNext) {
        Put(m_vecOffsets[iRecord] + offsetof(FILE_NOTIFY_INFORMATION, NextEntryOffset), dwNext);
    }

    CHANGE_RECORD_LAYOUT Layout() const { return m_layout; }
    DWORD Offset(size_t iRecord) const { return static_cast<DWORD>(m_vecOffsets[iRecord]); }
    DWORD Size() const { return static_cast<DWORD>(m_ab.size()); }
    size_t HeaderSize() const {
        return Extended() ? offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileName)
                          : offsetof(FILE_NOTIFY_INFORMATION, FileName);
    }

    // Copies the records to pbTo (cbTo bytes, zeroed first); returns the
    // bytes a read would have delivered.
    DWORD CopyTo(BYTE* pbTo, size_t cbTo) const {
        EXPECT_LE(m_ab.size(), cbTo) << "the records do not fit one read";
        memset(pbTo, 0, cbTo);
        memcpy(pbTo, m_ab.data(), m_ab.size() < cbTo ? m_ab.size() : cbTo);
        return Size();
    }

private:
    bool Extended() const { return m_layout == CHANGE_LAYOUT_EXTENDED; }
    size_t NameLengthOffset() const {
        return Extended() ? offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileNameLength)
                          : offsetof(FILE_NOTIFY_INFORMATION, FileNameLength);
    }
    void Put(size_t ib, DWORD dw) { memcpy(&m_ab[ib], &dw, sizeof(DWORD)); }

    CHANGE_RECORD_LAYOUT m_layout;
    std::vector<BYTE> m_ab;
    std::vector<size_t> m_vecOffsets;
};

// The enumeration's own routine, open to its tests. Internal to src/platform.
#pragma once

#include "platform/platform.h"

// The attributes FindNextFileW gives the entry pszName of the directory
// iDirFd, of which readdir said bType (a DT_ value). The file system is asked
// only when readdir did not say (DT_UNKNOWN). A link is an item
// (FILE_ATTRIBUTE_REPARSE_POINT) whatever it points at, and its target is
// not looked at. An entry that is gone by then is a plain item
// (FILE_ATTRIBUTE_NORMAL). Any thread.
DWORD PosixFindAttributes(int iDirFd, const char* pszName, unsigned char bType);

/* The floor of the start-up listing: what reading one directory and writing
 * its inventory lines costs with nothing else in the way. bench/storm runs it
 * beside shellwatch and find on the same directory.
 *
 * It makes the calls shellwatch's listing makes on Linux: open(2) with
 * O_DIRECTORY, fdopendir(3) and readdir(3) (getdents64 into libc's buffer),
 * an fstatat(2) only for an entry whose kind readdir leaves unknown, and
 * writes of whole 64 KiB buffers. It writes the same lines: "count: N", the
 * directory itself as items[0], then one "items[i]: MPATH" per entry in
 * readdir's order, the mark '|' for a directory and '>' for anything else (a
 * link is an item, whatever it points at). All the entries are read before
 * the first line, as the count leads. Names stay the bytes readdir gave:
 * no wide form, no index, one buffer for them all, and no printf.
 *
 *   listing_floor DIR    (DIR as shellwatch would print it: absolute)
 *
 * Exits 1, with the reason on stderr, when DIR cannot be read. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The names read so far, each led by its mark and ended by a NUL. */
typedef struct {
    char* pchData;
    size_t cbUsed;
    size_t cbCapacity;
} NAMES;

static void _Fail(const char* pszWhat, const char* pszDir) {
    fprintf(stderr, "listing_floor: %s %s: ", pszWhat, pszDir);
    perror(NULL);
    exit(1);
}

static void _Append(NAMES* pNames, char chMark, const char* pszName, size_t cchName) {
    size_t cbNeeded = pNames->cbUsed + cchName + 2;
    if (cbNeeded > pNames->cbCapacity) {
        size_t cbNew = pNames->cbCapacity ? 2 * pNames->cbCapacity : 1 << 20;
        while (cbNew < cbNeeded) cbNew *= 2;
        pNames->pchData = realloc(pNames->pchData, cbNew);
        if (!pNames->pchData) _Fail("out of memory for", "the names");
        pNames->cbCapacity = cbNew;
    }
    char* pch = pNames->pchData + pNames->cbUsed;
    pch[0] = chMark;
    memcpy(pch + 1, pszName, cchName + 1);
    pNames->cbUsed = cbNeeded;
}

static char s_achOut[1 << 16];
static size_t s_cbOut;

static void _Flush(void) {
    for (size_t cbDone = 0; cbDone < s_cbOut;) {
        ssize_t cb = write(1, s_achOut + cbDone, s_cbOut - cbDone);
        if (cb <= 0) _Fail("cannot write", "the listing");
        cbDone += (size_t)cb;
    }
    s_cbOut = 0;
}

static void _Emit(const char* pch, size_t cb) {
    while (cb > sizeof(s_achOut) - s_cbOut) {
        size_t cbPart = sizeof(s_achOut) - s_cbOut;
        memcpy(s_achOut + s_cbOut, pch, cbPart);
        s_cbOut += cbPart;
        _Flush();
        pch += cbPart;
        cb -= cbPart;
    }
    memcpy(s_achOut + s_cbOut, pch, cb);
    s_cbOut += cb;
}

static void _EmitNumber(unsigned u) {
    char achDigits[16];
    char* pch = achDigits + sizeof(achDigits);
    do {
        *--pch = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    _Emit(pch, (size_t)(achDigits + sizeof(achDigits) - pch));
}

/* The mark of one entry; readdir tells the kind on most file systems. */
static char _Mark(int iDirFd, const struct dirent* pEntry) {
    unsigned char bType = pEntry->d_type;
    if (bType == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(iDirFd, pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            bType = DT_DIR;
        }
    }
    return bType == DT_DIR ? '|' : '>';
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: listing_floor DIR\n");
        return 2;
    }
    const char* pszDir = argv[1];
    int iDirFd = open(pszDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iDirFd < 0) _Fail("cannot open", pszDir);
    DIR* pDir = fdopendir(iDirFd);
    if (!pDir) _Fail("cannot read", pszDir);

    NAMES names = {NULL, 0, 0};
    unsigned cEntries = 0;
    const struct dirent* pEntry;
    while ((pEntry = readdir(pDir)) != NULL) {
        const char* pszName = pEntry->d_name;
        if (pszName[0] == '.' &&
            (pszName[1] == '\0' || (pszName[1] == '.' && pszName[2] == '\0'))) {
            continue;
        }
        _Append(&names, _Mark(iDirFd, pEntry), pszName, strlen(pszName));
        cEntries++;
    }
    closedir(pDir);

    /* Lines are built by hand into whole 64 KiB writes: printf alone would
     * cost several times what the rest of this program does. */
    size_t cchDir = strlen(pszDir);
    int bSep = !(cchDir && pszDir[cchDir - 1] == '/');
    _Emit("count: ", 7);
    _EmitNumber(cEntries + 1);
    _Emit("\nitems[0]: |", 12);
    _Emit(pszDir, cchDir);
    _Emit("\n", 1);
    const char* pch = names.pchData;
    for (unsigned i = 1; i <= cEntries; i++) {
        size_t cch = strlen(pch + 1);
        _Emit("items[", 6);
        _EmitNumber(i);
        _Emit("]: ", 3);
        _Emit(pch, 1);
        _Emit(pszDir, cchDir);
        if (bSep) _Emit("/", 1);
        _Emit(pch + 1, cch);
        _Emit("\n", 1);
        pch += cch + 2;
    }
    _Flush();
    free(names.pchData);
    return 0;
}

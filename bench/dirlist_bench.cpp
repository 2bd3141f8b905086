// The inventory at the size of a large watched tree: building it, looking
// up, renaming and removing every entry, reading it a directory at a time
// and as a tree, and printing the list. Each figure is for all entries of a
// list of 10,000 or 100,000; items/s gives the rate per entry, which stays
// the same at both sizes when each operation costs constant time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "inventory/dirlist.h"

namespace {

const int c_cMaxEntries = 100000;  // the largest list measured

// Paths shaped like a real listing: a shared directory part, then a name.
const std::vector<std::wstring>& Paths(int iVariant) {
    static std::vector<std::wstring> s_aPaths[2];
    std::vector<std::wstring>& paths = s_aPaths[iVariant];
    if (paths.empty()) {
        for (int i = 0; i < c_cMaxEntries; i++) {
            paths.push_back(L"/home/user/Desktop/project/src/module" + std::to_wstring(i % 97) +
                            L"/file" + std::to_wstring(i) + (iVariant ? L".renamed" : L".txt"));
        }
    }
    return paths;
}

DIRLIST* BuildList(int cEntries) {
    DIRLIST* pList = nullptr;
    const std::vector<std::wstring>& paths = Paths(0);
    for (int i = 0; i < cEntries; i++)
        pList = AddItemToDirList(pList, paths[i].c_str(), i % 8 == 0);
    return pList;
}

void BM_Build(benchmark::State& state) {
    const int cEntries = static_cast<int>(state.range(0));
    Paths(0);
    for (auto _ : state) {
        DIRLIST* pList = BuildList(cEntries);
        benchmark::DoNotOptimize(pList);
        state.PauseTiming();
        DestroyDirList(pList);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * cEntries);
}

void BM_ContainsAll(benchmark::State& state) {
    const int cEntries = static_cast<int>(state.range(0));
    DIRLIST* pList = BuildList(cEntries);
    const std::vector<std::wstring>& paths = Paths(0);
    for (auto _ : state) {
        UINT cFound = 0;
        for (int i = 0; i < cEntries; i++) cFound += pList->Contains(paths[i].c_str(), i % 8 == 0);
        if (cFound != static_cast<UINT>(cEntries)) state.SkipWithError("an entry was not found");
        benchmark::DoNotOptimize(cFound);
    }
    state.SetItemsProcessed(state.iterations() * cEntries);
    DestroyDirList(pList);
}

// Renames every entry to a new path, then every one back on the next
// iteration, so each iteration does the same work.
void BM_RenameAll(benchmark::State& state) {
    const int cEntries = static_cast<int>(state.range(0));
    DIRLIST* pList = BuildList(cEntries);
    const std::vector<std::wstring>* apPaths[2] = {&Paths(0), &Paths(1)};
    int iFrom = 0;
    for (auto _ : state) {
        const std::vector<std::wstring>& from = *apPaths[iFrom];
        const std::vector<std::wstring>& to = *apPaths[1 - iFrom];
        for (int i = 0; i < cEntries; i++) {
            DirListRename(pList, from[i].c_str(), to[i].c_str(), i % 8 == 0);
        }
        iFrom = 1 - iFrom;
    }
    if (!pList->Contains((*apPaths[iFrom])[cEntries - 1].c_str(), FALSE)) {
        state.SkipWithError("renames were lost");
    }
    state.SetItemsProcessed(state.iterations() * cEntries);
    DestroyDirList(pList);
}

void BM_RemoveAll(benchmark::State& state) {
    const int cEntries = static_cast<int>(state.range(0));
    const std::vector<std::wstring>& paths = Paths(0);
    for (auto _ : state) {
        state.PauseTiming();
        DIRLIST* pList = BuildList(cEntries);
        state.ResumeTiming();
        for (int i = 0; i < cEntries; i++) DirListRemoveOne(pList, paths[i].c_str(), i % 8 == 0);
        state.PauseTiming();
        if (pList->cItems != 0) state.SkipWithError("entries were left");
        DestroyDirList(pList);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * cEntries);
}

// What a resync and a directory's move or removal read: each of the 97
// directories' own entries, and then all of them at once as what lies
// beneath their common parent (whose directories are entries too, as a
// listing that descends holds them).
void BM_ChildrenAll(benchmark::State& state) {
    const int cEntries = static_cast<int>(state.range(0));
    DIRLIST* pList = BuildList(cEntries);
    for (auto _ : state) {
        size_t cFound = 0;
        for (int i = 0; i < 97; i++) {
            const std::wstring strDir =
                L"/home/user/Desktop/project/src/module" + std::to_wstring(i);
            cFound += DirListChildren(pList, strDir.c_str(), 0).size();
        }
        if (cFound != static_cast<size_t>(cEntries)) state.SkipWithError("a child was not found");
        benchmark::DoNotOptimize(cFound);
    }
    state.SetItemsProcessed(state.iterations() * cEntries);
    DestroyDirList(pList);
}

void BM_DescendantsAll(benchmark::State& state) {
    const int cEntries = static_cast<int>(state.range(0));
    DIRLIST* pList = nullptr;
    for (int i = 0; i < 97; i++) {
        const std::wstring strDir = L"/home/user/Desktop/project/src/module" + std::to_wstring(i);
        pList = AddItemToDirList(pList, strDir.c_str(), TRUE);
    }
    const std::vector<std::wstring>& paths = Paths(0);
    for (int i = 0; i < cEntries; i++) pList = AddItemToDirList(pList, paths[i].c_str(), FALSE);
    for (auto _ : state) {
        const size_t cFound =
            DirListDescendants(pList, L"/home/user/Desktop/project/src", 0).size();
        if (cFound != static_cast<size_t>(cEntries) + 97) {
            state.SkipWithError("an entry beneath was not found");
        }
        benchmark::DoNotOptimize(cFound);
    }
    state.SetItemsProcessed(state.iterations() * cEntries);
    DestroyDirList(pList);
}

// The start-up listing as the program prints it, to /dev/null so that the
// figure is the program's cost and not a terminal's; the benchmark's own
// report is written once the descriptor is back.
void BM_Dump(benchmark::State& state) {
    const int cEntries = static_cast<int>(state.range(0));
    DIRLIST* pList = BuildList(cEntries);
    fflush(stdout);
    const int fdSaved = dup(STDOUT_FILENO);
    const int fdNull = open("/dev/null", O_WRONLY);
    if (fdSaved < 0 || fdNull < 0 || dup2(fdNull, STDOUT_FILENO) < 0) {
        state.SkipWithError("standard output cannot be sent to /dev/null");
    } else {
        for (auto _ : state) DumpDirList(pList);
        fflush(stdout);
        dup2(fdSaved, STDOUT_FILENO);
    }
    if (fdNull >= 0) close(fdNull);
    if (fdSaved >= 0) close(fdSaved);
    DestroyDirList(pList);
    state.SetItemsProcessed(state.iterations() * cEntries);
}

BENCHMARK(BM_Build)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainsAll)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenameAll)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveAll)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChildrenAll)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DescendantsAll)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

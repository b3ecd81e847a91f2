// itm.h - the package pool: package and item records and their rings (module "ITM").
//
// What this module offers the others:
// - ItemNode / PackageInfo, the records of the pool. A package is known by its head node, which is
//   also its first item and, cast, the PackageHandle of the exports (ItmHandle / ItmNode).
// - PkgCreate, ItemCreate, PkgDelete, PkgDeleteWhere: build and tear down packages; allocation
//   failures raise 1002 after freeing what was built.
// - Iteration in ring order: PkgNext, ItemNext; lookups PkgFindByTitle, ItemFindSamePath (hash
//   first, then the text ignoring letter case), PkgFindInstalledMatch.
// - ItemStatus: an item's presence on the target, asked through TrgFileExists only when no installed
//   copy of the same path knows it; keeps the package's `complete` flag current.
// - ItmVersionCompare: versions compared as decimal numbers (1.10 == 1.1 < 1.9).
// - installedCount (ItmInstalledCount / ItmSetInstalledCount) and ItmCountInstalled.
// Ring order: the first package created stays first, the others follow newest first (P1, P3, P2).
// Lookups go through hash indexes, but return exactly what a walk in that order would. Records
// live in slabs (itm_store.h) so that walks over a large pool read memory in order.
#ifndef CORINSTL_ITM_H
#define CORINSTL_ITM_H

#include <corinstl.h>

#include <cstdint>

struct PackageInfo;

// The fields a plan reads come first, the ones it never reads after them; records are packed,
// since a plan over a large pool reads them in the order they lie and pays for every byte.
struct ItemNode {
    ItemNode *nextItem;      // circular list of the package's items, starting at the head
    ItemNode *nextSamePath;  // circular ring of nodes with an equal destPath; null when alone
    PackageInfo *package;
    char *destPath;       // null only in the head of a package without items
    double versionValue;  // version read as a number (ItmVersionValue), kept by ItmSetVersion
    // Copy of the package's kind (no sourcePath), so that walks over copies of a path need not
    // read the package record; set at creation, the kind never changes.
    int32_t installedKind;
    int32_t isRef;
    int32_t statusKnown;
    int32_t present;
    uint32_t size;
    uint32_t order;  // position in the package's item list (head 0)
    // The plan marks toInstall and toRemove are kept beside the record (ItmToInstall,
    // ItmToRemove, ItmSetMarks), so that a plan clears them without touching every record.
    uint32_t pathHash;
    uint32_t pathKey;  // ItmFoldedKey of destPath, the path index's key
    char version[8];
    uint32_t blockCount;
    uint32_t dataOffset;
};

struct PackageInfo {
    uint32_t titleHash;
    char *title;
    char *description;  // may be null
    char *sourcePath;   // null marks an installed package
    int32_t complete;
    int32_t pendingEntry;
    int32_t included;
    uint32_t userData;
    ItemNode *firstItem;
    ItemNode *lastItem;
    // The package ring, head to head: kept here rather than in the head nodes, which keeps the
    // item records small.
    ItemNode *nextPackage;
    ItemNode *prevPackage;
    // Index support.
    uint64_t sequence;  // creation order
    uint32_t nextOrder;
    uint32_t titleKey;           // ItmFoldedKey of title, the title index's key
    PackageInfo *nextSameTitle;  // circular ring of packages with an equal title; null when alone
    // ItemStatus's walk for `complete` resumes here: while settledEpoch is current, every item
    // before settledEnd is known present (settledAll: every item is).
    ItemNode *settledEnd;
    uint64_t settledEpoch;
    int32_t settledAll;
};

inline PackageHandle ItmHandle(ItemNode *head) {
    return reinterpret_cast<PackageHandle>(head);
}
inline ItemNode *ItmNode(PackageHandle handle) {
    return reinterpret_cast<ItemNode *>(handle);
}
inline bool ItmIsInstalled(const ItemNode *node) {
    return node->installedKind != 0;
}

ItemNode *PkgCreate(int32_t installed, const char *title, const char *description, const char *sourcePath,
                    int32_t complete);
ItemNode *ItemCreate(ItemNode *pkg, const char *destPath, const char *version, int32_t isRef, uint32_t size,
                     uint32_t blockCount, uint32_t dataOffset);
void PkgDelete(ItemNode *pkg);
void PkgDeleteWhere(int32_t installedKind, int32_t whenIncluded, int32_t whenExcluded);
ItemNode *PkgNext(ItemNode *pkg);
ItemNode *PkgFindByTitle(const char *title, ItemNode *after, ItemNode *exclude);
ItemNode *ItemNext(int32_t acrossPackages, int32_t first, ItemNode *item);
ItemNode *ItemFindSamePath(const char *path, ItemNode *after, ItemNode *exclude);
void PkgSetIncluded(ItemNode *pkg, int32_t flag);
ItemNode *PkgFindInstalledMatch(ItemNode *pkg);
int32_t ItemStatus(ItemNode *item, int32_t force);
// Update plan marks of an item: toInstall, this copy must end up on the target; toRemove, this
// installed copy leaves it. 0 or 1; 0 on a new item.
int32_t ItmToInstall(const ItemNode *item);
int32_t ItmToRemove(const ItemNode *item);
void ItmSetMarks(ItemNode *item, int32_t toInstall, int32_t toRemove);
// Clears the marks of every item of the pool.
void ItmClearMarks();
// To be called after code outside ItemStatus clears an item's statusKnown or present.
void ItmStatusChanged();

// Number of items of a package (0 for an empty head).
uint32_t ItmItemCount(const ItemNode *pkg);
// Sign of a - b, versions read as decimal numbers (text without a number = 0).
int ItmVersionCompare(const char *a, const char *b);
double ItmVersionValue(const char *text);
// The highest item version of a package (the first of equal ones); "" for a package without items.
const char *ItmHighestVersion(const ItemNode *pkg);
// Sets an item's version text and the number it is compared by; the only way to change it.
void ItmSetVersion(ItemNode *item, const char *version);
// Sign of a's version - b's version, from the numbers kept in the records.
inline int ItmItemVersionCompare(const ItemNode *a, const ItemNode *b) {
    return a->versionValue < b->versionValue ? -1 : (a->versionValue > b->versionValue ? 1 : 0);
}

ItemNode *ItmPackageRing();
uint32_t ItmInstalledCount();
void ItmSetInstalledCount(uint32_t count);
// Installed packages that hold at least one item (what installedCount should be).
uint32_t ItmCountInstalled();
// Deletes every package (session start).
void ItmClearPool();

// Update engine and item data transfer (the update part of itm.cpp):
// - UpdComparePackages(a, b): 1 when a is the newer of two packages with the same paths, -1 when b
//   is, 0 when neither, -2 when their paths differ.
// - UpdPlan marks, per same-path ring, the copy that must end up on the target (toInstall) and the
//   installed copies that leave it (toRemove); UpdWinningItem chooses that copy for one linked item.
// - UpdSpaceDelta: plans and returns the bytes the update adds to the target (negative: frees).
// - UpdEntryFor(linked): the installed package that receives a linked package (made when none).
// - UpdRun: the update, remove phase then install phase, each framed by table writes. Failures of
//   single items are reported and passed over; a pending stop ends it.
// - UpdTransferItem(item): copies a linked item's data blocks from its package file to the target.
int32_t UpdComparePackages(ItemNode *a, ItemNode *b);
ItemNode *UpdWinningItem(ItemNode *item);
void UpdPlan();
int32_t UpdSpaceDelta();
ItemNode *UpdEntryFor(ItemNode *linked);
void UpdRun();
void UpdTransferItem(ItemNode *item);

#endif

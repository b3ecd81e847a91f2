// itm.cpp - the package pool: creation, deletion, iteration, lookups and item status; and the
// update engine with its item data transfer (at the end of the file).
#include "itm.h"

#include "itl.h"
#include "itm_store.h"
#include "rc.h"
#include "trg.h"
#include "util.h"

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

static constexpr char kRcModule[] = "ITM";

namespace {

ItemNode *packageRing = nullptr;
uint32_t installedCount = 0;
uint64_t packageSequence = 0;
// Moves on whenever an item may stop being known present, which ends every package's resumed walk.
uint64_t statusEpoch = 1;
// Counts the calls of ItemStatus that may have changed an item's status or size.
uint64_t statusWork = 0;
// Bits of a node's tag: the plan marks, and kLinked on every item of a linked package (the kind
// never changes), so that the plan finds those items without reading the others.
constexpr uint8_t kToInstall = 1, kToRemove = 2, kLinked = 4;

// Never destroyed: records still live when the program ends stay reachable, as the pool's texts do.
ItmSlab<ItemNode> &nodeSlab = *new ItmSlab<ItemNode>;
ItmSlab<PackageInfo> &infoSlab = *new ItmSlab<PackageInfo>;

const char *PathOf(const ItemNode *node) {
    return node->destPath;
}
const char *TitleOf(const PackageInfo *info) {
    return info->title;
}

// One node per distinct path (the same-path ring holds the others) and one package per distinct
// title (the title ring holds the others), so that lookups do not walk the whole pool.
ItmTextIndex<ItemNode, PathOf> pathIndex;
// The copy of each long same-path ring that the plan marked to install, by the ring's indexed
// node, so that the other items of such a ring find it without walking the ring: a ring of n
// copies then costs the plan n steps, not n squared. Checked on use; cleared with the marks.
std::unordered_map<const ItemNode *, ItemNode *> ringWinners;
// Copies walked before a same-path ring counts as long, and its answers are looked up by ring.
constexpr int kLongRingWalk = 8;

// The copy of a long ring that the plan marked to install, when it still is (see the update
// engine), or null.
ItemNode *RingWinner(const ItemNode *item) {
    if (ringWinners.empty())
        return nullptr;
    auto found = ringWinners.find(pathIndex.Find(item->destPath, item->pathKey));
    if (found == ringWinners.end())
        return nullptr;
    ItemNode *winner = found->second;
    return ItmToInstall(winner) && winner->destPath && winner->pathKey == item->pathKey &&
                   strcasecmp(winner->destPath, item->destPath) == 0
               ? winner
               : nullptr;
}

ItmTextIndex<PackageInfo, TitleOf> titleIndex;

// Position of a node in across-packages order. The package at packageRing is first; the others
// follow newest first, which creation sequence numbers give directly (a new package always goes
// right after packageRing, and deletion keeps the rest in order).
struct Rank {
    uint64_t package;
    uint32_t item;
    bool operator<(const Rank &o) const { return package != o.package ? package < o.package : item < o.item; }
};

Rank RankOf(const ItemNode *node) {
    const ItemNode *head = node->package->firstItem;
    uint64_t pkg = head == packageRing ? 0 : std::numeric_limits<uint64_t>::max() - node->package->sequence;
    return Rank{pkg, node->order};
}

char *CopyText(const char *text) {
    if (!text)
        return nullptr;
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(malloc(n));
    if (copy)
        memcpy(copy, text, n);
    return copy;
}

// Of the nodes in the same-path ring of `start`, the first in across-packages order that comes
// after `after` (when given) and is not `exclude`.
ItemNode *FirstInRing(ItemNode *start, const ItemNode *after, const ItemNode *exclude) {
    bool bounded = after != nullptr;
    Rank from = bounded ? RankOf(after) : Rank{};
    ItemNode *best = nullptr;
    Rank bestRank{};
    ItemNode *node = start;
    do {
        if (node != exclude) {
            Rank rank = RankOf(node);
            if ((!bounded || from < rank) && (!best || rank < bestRank)) {
                best = node;
                bestRank = rank;
            }
        }
        node = node->nextSamePath;
    } while (node && node != start);
    return best;
}

// Takes a record out of its ring of equal texts (linked through `next`) and out of the index, where
// the next record of the ring takes its place.
template <class T, class Index>
void LeaveRing(T *record, T *T::*next, Index &index, uint32_t key) {
    T *successor = record->*next;
    if (!successor) {
        index.Erase(record, key);
        return;
    }
    index.Replace(record, successor, key);
    T *prev = successor;
    while (prev->*next != record) prev = prev->*next;
    prev->*next = prev == successor ? nullptr : successor;  // a ring of two falls apart
    record->*next = nullptr;
}

// The node of a ring that comes first in across-packages order.
ItemNode *FirstOfRing(ItemNode *start) {
    return FirstInRing(start, nullptr, nullptr);
}

// Takes a node out of its same-path ring; the index keeps the ring's first node (the relative
// order of packages never changes, so only the loss of the first node moves it).
void FreeNodePath(ItemNode *node) {
    if (!node->destPath)
        return;
    bool first = pathIndex.Find(node->destPath, node->pathKey) == node;
    ItemNode *successor = node->nextSamePath;
    LeaveRing(node, &ItemNode::nextSamePath, pathIndex, node->pathKey);
    if (first && successor) {
        ItemNode *now = FirstOfRing(successor);
        if (now != successor)
            pathIndex.Replace(successor, now, successor->pathKey);
    }
    free(node->destPath);
    node->destPath = nullptr;
}

// Takes every node of a package out of the same-path rings, one walk per ring touched: the nodes
// that stay are linked again in their order and the ring's first of them indexed. Linear in the
// length of the rings, where leaving one node at a time would walk a ring once per node of it.
void LeaveRingsOfPackage(PackageInfo *info) {
    ItemNode *head = info->firstItem;
    if (!head->destPath)
        return;
    std::vector<ItemNode *> stay, mine;
    ItemNode *item = head;
    do {
        // A node already taken out stands alone; so does one that had no copies.
        if (item->nextSamePath) {
            stay.clear();
            mine.clear();
            ItemNode *node = item;
            do {
                (node->package == info ? mine : stay).push_back(node);
                node = node->nextSamePath;
            } while (node != item);
            ItemNode *indexed = pathIndex.Find(item->destPath, item->pathKey);
            for (size_t i = 0; i < stay.size(); ++i)
                stay[i]->nextSamePath = stay.size() == 1 ? nullptr : stay[(i + 1) % stay.size()];
            if (!stay.empty() && indexed && indexed->package == info)
                pathIndex.Replace(indexed, FirstOfRing(stay[0]), item->pathKey);
            for (ItemNode *own : mine) own->nextSamePath = nullptr;
        }
        item = item->nextItem;
    } while (item != head);
    // The nodes now alone leave the index as FreeNodePath frees them.
}

// Joins a new package to the title ring of its title, or indexes its title. Throws
// std::bad_alloc when the index cannot grow.
void JoinTitleRing(PackageInfo *info) {
    PackageInfo *same = titleIndex.Find(info->title, info->titleKey);
    if (!same) {
        titleIndex.Insert(info, info->titleKey);
        return;
    }
    info->nextSameTitle = same->nextSameTitle ? same->nextSameTitle : same;
    same->nextSameTitle = info;
}

void RaiseMemoryFull() {
    RC_RAISE(kMsgMemoryFull);
}

}  // namespace

ItemNode *ItmPackageRing() {
    return packageRing;
}
uint32_t ItmInstalledCount() {
    return installedCount;
}
void ItmSetInstalledCount(uint32_t count) {
    installedCount = count;
}

uint32_t ItmCountInstalled() {
    uint32_t count = 0;
    for (ItemNode *pkg = PkgNext(nullptr); pkg; pkg = PkgNext(pkg))
        if (ItmIsInstalled(pkg) && pkg->destPath)
            ++count;
    return count;
}

ItemNode *PkgCreate(int32_t installed, const char *title, const char *description, const char *sourcePath,
                    int32_t complete) {
    ItemNode *head = nodeSlab.Allocate();
    PackageInfo *info = infoSlab.Allocate();
    if (info) {
        info->title = CopyText(title ? title : "");
        info->description = CopyText(description);
        info->sourcePath = installed ? nullptr : CopyText(sourcePath ? sourcePath : "");
    }
    bool indexed = false;
    if (head && info && info->title && (!description || info->description) &&
        (installed || info->sourcePath)) {
        info->titleHash = UtilHash(info->title);
        info->titleKey = ItmFoldedKey(info->title);
        try {
            JoinTitleRing(info);
            indexed = true;
        } catch (const std::bad_alloc &) {
        }
    }
    if (!indexed) {
        if (info) {
            free(info->title);
            free(info->description);
            free(info->sourcePath);
        }
        infoSlab.Free(info);
        nodeSlab.Free(head);
        RaiseMemoryFull();
        return nullptr;
    }
    head->nextItem = head;
    head->package = info;
    head->installedKind = installed ? 1 : 0;
    info->complete = installed ? complete : 0;
    info->included = installed ? 1 : 0;
    info->firstItem = info->lastItem = head;
    info->sequence = ++packageSequence;
    info->nextOrder = 1;
    if (!packageRing) {
        head->package->nextPackage = head->package->prevPackage = head;
        packageRing = head;
    } else {
        ItemNode *after = packageRing, *before = packageRing->package->nextPackage;
        head->package->nextPackage = before;
        head->package->prevPackage = after;
        after->package->nextPackage = head;
        before->package->prevPackage = head;
    }
    return head;
}

ItemNode *ItemCreate(ItemNode *pkg, const char *destPath, const char *version, int32_t isRef, uint32_t size,
                     uint32_t blockCount, uint32_t dataOffset) {
    ItemNode *head = pkg->package->firstItem;
    PackageInfo *info = head->package;
    bool fillHead = head->destPath == nullptr;
    ItemNode *node = fillHead ? head : nodeSlab.Allocate();
    if (!node) {
        RaiseMemoryFull();
        return nullptr;
    }
    char *path = CopyText(destPath ? destPath : "");
    uint32_t key = path ? ItmFoldedKey(path) : 0;
    // The first node of the path in across-packages order; the new node joins the ring after it.
    ItemNode *indexed = path ? pathIndex.Find(path, key) : nullptr;
    bool stored = indexed != nullptr;
    if (path && !indexed) {
        try {
            pathIndex.Insert(node, key);
            stored = true;
        } catch (const std::bad_alloc &) {
        }
    }
    if (!stored) {
        free(path);
        if (!fillHead)
            nodeSlab.Free(node);
        RaiseMemoryFull();
        return nullptr;
    }
    node->package = info;
    node->installedKind = info->sourcePath ? 0 : 1;
    node->destPath = path;
    node->pathHash = UtilHash(path);
    node->pathKey = key;
    ItmSetVersion(node, version);
    node->isRef = isRef;
    node->size = size;
    node->blockCount = blockCount;
    node->dataOffset = dataOffset;
    node->statusKnown = node->present = 0;
    ItmSlab<ItemNode>::Tag(node) = node->installedKind ? 0 : kLinked;  // and no marks
    ++statusEpoch;  // the package has an item of unknown status now
    if (fillHead) {
        node->order = 0;
        if (!info->sourcePath)
            ++installedCount;
    } else {
        node->order = info->nextOrder++;
        node->nextItem = head;
        info->lastItem->nextItem = node;
        info->lastItem = node;
    }
    if (indexed) {
        // The index holds the first node of each path in across-packages order (see FirstOfRing):
        // the new node joins the ring right after it, and takes its place when it comes first.
        ItemNode *same = indexed;
        node->nextSamePath = same->nextSamePath ? same->nextSamePath : same;
        same->nextSamePath = node;
        if (RankOf(node) < RankOf(same))
            pathIndex.Replace(same, node, key);
    }
    return node;
}

void PkgDelete(ItemNode *pkg) {
    ItemNode *head = pkg->package->firstItem;
    PackageInfo *info = head->package;
    LeaveRingsOfPackage(info);
    for (ItemNode *node = head->nextItem; node != head;) {
        ItemNode *next = node->nextItem;
        FreeNodePath(node);
        nodeSlab.Free(node);
        node = next;
    }
    bool heldItem = head->destPath != nullptr;
    FreeNodePath(head);
    if (head->package->nextPackage == head) {
        packageRing = nullptr;
    } else {
        head->package->prevPackage->package->nextPackage = head->package->nextPackage;
        head->package->nextPackage->package->prevPackage = head->package->prevPackage;
        if (packageRing == head)
            packageRing = head->package->nextPackage;
    }
    if (!info->sourcePath && heldItem && installedCount > 0)
        --installedCount;
    LeaveRing(info, &PackageInfo::nextSameTitle, titleIndex, info->titleKey);
    free(info->title);
    free(info->description);
    free(info->sourcePath);
    infoSlab.Free(info);
    nodeSlab.Free(head);
}

void PkgDeleteWhere(int32_t installedKind, int32_t whenIncluded, int32_t whenExcluded) {
    std::vector<ItemNode *> doomed;
    for (ItemNode *pkg = PkgNext(nullptr); pkg; pkg = PkgNext(pkg)) {
        bool kind = ItmIsInstalled(pkg) == (installedKind != 0);
        bool pick = pkg->package->included ? whenIncluded != 0 : whenExcluded != 0;
        if (kind && pick)
            doomed.push_back(pkg);
    }
    for (ItemNode *pkg : doomed) PkgDelete(pkg);
}

void ItmClearPool() {
    while (packageRing) PkgDelete(packageRing);
    installedCount = 0;
    nodeSlab.Release();
    infoSlab.Release();
}

ItemNode *PkgNext(ItemNode *pkg) {
    if (!pkg)
        return packageRing;
    ItemNode *next = pkg->package->nextPackage;
    return next == packageRing ? nullptr : next;
}

ItemNode *PkgFindByTitle(const char *title, ItemNode *after, ItemNode *exclude) {
    PackageInfo *start = titleIndex.Find(title, ItmFoldedKey(title));
    if (!start)
        return nullptr;
    const PackageInfo *excluded = exclude ? exclude->package : nullptr;
    bool bounded = after != nullptr;
    Rank from = bounded ? RankOf(after->package->firstItem) : Rank{};
    ItemNode *best = nullptr;
    Rank bestRank{};
    PackageInfo *info = start;
    do {
        if (info != excluded) {
            Rank rank = RankOf(info->firstItem);
            if ((!bounded || from < rank) && (!best || rank < bestRank)) {
                best = info->firstItem;
                bestRank = rank;
            }
        }
        info = info->nextSameTitle;
    } while (info && info != start);
    return best;
}

ItemNode *ItemNext(int32_t acrossPackages, int32_t first, ItemNode *item) {
    if (first)
        return item ? item->package->firstItem : packageRing;
    ItemNode *head = item->package->firstItem;
    if (item->nextItem != head)
        return item->nextItem;
    if (!acrossPackages)
        return nullptr;
    return head->package->nextPackage == packageRing ? nullptr : head->package->nextPackage;
}

ItemNode *ItemFindSamePath(const char *path, ItemNode *after, ItemNode *exclude) {
    ItemNode *start = pathIndex.Find(path, ItmFoldedKey(path));
    return start ? FirstInRing(start, after, exclude) : nullptr;
}

void PkgSetIncluded(ItemNode *pkg, int32_t flag) {
    pkg->package->included = flag;
}

int32_t ItmToInstall(const ItemNode *item) {
    return (ItmSlab<ItemNode>::Tag(item) & kToInstall) ? 1 : 0;
}
int32_t ItmToRemove(const ItemNode *item) {
    return (ItmSlab<ItemNode>::Tag(item) & kToRemove) ? 1 : 0;
}
void ItmSetMarks(ItemNode *item, int32_t toInstall, int32_t toRemove) {
    uint8_t &tag = ItmSlab<ItemNode>::Tag(item);
    tag = static_cast<uint8_t>((tag & kLinked) | (toInstall ? kToInstall : 0) | (toRemove ? kToRemove : 0));
}
void ItmClearMarks() {
    nodeSlab.ClearTags(kLinked);
    ringWinners.clear();
}

void ItmStatusChanged() {
    ++statusEpoch;
}

uint32_t ItmItemCount(const ItemNode *pkg) {
    const ItemNode *head = pkg->package->firstItem;
    if (!head->destPath)
        return 0;
    uint32_t count = 1;
    for (const ItemNode *node = head->nextItem; node != head; node = node->nextItem) ++count;
    return count;
}

ItemNode *PkgFindInstalledMatch(ItemNode *pkg) {
    ItemNode *head = pkg->package->firstItem;
    uint32_t count = ItmItemCount(head);
    for (ItemNode *other = PkgFindByTitle(head->package->title, nullptr, head); other;
         other = PkgFindByTitle(head->package->title, other, head)) {
        if (!ItmIsInstalled(other) || ItmItemCount(other) != count)
            continue;
        bool all = true;
        if (count > 0) {
            // The candidate's paths by their index node (one per distinct path), so that a long
            // same-path ring is not walked once per item.
            std::unordered_set<const ItemNode *> paths;
            const ItemNode *node = other;
            do {
                paths.insert(pathIndex.Find(node->destPath, node->pathKey));
                node = node->nextItem;
            } while (node != other);
            ItemNode *item = head;
            do {
                all = paths.count(pathIndex.Find(item->destPath, item->pathKey)) != 0;
                item = item->nextItem;
            } while (all && item != head);
        }
        if (all)
            return other;
    }
    return nullptr;
}

int32_t ItemStatus(ItemNode *item, int32_t force) {
    if (!ItmIsInstalled(item))
        return 1;
    if (item->statusKnown && !force)
        return item->present;
    ++statusWork;
    // A reference item's presence is no fact about the file, so it is neither taken from nor
    // given to other copies of the path.
    bool wasPresent = item->statusKnown && item->present;
    bool known = false;
    if (!force && !item->isRef) {
        for (ItemNode *same = item->nextSamePath; same && same != item; same = same->nextSamePath)
            if (ItmIsInstalled(same) && same->statusKnown && !same->isRef) {
                item->present = same->present;
                item->size = same->size;
                item->statusKnown = 1;
                known = true;
                break;
            }
    }
    if (!known) {
        if (item->isRef)
            item->present = 1;
        else
            item->present = TrgFileExists(item->destPath, &item->size) ? 1 : 0;
        item->statusKnown = 1;
    }
    // The package's flag follows a status taken from another copy as well as one asked for.
    PackageInfo *info = item->package;
    if (!item->present) {
        if (wasPresent)
            ++statusEpoch;
        info->complete = 0;
    } else if (info->settledEpoch == statusEpoch && info->settledAll) {
        info->complete = 1;
    } else {
        // Walk from the head, or from where the last walk stopped when no item has lost its
        // known presence since, so that settling a package item by item stays linear.
        ItemNode *head = info->firstItem;
        ItemNode *node = info->settledEpoch == statusEpoch && info->settledEnd ? info->settledEnd : head;
        info->settledAll = 0;
        for (;;) {
            if (!node->statusKnown)
                break;
            if (!node->present) {
                info->complete = 0;
                break;
            }
            node = node->nextItem;
            if (node == head) {
                info->complete = 1;
                info->settledAll = 1;
                break;
            }
        }
        info->settledEnd = node;
        info->settledEpoch = statusEpoch;
    }
    // A status taken from another copy is one a target answer already gave every copy known
    // then; copies made since take it themselves when asked. So in a long ring only an answer of
    // the target walks the ring, which keeps its items from walking it once each.
    bool pass = !item->isRef;
    if (pass && known) {
        int length = 0;
        for (const ItemNode *same = item->nextSamePath; same && same != item && length <= kLongRingWalk;
             same = same->nextSamePath)
            ++length;
        pass = length <= kLongRingWalk;
    }
    if (pass)
        for (ItemNode *same = item->nextSamePath; same && same != item; same = same->nextSamePath)
            if (ItmIsInstalled(same) && !same->isRef) {
                if (same->statusKnown && same->present && !item->present)
                    ++statusEpoch;
                same->present = item->present;
                same->size = item->size;
                same->statusKnown = 1;
            }
    return item->present;
}

double ItmVersionValue(const char *text) {
    // Leading blanks, an optional sign, digits with one optional point and an optional exponent:
    // what a decimal reader takes, without the locale's decimal point or words such as "inf".
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    std::string number;
    if (*p == '+' || *p == '-')
        number += *p++;
    size_t digits = 0;
    while (*p >= '0' && *p <= '9') number += *p++, ++digits;
    if (*p == '.') {
        number += *p++;
        while (*p >= '0' && *p <= '9') number += *p++, ++digits;
    }
    if (digits == 0)
        return 0.0;
    if ((*p == 'e' || *p == 'E') &&
        (isdigit(static_cast<unsigned char>(p[1])) ||
         ((p[1] == '+' || p[1] == '-') && isdigit(static_cast<unsigned char>(p[2]))))) {
        number += *p++;
        if (*p == '+' || *p == '-')
            number += *p++;
        while (*p >= '0' && *p <= '9') number += *p++;
    }
    const char *begin = number.c_str();
    if (*begin == '+')
        ++begin;
    double value = 0.0;
    std::from_chars(begin, number.c_str() + number.size(), value);
    return value;
}

void ItmSetVersion(ItemNode *item, const char *version) {
    // At most seven characters and the terminator; the rest of the field stays zero.
    char text[sizeof item->version] = {};
    for (size_t i = 0; version && i + 1 < sizeof text && version[i]; ++i) text[i] = version[i];
    memcpy(item->version, text, sizeof text);
    item->versionValue = ItmVersionValue(item->version);
}

const char *ItmHighestVersion(const ItemNode *pkg) {
    const ItemNode *head = pkg->package->firstItem;
    if (!head->destPath)
        return "";
    const ItemNode *best = head;
    for (const ItemNode *node = head->nextItem; node != head; node = node->nextItem)
        if (ItmItemVersionCompare(node, best) > 0)
            best = node;
    return best->version;
}

int ItmVersionCompare(const char *a, const char *b) {
    double x = ItmVersionValue(a), y = ItmVersionValue(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// ---- Update engine and item data transfer ------------------------------------------------------
//
// An update brings the linked target to the state of the include flags: included installed
// packages stay, excluded ones go, included linked packages are installed. Every node of a
// same-path ring is one copy of a target file; the plan marks the copy that must end up on the
// target (toInstall) and the installed copies that leave it (toRemove). The run then works in two
// phases, each framed by table writes, so that an interruption leaves every package that may be
// half there marked partial in the table.

namespace {

constexpr uint32_t kMsgKeptForDamage = 2033;
constexpr uint32_t kMsgArrivedNotRemoved = 2034;
constexpr uint32_t kMsgMarkedInPlace = 2035;
constexpr uint32_t kMsgDirNotRemoved = 2036;
constexpr uint32_t kMsgNoSpace = 1040;
constexpr uint32_t kMaxBlock = 8184;  // data bytes of one block of a package file
constexpr uint32_t kPiece = 1024;     // bytes handed to the target per write

bool IsIncludedLinked(const ItemNode *pkg) {
    return !ItmIsInstalled(pkg) && pkg->package->included;
}
bool HasItems(const ItemNode *pkg) {
    return pkg->package->firstItem->destPath != nullptr;
}
bool IsIncludedInstalled(const ItemNode *pkg) {
    return ItmIsInstalled(pkg) && pkg->package->included;
}
bool IsExcludedInstalled(const ItemNode *pkg) {
    return ItmIsInstalled(pkg) && !pkg->package->included;
}

// Calls f for each item of a package in item order; the head of an empty package is no item.
template <class F>
void ForEachItem(ItemNode *pkg, F &&f) {
    ItemNode *head = pkg->package->firstItem;
    if (!head->destPath)
        return;
    ItemNode *item = head;
    do {
        ItemNode *next = item->nextItem;
        f(item);
        item = next;
    } while (item != head);
}

template <class Pred>
std::vector<ItemNode *> PackagesWhere(Pred &&pred) {
    std::vector<ItemNode *> found;
    for (ItemNode *pkg = PkgNext(nullptr); pkg; pkg = PkgNext(pkg))
        if (pred(pkg))
            found.push_back(pkg);
    return found;
}

std::string UpperPath(const char *path) {
    std::string key = path;
    for (char &c : key)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return key;
}

int32_t ClampToInt32(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// The answers of PathStays for long rings, by their index node, during one plan's removals.
std::unordered_map<const ItemNode *, bool> ringStays;

// An item of a package that is not being removed, or an installed copy marked to stay, keeps the
// path on the target. The answer is the ring's, so a long ring is walked once.
bool PathStays(ItemNode *item) {
    ItemNode *copy = item;
    int walked = 0;
    const ItemNode *ring = nullptr;
    do {
        if (ItmToInstall(copy) || IsIncludedInstalled(copy))
            return true;
        if (++walked == kLongRingWalk) {
            ring = pathIndex.Find(item->destPath, item->pathKey);
            auto found = ringStays.find(ring);
            if (found != ringStays.end())
                return found->second;
        }
        copy = copy->nextSamePath;
    } while (copy && copy != item);
    if (ring) {
        try {
            ringStays[ring] = false;
        } catch (const std::bad_alloc &) {
        }
    }
    return false;
}

// Long rings (by their index node) whose copy to install was installed and unmarked during the
// install phase: no copy of them is marked any more, which spares their other items the walk.
std::unordered_set<const ItemNode *> settledRings;

// The copy that provides an entry item's file: the first copy of its ring marked toInstall, or
// the item itself.
ItemNode *SourceCopy(ItemNode *item) {
    ItemNode *copy = item;
    int walked = 0;
    do {
        if (ItmToInstall(copy))
            return copy;
        if (++walked == kLongRingWalk) {
            if (ItemNode *winner = RingWinner(item))
                return winner;
            if (!settledRings.empty() &&
                settledRings.count(pathIndex.Find(item->destPath, item->pathKey)) != 0)
                return item;
        }
        copy = copy->nextSamePath;
    } while (copy && copy != item);
    return item;
}

// After a copy to install arrived and was unmarked: the plan marks at most one copy of a ring.
void NoteRingSettled(const ItemNode *copy) {
    try {
        settledRings.insert(pathIndex.Find(copy->destPath, copy->pathKey));
    } catch (const std::bad_alloc &) {
    }
}

// A new entry's items start at the linked versions. When an item's transfer fails, the target
// still holds the file that was there before: the item then names the version of the installed
// copy that was to be overwritten, or "0" when no installed copy claims that file, so that the
// next update does not take the old file for the new one. A missing file needs no such care.
void ClaimOnlyTheFileLeft(ItemNode *item, ItemNode *copy) {
    if (!item->statusKnown || !item->present)
        return;
    const char *left = "0";
    for (ItemNode *other = copy->nextSamePath; other && other != copy; other = other->nextSamePath)
        if (other != item && ItmToRemove(other) && ItmIsInstalled(other)) {
            left = other->version;
            break;
        }
    ItmSetVersion(item, left);
}

// Runs one item's step in a guard frame. A failure while a stop is pending ends the phase; any
// other failure is reported as `message` with the item's path and the package's title, after the
// failure itself, and the loop goes on. Returns false when the step failed.
template <class Body>
bool ItemStep(Body &&body, uint32_t message, const char *path, const char *title) {
    if (!RcTry(body))
        return true;
    if (RcStopCode()) {
        RcPropagate();
        RC_STOP_CHECK();
    }
    RC_QUIET(message, path, title);
    RC_ERROR(message);
    RcReset(RcCurrent());
    return false;
}

// One phase of the update on a scratch record: whatever fails inside stays there, and only a
// pending stop travels on.
template <class Body>
void RunPhase(Body &&body) {
    {
        RcScratch scratch;
        RcTry(body);
    }
    RC_STOP_CHECK();
}

uint32_t ReadLe32(const unsigned char *b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

}  // namespace

int32_t UpdComparePackages(ItemNode *a, ItemNode *b) {
    uint32_t countA = ItmItemCount(a), countB = ItmItemCount(b);
    ItemNode *smaller = countA <= countB ? a : b;
    ItemNode *larger = smaller == a ? b : a;

    // The larger package's items by path, the first of equal paths winning as in a walk.
    std::unordered_map<std::string, ItemNode *> byPath;
    ForEachItem(larger, [&](ItemNode *item) { byPath.emplace(UpperPath(item->destPath), item); });

    bool smallerNewer = false, largerNewer = false;
    bool different = false;
    ForEachItem(smaller, [&](ItemNode *item) {
        if (different)
            return;
        auto partner = byPath.find(UpperPath(item->destPath));
        if (partner == byPath.end()) {
            different = true;
            return;
        }
        if (smallerNewer && largerNewer)
            return;
        int order = ItmItemVersionCompare(item, partner->second);
        smallerNewer |= order > 0;
        largerNewer |= order < 0;
    });
    if (different)
        return -2;
    if (countA == countB && smallerNewer == largerNewer)
        return 0;
    ItemNode *newer = smallerNewer && !largerNewer ? smaller : larger;
    return newer == a ? 1 : -1;
}

ItemNode *UpdWinningItem(ItemNode *item) {
    ItemNode *best = item;
    int walked = 0;
    for (ItemNode *copy = item->nextSamePath; copy && copy != item; copy = copy->nextSamePath) {
        if (ItmToInstall(copy))
            return copy;
        // In a long ring, a copy marked already is found through the plan's record of it (there is
        // at most one; the walk would find the same).
        if (++walked == kLongRingWalk)
            if (ItemNode *winner = RingWinner(item); winner && winner != item)
                return winner;
        bool installed = ItmIsInstalled(copy);
        if (!installed && !copy->package->included)
            continue;
        int order = ItmItemVersionCompare(copy, best);
        // At an equal version the installed copy must also be as long as the linked one: a file
        // cut short by a failed transfer is sent again.
        if ((order > 0 || (order == 0 && installed)) && ItemStatus(copy, 0) &&
            (order > 0 || ItmIsInstalled(best) || copy->size == best->size))
            best = copy;
    }
    return best;
}

namespace {

// The space delta of the marks set so far, kept by the plan as it sets them, so that the delta
// needs no walk of its own. It holds only while no status changes during the plan (the sizes of
// installed copies come with their status), which statusWork tells.
struct PlanTally {
    int64_t delta = 0;
    int64_t unknown = 0;  // marked installed copies whose presence is not known
};
PlanTally planTally;

// The one way the plan changes marks; keeps the tally to what the sum over all items in
// UpdSpaceDelta would count for the node's marks.
inline void PlanMarks(ItemNode *node, int32_t toInstall, int32_t toRemove) {
    uint8_t &tag = ItmSlab<ItemNode>::Tag(node);
    auto was = static_cast<uint8_t>(tag & (kToInstall | kToRemove));
    auto now = static_cast<uint8_t>((toInstall ? kToInstall : 0) | (toRemove ? kToRemove : 0));
    if (was == now)
        return;
    tag = static_cast<uint8_t>((tag & kLinked) | now);
    if (!node->destPath)
        return;
    auto has = [](uint8_t marks, uint8_t bit) { return int64_t((marks & bit) != 0); };
    if (!ItmIsInstalled(node))
        planTally.delta += int64_t(node->size) * (has(now, kToInstall) - has(was, kToInstall));
    else if (!node->statusKnown)
        planTally.unknown += int64_t(now != 0) - int64_t(was != 0);
    else
        planTally.delta -= int64_t(node->size) * (has(now, kToRemove) - has(was, kToRemove));
}

// Keeps the winner of a long ring for RingWinner.
void RecordRingWinner(ItemNode *winner) {
    int length = 0;
    for (const ItemNode *copy = winner->nextSamePath; copy && copy != winner && length < kLongRingWalk;
         copy = copy->nextSamePath)
        ++length;
    if (length < kLongRingWalk)
        return;
    try {
        ringWinners[pathIndex.Find(winner->destPath, winner->pathKey)] = winner;
    } catch (const std::bad_alloc &) {
        // Without the record the walk finds the winner all the same.
    }
}

// Step 2 of the plan for one item of an included linked package.
void PlanInstall(ItemNode *item) {
    ItemNode *winner = UpdWinningItem(item);
    // A copy that won before has had the installed copy it overwrites marked then.
    bool wonBefore = ItmToInstall(winner) != 0;
    PlanMarks(winner, 1, 0);
    if (!wonBefore && winner->nextSamePath)
        RecordRingWinner(winner);
    if (ItmIsInstalled(winner) || wonBefore)
        return;
    // The installed copy that the transfer overwrites.
    for (ItemNode *copy = winner->nextSamePath; copy && copy != winner; copy = copy->nextSamePath)
        if (ItmIsInstalled(copy)) {
            PlanMarks(copy, ItmToInstall(copy), 1);
            break;
        }
}

// Step 2 in the order of memory, which reads the records in the order they lie instead of
// jumping back package by package. The order of the items decides nothing when no path has a
// second copy in an included linked package (the one item of a path then settles it alone) and
// every installed copy knows its presence (so that no target is asked, in whatever order): when
// that holds for every item the marks are those of ring order; otherwise returns false, before
// marking any item of the path where it fails.
bool PlanInstallsInMemoryOrder() {
    bool orderFree = true;
    nodeSlab.ForEachTagged(kLinked, [&](ItemNode &item) {
        if (!item.destPath || !item.package->included)
            return true;
        for (const ItemNode *copy = item.nextSamePath; copy && copy != &item; copy = copy->nextSamePath)
            if (ItmIsInstalled(copy) ? !copy->statusKnown : copy->package->included != 0) {
                orderFree = false;
                return false;
            }
        RC_STOP_CHECK();
        PlanInstall(&item);
        return true;
    });
    return orderFree;
}

}  // namespace

void UpdPlan() {
    ItmClearMarks();
    planTally = PlanTally{};
    // One walk over the package records clears their entry marks (the plan does not read them)
    // and picks the packages to remove; removing does not depend on the order.
    std::vector<ItemNode *> removals;
    infoSlab.ForEachLive([&](PackageInfo &info) {
        info.pendingEntry = 0;
        if (!info.sourcePath && !info.included)
            removals.push_back(info.firstItem);
    });
    RC_STOP_CHECK();
    if (!PlanInstallsInMemoryOrder()) {
        ItmClearMarks();
        planTally = PlanTally{};
        for (ItemNode *pkg = PkgNext(nullptr); pkg; pkg = PkgNext(pkg)) {
            if (!IsIncludedLinked(pkg))
                continue;
            RC_STOP_CHECK();
            ForEachItem(pkg, [](ItemNode *item) {
                RC_STOP_CHECK();
                PlanInstall(item);
            });
        }
    }
    ringStays.clear();
    for (ItemNode *pkg : removals) {
        RC_STOP_CHECK();
        ForEachItem(pkg, [](ItemNode *item) {
            RC_STOP_CHECK();
            if (!PathStays(item))
                PlanMarks(item, ItmToInstall(item), 1);
        });
    }
    ringStays.clear();
}

int32_t UpdSpaceDelta() {
    uint64_t work = statusWork;
    UpdPlan();
    // The plan's own tally is the sum when every marked installed copy knew its presence and no
    // status changed while planning.
    if (statusWork == work && planTally.unknown == 0)
        return ClampToInt32(planTally.delta);
    // The sum does not depend on the order of the items, so it is taken in memory order as long
    // as every marked installed copy already knows its presence. Asking the target is left to
    // the walk in across-packages order, which decides which copy asks.
    int64_t delta = 0;
    bool mustAsk = false;
    nodeSlab.ForEachLive([&](ItemNode &item) {
        if (!item.destPath || mustAsk)
            return;
        if (!ItmIsInstalled(&item)) {
            if (ItmToInstall(&item))
                delta += item.size;
        } else if (ItmToInstall(&item) || ItmToRemove(&item)) {
            if (!item.statusKnown)
                mustAsk = true;
            else if (ItmToRemove(&item))
                delta -= item.size;
        }
    });
    if (!mustAsk)
        return ClampToInt32(delta);
    delta = 0;
    for (ItemNode *item = ItemNext(1, 1, nullptr); item; item = ItemNext(1, 0, item)) {
        if (!item->destPath)
            continue;
        if (!ItmIsInstalled(item)) {
            if (ItmToInstall(item))
                delta += item->size;
        } else if (ItmToInstall(item) || ItmToRemove(item)) {
            ItemStatus(item, 0);
            if (ItmToRemove(item))
                delta -= item->size;
        }
    }
    return ClampToInt32(delta);
}

ItemNode *UpdEntryFor(ItemNode *linked) {
    PackageInfo *source = linked->package;
    ItemNode *entry = PkgFindInstalledMatch(linked);
    if (!entry) {
        entry = PkgCreate(1, source->title, nullptr, nullptr, 0);
        entry->package->userData = source->userData;
        ForEachItem(linked, [&](ItemNode *item) {
            ItemNode *created = ItemCreate(entry, item->destPath, item->version, item->isRef, 0, 0, 0);
            ItemStatus(created, 0);
        });
    }
    // The entry receives a package that is being installed, so it belongs to the end state even
    // when it was an installed package the user chose to replace.
    entry->package->included = 1;
    entry->package->pendingEntry = 1;
    return entry;
}

namespace {

constexpr size_t kReadChunk = 1024 * 1024;  // most bytes of a package file read at once

// An item's blocks as they lie in its package file, read in large pieces: a block's bytes are
// handed out where they lie in the buffer, so a block costs no read and no copy of its own. The
// bytes handed out stay in place until the buffer is next filled, when `beforeRefill` runs first
// (the target returns what it borrowed of them).
template <class BeforeRefill>
class BlockSource {
  public:
    // `expected` is what the item's blocks should take up; more is read only when asked for.
    BlockSource(PlatFile *file, uint64_t expected, BeforeRefill beforeRefill)
        : file_(file), left_(expected), beforeRefill_(beforeRefill) {}
    ~BlockSource() { free(data_); }
    BlockSource(const BlockSource &) = delete;
    BlockSource &operator=(const BlockSource &) = delete;

    // Makes the next `n` bytes available; false when the file ends or fails first (last error
    // set). Raises when memory runs out.
    bool Fill(size_t n) {
        size_t have = end_ - start_;
        if (have >= n)
            return true;
        beforeRefill_();
        if (have)
            memmove(data_, data_ + start_, have);
        start_ = 0;
        end_ = have;
        size_t want = std::max(n - have, static_cast<size_t>(std::min<uint64_t>(left_, kReadChunk - have)));
        if (have + want > capacity_) {
            void *grown = realloc(data_, have + want);
            if (!grown)
                RC_RAISE(kMsgMemoryFull);
            data_ = static_cast<unsigned char *>(grown);
            capacity_ = have + want;
        }
        size_t got = PlatRead(file_, data_ + end_, 1, want);
        end_ += got;
        left_ -= std::min<uint64_t>(left_, got);
        return end_ - start_ >= n;
    }
    // The next `n` bytes, made available by Fill.
    const unsigned char *Take(size_t n) {
        const unsigned char *at = data_ + start_;
        start_ += n;
        return at;
    }

  private:
    PlatFile *file_;
    uint64_t left_;  // bytes of the expected blocks not read yet
    BeforeRefill beforeRefill_;
    unsigned char *data_ = nullptr;
    size_t capacity_ = 0, start_ = 0, end_ = 0;
};

}  // namespace

namespace {

// A send to the handheld that failed may have left part of the file, or a file of the wrong size,
// under the item's name: it is removed (a failure to is only reported), and no copy of the path
// counts as present.
void DropWhatArrived(ItemNode *item) {
    RC_STATUS(3053, item->destPath);
    if (!RcTry([&] { TrgDeleteFile(item->destPath); }))
        RC_STATUS(kMsgArrivedNotRemoved, item->destPath);
    ItemNode *copy = item;
    do {
        if (ItmIsInstalled(copy)) {
            copy->present = 0;
            copy->statusKnown = 1;
            copy->size = 0;
            copy->package->complete = 0;
        }
        copy = copy->nextSamePath;
    } while (copy && copy != item);
    ItmStatusChanged();
}

}  // namespace

void UpdTransferItem(ItemNode *item) {
    PackageInfo *pkg = item->package;
    PlatFile *source = nullptr;
    PlatFile *dest = nullptr;
    bool closing = false;
    uint32_t written = 0;
    int64_t expected = item->size;  // may run below zero when the blocks hold more than declared

    bool failed = RcTry([&] {
        RC_STATUS(3055, pkg->sourcePath);
        source = PlatOpen(pkg->sourcePath, 0, 0);
        if (!source)
            RC_RAISE(0);
        RC_STATUS(3056, item->destPath);
        dest = TrgOpenFile(item->destPath, 1);
        RC_STATUS(4016, pkg->sourcePath);
        if (item->dataOffset > INT32_MAX || !PlatSeek(source, static_cast<int32_t>(item->dataOffset), 0))
            RC_RAISE(0);
        RC_STATUS(3059, item->destPath, item->size);
        // The pieces are lent to the target straight from the read buffer, which therefore
        // outlives the close below; a failed transfer discards the file without touching them.
        BlockSource blocks(source, uint64_t(item->size) + 4 * uint64_t(item->blockCount),
                           [&] { TrgReturnLent(dest); });
        for (uint32_t block = 1; block <= item->blockCount; ++block) {
            RC_STATUS(3057, block, item->blockCount);
            if (!blocks.Fill(4))
                RC_RAISE(0);
            uint32_t length = ReadLe32(blocks.Take(4));
            RC_STATUS(4035, block, item->destPath);
            if (length > kMaxBlock)
                RC_RAISE_WITH(kMsgInvalidTpk, pkg->title);
            // An empty block carries nothing to read or write.
            if (!blocks.Fill(length))
                RC_RAISE(0);
            const unsigned char *data = blocks.Take(length);
            RC_STATUS(3058, block, item->blockCount);
            for (uint32_t offset = 0; offset < length; offset += kPiece) {
                uint32_t piece = std::min(kPiece, length - offset);
                RC_STOP_CHECK();
                TrgWriteFileLent(dest, data + offset, piece);
                written += piece;
                expected -= piece;
                RC_STATUS(3060, item->destPath, ClampToInt32(expected));
            }
        }
        if (expected != 0)
            RC_STATUS(2028, item->size, written);
        RC_STATUS(3061, item->destPath, written);
        PlatClose(source);
        source = nullptr;
        closing = true;
        TrgCloseFile(dest);
        closing = false;
        dest = nullptr;
    });
    if (!failed)
        return;
    {
        RcScratch scratch;
        RC_STATUS(3062, item->destPath, written);
        if (source)
            PlatClose(source);
        // A cut file never takes the destination's place; one that failed while closing is gone.
        if (dest && !closing)
            TrgDiscardFile(dest);
        if (closing && !TrgIsLocal())
            DropWhatArrived(item);
    }
    RcPropagate();
}

namespace {

// Preparation: packages to be removed become partial, and their paths are asked again.
std::vector<ItemNode *> PrepareRemovals() {
    std::vector<ItemNode *> removals = PackagesWhere(IsExcludedInstalled);
    std::unordered_set<const ItemNode *> cleared;  // long rings done, by their index node
    for (ItemNode *pkg : removals) {
        pkg->package->complete = 0;
        ForEachItem(pkg, [&](ItemNode *item) {
            ItemNode *copy = item;
            int walked = 0;
            do {
                copy->statusKnown = 0;
                if (++walked == kLongRingWalk &&
                    !cleared.insert(pathIndex.Find(item->destPath, item->pathKey)).second)
                    return;  // the whole ring was cleared for an earlier item
                copy = copy->nextSamePath;
            } while (copy && copy != item);
        });
    }
    ItmStatusChanged();
    return removals;
}

// The files the remove phase deleted, whose directories it then removes when they are empty.
std::vector<std::string> removedFiles;

// The directory part of a target path ("\APPS\CHESS" of "\APPS\CHESS\CHESS.APP"; a drive prefix is
// dropped); empty for the root.
std::string DirectoryOf(const std::string &path) {
    std::string rest = path.size() >= 2 && path[1] == ':' ? path.substr(2) : path;
    size_t cut = rest.find_last_of('\\');
    if (cut == std::string::npos)
        return "";
    rest.erase(cut);
    return rest.find_first_not_of('\\') == std::string::npos ? "" : rest;
}

// After the deletions: each directory that held a deleted file is removed when it is empty, and
// so on upwards, never the root. A directory that cannot be removed is only reported.
void RemoveEmptiedDirectories() {
    std::vector<std::string> dirs;
    auto add = [&](const std::string &dir) {
        if (dir.empty())
            return;
        std::string key = UpperPath(dir.c_str());
        for (const std::string &known : dirs)
            if (UpperPath(known.c_str()) == key)
                return;
        dirs.push_back(dir);
    };
    for (const std::string &file : removedFiles) add(DirectoryOf(file));
    removedFiles.clear();
    auto depth = [](const std::string &dir) { return std::count(dir.begin(), dir.end(), '\\'); };
    while (!dirs.empty()) {
        // Deepest first, so that a parent is asked only after its emptied children went.
        auto deepest =
            std::max_element(dirs.begin(), dirs.end(),
                             [&](const std::string &a, const std::string &b) { return depth(a) < depth(b); });
        std::string dir = *deepest;
        dirs.erase(deepest);
        RC_STOP_CHECK();
        int32_t removed = TrgRemoveEmptyDir(dir.c_str());
        if (removed < 0)
            RC_STATUS(kMsgDirNotRemoved, dir);
        else if (removed)
            add(DirectoryOf(dir));
    }
}

// Deletes one marked item of a package being removed.
void RemoveItem(ItemNode *item, const char *title) {
    RC_STOP_CHECK();
    if (!ItmToRemove(item))
        return;
    RC_STATUS(3053, item->destPath);
    if (!item->isRef && ItlMayNameElsewhere(item)) {
        // The table was read with damage, and a line it passed over or lost may name this file
        // for another package: it stays, and so does the package, partial.
        RC_STATUS(kMsgKeptForDamage, item->destPath, title);
        ItemStatus(item, 1);
        return;
    }
    bool removed = ItemStep(
        [&] {
            // A reference item names a file the package never brought: it is forgotten, not
            // deleted.
            if (!item->isRef) {
                TrgDeleteFile(item->destPath);
                removedFiles.emplace_back(item->destPath);
            }
            item->present = 0;
            item->statusKnown = 1;
            item->size = 0;
            ItmStatusChanged();
        },
        2031, item->destPath, title);
    // A file that could not be deleted is still there (a missing one is no failure): the item
    // stays present, so that its package stays in the table and can be removed again.
    if (!removed) {
        item->present = 1;
        item->statusKnown = 1;
    }
}

// Removes the marked items of one package; the package leaves the pool when none is left.
void RemovePackage(ItemNode *pkg) {
    const char *title = pkg->package->title;
    uint32_t marked = 0;
    ForEachItem(pkg, [&](ItemNode *item) { marked += ItmToRemove(item) ? 1 : 0; });
    RC_STATUS(3054, title, marked);
    ForEachItem(pkg, [&](ItemNode *item) { RemoveItem(item, title); });
    bool anyPresent = false;
    ForEachItem(pkg, [&](ItemNode *item) { anyPresent |= item->present != 0; });
    if (!anyPresent)
        PkgDelete(pkg);
    else
        pkg->package->complete = 0;
    RC_STOP_CHECK();
    RcReset(RcCurrent());
}

// Space on a card is handed out in blocks; a handheld's figure is taken as it is.
uint64_t CardBlock() {
    uint32_t block = 1;
    if (TrgIsLocal() && !PlatDiskBlock(TrgTargetId(), &block))
        block = 1;
    return block;
}
uint64_t InBlocks(uint64_t bytes, uint64_t block) {
    return (bytes + block - 1) / block * block;
}

bool DiskFullCode(uint32_t code) {
    return CI_IS_PLATFORM_ERROR(code) && (code == 39 || code == 112);
}

// Before removing: the table names every package being removed as partial. A card with no room
// for a new table beside the old one gets the status fields of the old one overwritten in place,
// which takes no space; the deletions then make room for the table written after them.
void MarkRemovalsPartial(const std::vector<ItemNode *> &removals) {
    bool room = true;
    if (TrgIsLocal()) {
        uint64_t block = CardBlock();
        room = InBlocks(ItlTextSize(), block) <= TrgFreeSpace();
    }
    if (room) {
        bool failed = RcTry([] { ItlWrite(TrgItlPath()); });
        if (!failed)
            return;
        if (RcStopCode() || !TrgIsLocal() || !DiskFullCode(RcCurrent()->recentCode))
            RcPropagate();
    }
    RC_STATUS(kMsgMarkedInPlace);
    ItlMarkPartialInPlace(TrgItlPath(), removals);
}

// The remove phase, framed by table writes: the first marks every package being removed as
// partial before any of its files goes.
void RemovePhase(const std::vector<ItemNode *> &removals) {
    RC_STATUS(3081, static_cast<uint32_t>(removals.size()));
    RC_STATUS(3046);
    MarkRemovalsPartial(removals);
    RC_STOP_CHECK();
    removedFiles.clear();
    RunPhase([&] {
        for (ItemNode *pkg : removals) RemovePackage(pkg);
        RemoveEmptiedDirectories();
    });
    RC_STATUS(3048);
    ItlWrite(TrgItlPath());
    RC_STOP_CHECK();
    RC_STATUS(3082);
}

// Entry creation: every included linked package gets its table entry. A package file without
// items brings nothing and gets no entry. Returns the number of packages to install; `newEntries`
// receives the entries made by this update.
uint32_t CreateEntries(std::unordered_set<const PackageInfo *> &newEntries) {
    uint32_t installs = 0;
    for (ItemNode *linked :
         PackagesWhere([](ItemNode *pkg) { return IsIncludedLinked(pkg) && HasItems(pkg); })) {
        RC_STOP_CHECK();
        ++installs;
        RC_STATUS(4015, linked->package->title);
        const ItemNode *match = PkgFindInstalledMatch(linked);
        const bool isNew = match == nullptr || newEntries.count(match->package) != 0;
        ItemNode *entry = UpdEntryFor(linked);
        if (isNew)
            newEntries.insert(entry->package);
    }
    return installs;
}

// On a card, the room the table writes of the install phase need: the new table is written beside
// the old one before it replaces it. 0 on a handheld.
uint64_t tableReserve = 0;

// A transfer to a card that would leave no room for the table fails before a byte is written
// (1040, with the bytes it needs, the table's included, and those free): an install never fills
// the card past its table. The file is written beside the one it replaces, so it needs its whole
// size in the card's blocks.
void CheckCardRoom(const ItemNode *item) {
    if (!TrgIsLocal())
        return;
    uint64_t need = InBlocks(item->size, CardBlock()) + tableReserve;
    uint32_t free = TrgFreeSpace();
    if (need > free)
        RC_RAISE_WITH(kMsgNoSpace, static_cast<uint32_t>(std::min<uint64_t>(need, UINT32_MAX)), free);
}

// Brings one item of an entry onto the target: a reference item is only noted, a path another
// copy settled is left alone, and a winning linked copy is transferred. False when the transfer
// failed.
bool InstallItem(ItemNode *item, PackageInfo *info, bool newEntry) {
    RC_STOP_CHECK();
    bool sent = true;
    ItemNode *copy = SourceCopy(item);
    if (item->isRef) {
        RC_STATUS(3051, copy->destPath);
        ItmSetMarks(copy, 0, ItmToRemove(copy));
        ItemStatus(item, 1);
    } else if (!ItmToInstall(copy)) {
        RC_STATUS(3052, copy->destPath);
    } else {
        if (!ItmIsInstalled(copy)) {
            RC_STATUS(3050, copy->destPath);
            sent = ItemStep(
                [&] {
                    CheckCardRoom(copy);
                    UpdTransferItem(copy);
                    ItmSetVersion(item, copy->version);
                },
                2032, item->destPath, info->title);
            if (!sent && newEntry)
                ClaimOnlyTheFileLeft(item, copy);
        }
        // An installed copy that wins stays the file on the target: an entry's item names its
        // version, as a transferred item names its source's.
        if (ItmIsInstalled(copy) && copy != item)
            ItmSetVersion(item, copy->version);
        if (sent && ItemStatus(item, 1)) {
            ItmSetMarks(copy, 0, ItmToRemove(copy));
            NoteRingSettled(copy);
        }
    }
    RC_STOP_CHECK();
    RcReset(RcCurrent());
    return sent;
}

// After an entry's items: the first item neither present nor a reference item is reported, and
// the entry's state with it. An entry some of whose items failed is partial whatever the target
// holds: the file under a failed item's name is not the one the package brings.
void ScanEntry(ItemNode *entry, bool itemFailed) {
    PackageInfo *info = entry->package;
    RC_STATUS(4068, info->title);
    bool missing = false;
    ForEachItem(entry, [&](ItemNode *item) {
        if (missing)
            return;
        RC_STOP_CHECK();
        if (!item->present && !item->isRef)
            ItemStatus(item, 0);
        RC_STOP_CHECK();
        RcReset(RcCurrent());
        if (!item->present && !item->isRef) {
            RC_STATUS(2019, info->title, item->destPath);
            missing = true;
        }
    });
    // Every item there: complete. (An item's status may have come from another copy of its path,
    // in this entry too, after the last walk that sets the flag.)
    if (!missing)
        info->complete = 1;
    if (itemFailed)
        info->complete = 0;
    if (info->complete)
        RC_STATUS(3063, info->title);
    else
        RC_STATUS(2020, info->title);
}

// Installs the items of one entry, then checks what it holds.
void InstallPackage(ItemNode *entry, bool newEntry) {
    RC_STOP_CHECK();
    PackageInfo *info = entry->package;
    uint32_t toSend = 0;
    ForEachItem(entry, [&](ItemNode *item) {
        ItemNode *copy = SourceCopy(item);
        toSend += !item->isRef && ItmToInstall(copy) && !ItmIsInstalled(copy) ? 1 : 0;
    });
    RC_STATUS(3049, info->title, toSend);
    bool itemFailed = false;
    ForEachItem(entry, [&](ItemNode *item) { itemFailed |= !InstallItem(item, info, newEntry); });
    info->pendingEntry = 0;
    ScanEntry(entry, itemFailed);
}

// The install phase, framed by table writes: the first names every entry (new ones partial)
// before any file arrives.
void InstallPhase(uint32_t installs, const std::unordered_set<const PackageInfo *> &newEntries) {
    settledRings.clear();
    tableReserve = TrgIsLocal() ? InBlocks(ItlTextSize(), CardBlock()) : 0;
    RC_STATUS(3083, installs);
    RC_STATUS(3045);
    ItlWrite(TrgItlPath());
    RC_STOP_CHECK();
    RunPhase([&] {
        for (ItemNode *entry : PackagesWhere([](ItemNode *pkg) { return pkg->package->pendingEntry != 0; }))
            InstallPackage(entry, newEntries.count(entry->package) != 0);
    });
    settledRings.clear();
    RC_STATUS(3047);
    ItlWrite(TrgItlPath());
    RC_STOP_CHECK();
    RC_STATUS(3084);
}

}  // namespace

void UpdRun() {
    // Without a target the entries would be made in the pool for nothing.
    if (!TrgIsLinked())
        RC_RAISE(1005);
    UpdPlan();
    std::vector<ItemNode *> removals = PrepareRemovals();
    if (!removals.empty())
        RemovePhase(removals);
    std::unordered_set<const PackageInfo *> newEntries;
    uint32_t installs = CreateEntries(newEntries);
    if (installs != 0)
        InstallPhase(installs, newEntries);
}

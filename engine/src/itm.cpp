// itm.cpp - the package pool: creation, deletion, iteration, lookups and item status.
#include "itm.h"

#include "rc.h"
#include "trg.h"
#include "util.h"

#include <strings.h>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

static constexpr char kRcModule[] = "ITM";

namespace {

ItemNode *packageRing = nullptr;
uint32_t installedCount = 0;
uint64_t packageSequence = 0;

// Hash -> nodes, so that lookups do not walk the whole pool.
std::unordered_map<uint32_t, std::vector<ItemNode *>> pathIndex;   // every node with a destPath
std::unordered_map<uint32_t, std::vector<ItemNode *>> titleIndex;  // every head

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

void IndexAdd(std::unordered_map<uint32_t, std::vector<ItemNode *>> &index, uint32_t hash, ItemNode *node) {
    index[hash].push_back(node);
}

void IndexRemove(std::unordered_map<uint32_t, std::vector<ItemNode *>> &index, uint32_t hash,
                 ItemNode *node) {
    auto it = index.find(hash);
    if (it == index.end())
        return;
    std::vector<ItemNode *> &nodes = it->second;
    nodes.erase(std::remove(nodes.begin(), nodes.end(), node), nodes.end());
    if (nodes.empty())
        index.erase(it);
}

void LeaveSamePathRing(ItemNode *node) {
    if (!node->nextSamePath)
        return;
    ItemNode *prev = node->nextSamePath;
    while (prev->nextSamePath != node) prev = prev->nextSamePath;
    if (prev == node->nextSamePath)
        prev->nextSamePath = nullptr;  // a ring of two falls apart
    else
        prev->nextSamePath = node->nextSamePath;
    node->nextSamePath = nullptr;
}

void FreeNodePath(ItemNode *node) {
    if (!node->destPath)
        return;
    LeaveSamePathRing(node);
    IndexRemove(pathIndex, node->pathHash, node);
    free(node->destPath);
    node->destPath = nullptr;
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
    ItemNode *head = static_cast<ItemNode *>(calloc(1, sizeof(ItemNode)));
    PackageInfo *info = static_cast<PackageInfo *>(calloc(1, sizeof(PackageInfo)));
    if (info) {
        info->title = CopyText(title ? title : "");
        info->description = CopyText(description);
        info->sourcePath = installed ? nullptr : CopyText(sourcePath ? sourcePath : "");
    }
    bool indexed = false;
    if (head && info && info->title && (!description || info->description) &&
        (installed || info->sourcePath)) {
        info->titleHash = UtilHash(info->title);
        try {
            IndexAdd(titleIndex, info->titleHash, head);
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
        free(info);
        free(head);
        RaiseMemoryFull();
        return nullptr;
    }
    head->nextItem = head;
    head->package = info;
    info->complete = installed ? complete : 0;
    info->included = installed ? 1 : 0;
    info->firstItem = info->lastItem = head;
    info->sequence = ++packageSequence;
    info->nextOrder = 1;
    if (!packageRing) {
        head->nextPackage = head->prevPackage = head;
        packageRing = head;
    } else {
        ItemNode *after = packageRing, *before = packageRing->nextPackage;
        head->nextPackage = before;
        head->prevPackage = after;
        after->nextPackage = head;
        before->prevPackage = head;
    }
    return head;
}

ItemNode *ItemCreate(ItemNode *pkg, const char *destPath, const char *version, int32_t isRef, uint32_t size,
                     uint32_t blockCount, uint32_t dataOffset) {
    ItemNode *head = pkg->package->firstItem;
    PackageInfo *info = head->package;
    bool fillHead = head->destPath == nullptr;
    ItemNode *node = fillHead ? head : static_cast<ItemNode *>(calloc(1, sizeof(ItemNode)));
    if (!node) {
        RaiseMemoryFull();
        return nullptr;
    }
    char *path = CopyText(destPath ? destPath : "");
    uint32_t hash = path ? UtilHash(path) : 0;
    bool indexed = false;
    if (path) {
        try {
            IndexAdd(pathIndex, hash, node);
            indexed = true;
        } catch (const std::bad_alloc &) {
        }
    }
    if (!indexed) {
        free(path);
        if (!fillHead)
            free(node);
        RaiseMemoryFull();
        return nullptr;
    }
    node->package = info;
    node->destPath = path;
    node->pathHash = hash;
    memset(node->version, 0, sizeof node->version);
    if (version)
        strncpy(node->version, version, sizeof node->version - 1);
    node->isRef = isRef;
    node->size = size;
    node->blockCount = blockCount;
    node->dataOffset = dataOffset;
    node->statusKnown = node->present = node->toInstall = node->toRemove = 0;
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
    if (ItemNode *same = ItemFindSamePath(path, nullptr, node)) {
        node->nextSamePath = same->nextSamePath ? same->nextSamePath : same;
        same->nextSamePath = node;
    }
    return node;
}

void PkgDelete(ItemNode *pkg) {
    ItemNode *head = pkg->package->firstItem;
    PackageInfo *info = head->package;
    for (ItemNode *node = head->nextItem; node != head;) {
        ItemNode *next = node->nextItem;
        FreeNodePath(node);
        free(node);
        node = next;
    }
    bool heldItem = head->destPath != nullptr;
    FreeNodePath(head);
    if (head->nextPackage == head) {
        packageRing = nullptr;
    } else {
        head->prevPackage->nextPackage = head->nextPackage;
        head->nextPackage->prevPackage = head->prevPackage;
        if (packageRing == head)
            packageRing = head->nextPackage;
    }
    if (!info->sourcePath && heldItem && installedCount > 0)
        --installedCount;
    IndexRemove(titleIndex, info->titleHash, head);
    free(info->title);
    free(info->description);
    free(info->sourcePath);
    free(info);
    free(head);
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
}

ItemNode *PkgNext(ItemNode *pkg) {
    if (!pkg)
        return packageRing;
    ItemNode *next = pkg->package->firstItem->nextPackage;
    return next == packageRing ? nullptr : next;
}

ItemNode *PkgFindByTitle(const char *title, ItemNode *after, ItemNode *exclude) {
    auto it = titleIndex.find(UtilHash(title));
    if (it == titleIndex.end())
        return nullptr;
    const PackageInfo *excluded = exclude ? exclude->package : nullptr;
    bool bounded = after != nullptr;
    Rank from = bounded ? RankOf(after->package->firstItem) : Rank{};
    ItemNode *best = nullptr;
    Rank bestRank{};
    for (ItemNode *head : it->second) {
        if (head->package == excluded || strcasecmp(head->package->title, title) != 0)
            continue;
        Rank rank = RankOf(head);
        if (bounded && !(from < rank))
            continue;
        if (!best || rank < bestRank) {
            best = head;
            bestRank = rank;
        }
    }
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
    return head->nextPackage == packageRing ? nullptr : head->nextPackage;
}

ItemNode *ItemFindSamePath(const char *path, ItemNode *after, ItemNode *exclude) {
    auto it = pathIndex.find(UtilHash(path));
    if (it == pathIndex.end())
        return nullptr;
    bool bounded = after != nullptr;
    Rank from = bounded ? RankOf(after) : Rank{};
    ItemNode *best = nullptr;
    Rank bestRank{};
    for (ItemNode *node : it->second) {
        if (node == exclude || strcasecmp(node->destPath, path) != 0)
            continue;
        Rank rank = RankOf(node);
        if (bounded && !(from < rank))
            continue;
        if (!best || rank < bestRank) {
            best = node;
            bestRank = rank;
        }
    }
    return best;
}

void PkgSetIncluded(ItemNode *pkg, int32_t flag) {
    pkg->package->included = flag;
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
            ItemNode *item = head;
            do {
                bool found = false;
                for (ItemNode *same = item->nextSamePath; same && same != item; same = same->nextSamePath)
                    if (same->package == other->package) {
                        found = true;
                        break;
                    }
                all = found;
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
    // A reference item's presence is no fact about the file, so it is neither taken from nor
    // given to other copies of the path.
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
        info->complete = 0;
    } else {
        ItemNode *head = info->firstItem, *node = head;
        do {
            if (!node->statusKnown)
                break;
            if (!node->present) {
                info->complete = 0;
                break;
            }
            node = node->nextItem;
            if (node == head)
                info->complete = 1;
        } while (node != head);
    }
    if (!item->isRef)
        for (ItemNode *same = item->nextSamePath; same && same != item; same = same->nextSamePath)
            if (ItmIsInstalled(same) && !same->isRef) {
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

int ItmVersionCompare(const char *a, const char *b) {
    double x = ItmVersionValue(a), y = ItmVersionValue(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

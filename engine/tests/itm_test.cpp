// itm_test.cpp - the package pool: ring order, same-path rings, lookups, versions, item status.
#include "engine_fixture.h"

#include "itm_store.h"

#include <strings.h>

#include <algorithm>
#include <random>
#include <string>

namespace {

// Fixture for tests that build the pool directly. Its helpers turn the two linked structures, the
// ring of packages and the ring of equal paths, into vectors so that order can be compared in one
// expectation.
class EnginePoolTest : public EngineTest {
  protected:
    static std::vector<ItemNode *> Packages() {
        std::vector<ItemNode *> out;
        for (ItemNode *p = PkgNext(nullptr); p; p = PkgNext(p)) out.push_back(p);
        return out;
    }
    // Lists the copies of a path, starting with the given node. A node that is alone on its path
    // has a null nextSamePath instead of pointing to itself, so the walk must stop on null as well
    // as on coming back to the start.
    static std::vector<ItemNode *> Ring(ItemNode *node) {
        std::vector<ItemNode *> out{node};
        for (ItemNode *n = node->nextSamePath; n && n != node; n = n->nextSamePath) out.push_back(n);
        return out;
    }
};

TEST_F(EnginePoolTest, RingKeepsTheFirstPackageFirstAndTheOthersNewestFirst) {
    ItemNode *p1 = PkgCreate(0, "P1", nullptr, "1.tpk", 0);
    ItemNode *p2 = PkgCreate(0, "P2", nullptr, "2.tpk", 0);
    ItemNode *p3 = PkgCreate(0, "P3", nullptr, "3.tpk", 0);
    // A new package goes directly behind the first one, so P3 pushes P2 back: P1, P3, P2.
    EXPECT_EQ(Packages(), (std::vector<ItemNode *>{p1, p3, p2}));
    // Deleting the first package makes its successor the first, and later packages go behind that
    // one: P4 lands between P3 and P2.
    PkgDelete(p1);
    EXPECT_EQ(Packages(), (std::vector<ItemNode *>{p3, p2}));
    ItemNode *p4 = PkgCreate(0, "P4", nullptr, "4.tpk", 0);
    EXPECT_EQ(Packages(), (std::vector<ItemNode *>{p3, p4, p2}));
    PkgDelete(p4);
    PkgDelete(p3);
    PkgDelete(p2);
    EXPECT_EQ(PkgNext(nullptr), nullptr);
}

TEST_F(EnginePoolTest, SamePathRingsJoinPackagesOfBothKindsIgnoringCase) {
    ItemNode *linked = PkgCreate(0, "Linked", nullptr, "l.tpk", 0);
    ItemNode *one = ItemCreate(linked, "APPS\\ONE", "1.0", 0, 10, 1, 40);
    ItemNode *two = ItemCreate(linked, "APPS\\TWO", "1.0", 0, 10, 1, 80);
    ItemNode *installed = PkgCreate(1, "Installed", nullptr, nullptr, 1);
    ItemNode *lower = ItemCreate(installed, "apps\\one", "0.9", 0, 0, 0, 0);
    EXPECT_EQ(one, linked);  // the first item fills the head
    EXPECT_EQ(Ring(one), (std::vector<ItemNode *>{one, lower}));
    EXPECT_EQ(two->nextSamePath, nullptr);
    // The second argument is the node to search behind and the third is a node to pass over. With
    // neither, the first copy in pool order is found; naming that copy in either place gives the
    // next one.
    EXPECT_EQ(ItemFindSamePath("Apps\\One", nullptr, nullptr), one);
    EXPECT_EQ(ItemFindSamePath("Apps\\One", one, nullptr), lower);
    EXPECT_EQ(ItemFindSamePath("Apps\\One", nullptr, one), lower);
    EXPECT_EQ(ItmInstalledCount(), 1u);

    PkgDelete(linked);
    // When one copy of a pair goes, the other must return to the null link of a lone path, not
    // keep pointing at the deleted node or at itself.
    EXPECT_EQ(lower->nextSamePath, nullptr);
    EXPECT_EQ(ItemFindSamePath("APPS\\ONE", nullptr, nullptr), lower);
    PkgDelete(installed);
    EXPECT_EQ(ItmInstalledCount(), 0u);
}

TEST_F(EnginePoolTest, ThirdCopyJoinsTheRingAfterTheFirstCopyFound) {
    ItemNode *a = ItemCreate(PkgCreate(1, "A", nullptr, nullptr, 1), "X", "1", 0, 0, 0, 0);
    ItemNode *b = ItemCreate(PkgCreate(1, "B", nullptr, nullptr, 1), "x", "1", 0, 0, 0, 0);
    ItemNode *c = ItemCreate(PkgCreate(1, "C", nullptr, nullptr, 1), "X", "1", 0, 0, 0, 0);
    // Across-packages order is A, C, B at the time C's item is made: A is found and C goes after it.
    EXPECT_EQ(Ring(a), (std::vector<ItemNode *>{a, c, b}));
    // PkgDelete takes the head of a package, so the head is fetched through the item's package.
    // The neighbours A and B must then be joined across the gap.
    PkgDelete(c->package->firstItem);
    EXPECT_EQ(Ring(a), (std::vector<ItemNode *>{a, b}));
}

TEST_F(EnginePoolTest, ItemIterationWithinAndAcrossPackages) {
    ItemNode *p1 = PkgCreate(0, "P1", nullptr, "1.tpk", 0);
    ItemNode *a = ItemCreate(p1, "A", "1", 0, 0, 0, 0);
    ItemNode *b = ItemCreate(p1, "B", "1", 0, 0, 0, 0);
    ItemNode *empty = PkgCreate(0, "Empty", nullptr, "e.tpk", 0);
    // The first argument lets the walk cross into the next package, and the second asks for the
    // first item instead of the next. From b, the last item of P1, that gives a when the first is
    // asked for, null within the package and the head of Empty across packages.
    EXPECT_EQ(ItemNext(0, 1, nullptr), p1);
    EXPECT_EQ(ItemNext(0, 1, b), a);
    EXPECT_EQ(ItemNext(0, 0, a), b);
    EXPECT_EQ(ItemNext(0, 0, b), nullptr);
    // A package without items still yields its head, which has no path. Code that walks items
    // across packages must therefore check destPath before using it.
    EXPECT_EQ(ItemNext(1, 0, b), empty);
    EXPECT_EQ(ItemNext(1, 0, empty), nullptr);
    EXPECT_EQ(ItmItemCount(empty), 0u);
    // The count can be asked from any node of the package, not just its head, and an empty package
    // counts 0 although it has a head node.
    EXPECT_EQ(ItmItemCount(b), 2u);
}

TEST_F(EnginePoolTest, TitleLookupAndInstalledMatch) {
    ItemNode *linked = PkgCreate(0, "Atlas", nullptr, "atlas.tpk", 0);
    ItemCreate(linked, "MAPS\\WORLD", "2.0", 0, 5, 1, 40);
    ItemCreate(linked, "MAPS\\INDEX", "2.0", 1, 0, 0, 60);
    // Three installed packages share the title when letter case is ignored. The first has one item
    // too few, the second has the right number but a wrong path, and the third has both paths in
    // another order, with another letter case and older versions. The third is the match, so order
    // and version do not matter.
    ItemNode *fewer = PkgCreate(1, "ATLAS", nullptr, nullptr, 1);
    ItemCreate(fewer, "maps\\world", "1.0", 0, 0, 0, 0);
    ItemNode *other = PkgCreate(1, "atlas", nullptr, nullptr, 1);
    ItemCreate(other, "maps\\world", "1.0", 0, 0, 0, 0);
    ItemCreate(other, "maps\\legend", "1.0", 0, 0, 0, 0);
    ItemNode *match = PkgCreate(1, "Atlas", nullptr, nullptr, 0);
    ItemCreate(match, "Maps\\Index", "1.0", 1, 0, 0, 0);
    ItemCreate(match, "Maps\\World", "1.0", 0, 0, 0, 0);
    // Ring order here is linked, match, other, fewer, because installed packages were put in
    // newest first. The search behind linked, or passing it over, therefore gives match.
    EXPECT_EQ(PkgFindByTitle("ATLAS", nullptr, nullptr), linked);
    EXPECT_EQ(PkgFindByTitle("ATLAS", linked, nullptr), match);
    EXPECT_EQ(PkgFindByTitle("ATLAS", nullptr, linked), match);
    EXPECT_EQ(PkgFindByTitle("Atlantis", nullptr, nullptr), nullptr);
    EXPECT_EQ(PkgFindInstalledMatch(linked), match);
    PkgDelete(match);
    EXPECT_EQ(PkgFindInstalledMatch(linked), nullptr);
}

TEST_F(EnginePoolTest, DeleteWhereChoosesByKindAndInclusion) {
    ItemNode *linkedIn = PkgCreate(0, "L1", nullptr, "1.tpk", 0);
    PkgSetIncluded(linkedIn, 1);
    // L2 is left as created: a new linked package starts out not included, so the first deletion
    // takes it. I2 shows the opposite for installed packages, which start out included and stay.
    PkgCreate(0, "L2", nullptr, "2.tpk", 0);
    ItemNode *installedOut = PkgCreate(1, "I1", nullptr, nullptr, 1);
    ItemCreate(installedOut, "F", "1", 0, 0, 0, 0);
    PkgSetIncluded(installedOut, 0);
    ItemNode *installedIn = PkgCreate(1, "I2", nullptr, nullptr, 1);
    ItemCreate(installedIn, "G", "1", 0, 0, 0, 0);
    EXPECT_EQ(ItmInstalledCount(), 2u);
    PkgDeleteWhere(0, 0, 1);  // linked, not included
    PkgDeleteWhere(1, 0, 1);  // installed, not included
    EXPECT_EQ(Packages(), (std::vector<ItemNode *>{linkedIn, installedIn}));
    EXPECT_EQ(ItmInstalledCount(), 1u);
}

TEST_F(EnginePoolTest, VersionsCompareAsDecimalNumbers) {
    // Versions are compared as numbers, not part by part: 1.10 equals 1.1. Leading blanks and
    // trailing text are ignored, and a text without a number, or an empty one, counts as 0. An
    // exponent is honoured, so 1e1 is 10 and beats 9, but "inf" is not infinity and ranks below 1.
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"1.10", "1.1", 0}, {"1.1", "1.9", -1}, {"2", "1.99", 1}, {"abc", "0", 0}, {" 1.5x", "1.5", 0},
        {"", "0.0", 0},     {"inf", "1", -1},   {"1e1", "9", 1},  {"-1", "0", -1}, {"1.", "1", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(ItmVersionCompare(c.a, c.b), c.sign) << c.a << " vs " << c.b;
}

// An installed item whose path is known in another installed package takes that status without
// asking the target (the stand-in target would record 1001 if it were asked).
TEST_F(EnginePoolTest, ItemStatusSharesAKnownStatusAlongTheRing) {
    ItemNode *first = PkgCreate(1, "First", nullptr, nullptr, 0);
    ItemNode *known = ItemCreate(first, "BIN\\TOOL", "1", 0, 0, 0, 0);
    // Status is filled in by hand, as if the target had already been asked about this path. Size
    // 321 is a marker that shows where the other copies got their values.
    known->statusKnown = 1;
    known->present = 1;
    known->size = 321;
    ItemNode *second = PkgCreate(1, "Second", nullptr, nullptr, 0);
    ItemNode *ref = ItemCreate(second, "BIN\\HELP", "1", 1, 0, 0, 0);
    ItemNode *copy = ItemCreate(second, "bin\\tool", "1", 0, 0, 0, 0);
    ItemNode *third = PkgCreate(1, "Third", nullptr, nullptr, 0);
    ItemNode *other = ItemCreate(third, "BIN\\TOOL", "1", 0, 0, 0, 0);

    // A package becomes complete only when every item is known present.
    EXPECT_EQ(ItemStatus(copy, 0), 1);
    EXPECT_EQ(copy->size, 321u);
    EXPECT_EQ(second->package->complete, 0);  // the reference item is not known yet
    EXPECT_EQ(other->statusKnown, 1);         // passed on along the ring
    EXPECT_EQ(other->size, 321u);

    EXPECT_EQ(ItemStatus(ref, 0), 1);  // a reference item is present by definition
    EXPECT_EQ(second->package->complete, 1);
    EXPECT_EQ(RcCurrent()->rootCode, 0u);

    // A linked item always counts as present.
    ItemNode *linked = PkgCreate(0, "Linked", nullptr, "l.tpk", 0);
    ItemNode *item = ItemCreate(linked, "BIN\\NEW", "1", 0, 0, 0, 0);
    EXPECT_EQ(ItemStatus(item, 1), 1);
    // The answer for a linked item does not come from the target, so it must not be stored as a
    // known status.
    EXPECT_EQ(item->statusKnown, 0);
}

TEST_F(EnginePoolTest, ItemStatusOfAbsentItemMakesThePackagePartial) {
    ItemNode *a = PkgCreate(1, "A", nullptr, nullptr, 1);
    ItemNode *gone = ItemCreate(a, "GONE", "1", 0, 0, 0, 0);
    gone->statusKnown = 1;
    gone->present = 0;
    ItemNode *b = PkgCreate(1, "B", nullptr, nullptr, 1);
    ItemNode *same = ItemCreate(b, "gone", "1", 0, 0, 0, 0);
    // An absent status is shared along the ring just like a present one. B was created complete
    // and must lose that as soon as one of its items is known to be missing.
    EXPECT_EQ(ItemStatus(same, 0), 0);
    EXPECT_EQ(b->package->complete, 0);
    EXPECT_EQ(RcCurrent()->rootCode, 0u);
}

// The hash indexes must give what a walk of the pool in across-packages order gives.
TEST_F(EnginePoolTest, IndexedLookupsAgreeWithAWalkOfThePool) {
    // The fixed seed makes each run take the same steps, so a failure at a given step can be
    // repeated.
    std::mt19937 random(7);
    const char *paths[] = {"A", "a", "B", "C\\D", "c\\d", "E"};
    const char *titles[] = {"One", "ONE", "Two", "three"};
    std::vector<ItemNode *> packages;
    // Reference search without an index: it walks all nodes in pool order, starts matching behind
    // "after" when one is given, and skips "exclude" and heads without a path. Its answer defines
    // what ItemFindSamePath must return, including which of several copies comes first.
    auto walkFind = [](const char *path, ItemNode *after, ItemNode *exclude) -> ItemNode * {
        bool started = after == nullptr;
        for (ItemNode *n = ItemNext(1, 1, nullptr); n; n = ItemNext(1, 0, n)) {
            if (!started) {
                started = n == after;
                continue;
            }
            if (n != exclude && n->destPath && strcasecmp(n->destPath, path) == 0)
                return n;
        }
        return nullptr;
    };
    auto walkTitle = [](const char *title, ItemNode *after, ItemNode *exclude) -> ItemNode * {
        bool started = after == nullptr;
        for (ItemNode *p = PkgNext(nullptr); p; p = PkgNext(p)) {
            if (!started) {
                started = p == after;
                continue;
            }
            if (p != exclude && strcasecmp(p->package->title, title) == 0)
                return p;
        }
        return nullptr;
    };
    for (int step = 0; step < 400; ++step) {
        int action = static_cast<int>(random() % 10);
        // Three actions in ten create a package, five add an item and two delete a package. An
        // empty pool forces a creation, since the other two need a package to pick. The stored
        // head pointers stay valid when items are added, because the first item fills the head
        // itself.
        if (action < 3 || packages.empty()) {
            packages.push_back(
                PkgCreate(static_cast<int32_t>(random() % 2), titles[random() % 4], nullptr, "p", 1));
        } else if (action < 8) {
            ItemCreate(packages[random() % packages.size()], paths[random() % 6], "1", 0, 0, 0, 0);
        } else {
            size_t victim = random() % packages.size();
            PkgDelete(packages[victim]);
            packages.erase(packages.begin() + static_cast<long>(victim));
        }
        // The leading null lets the random choice also cover searches with no starting node and
        // with no excluded node.
        std::vector<ItemNode *> nodes{nullptr};
        for (ItemNode *n = ItemNext(1, 1, nullptr); n; n = ItemNext(1, 0, n)) nodes.push_back(n);
        for (const char *path : paths) {
            ItemNode *after = nodes[random() % nodes.size()];
            ItemNode *exclude = nodes[random() % nodes.size()];
            ASSERT_EQ(ItemFindSamePath(path, after, exclude), walkFind(path, after, exclude))
                << "step " << step;
        }
        for (const char *title : titles) {
            ItemNode *after = nodes[random() % nodes.size()];
            // The title search steps from package to package, so its starting node has to be a
            // package head; any other item would never be met in the reference walk.
            after = after ? after->package->firstItem : nullptr;
            ASSERT_EQ(PkgFindByTitle(title, after, nullptr), walkTitle(title, after, nullptr))
                << "step " << step;
        }
    }
    EXPECT_EQ(ItmInstalledCount(), ItmCountInstalled());
}

// Many distinct paths and titles, so that the indexes grow and give slots back; among them pairs
// whose index keys are equal although the texts differ.
TEST_F(EnginePoolTest, RingsHoldExactlyTheEqualPathsThroughGrowthDeletionAndKeyCollisions) {
    // These two checks protect the purpose of the test: if the key function changes and the pairs
    // stop colliding, the test fails here instead of passing without having tried a collision. New
    // pairs would then be needed.
    ASSERT_EQ(ItmFoldedKey("APPS\\F76944"), ItmFoldedKey("apps\\f224640"));
    ASSERT_EQ(ItmFoldedKey("T439599"), ItmFoldedKey("t622382"));
    std::vector<std::string> paths{"APPS\\F76944", "apps\\f76944", "APPS\\F224640", "Apps\\F224640"};
    // The numbers run from 0 to 99, with 0 to 49 entered twice, which makes repeated paths more
    // frequent. Even numbers are in lower case and odd ones in upper case.
    for (int i = 0; i < 150; ++i) paths.push_back((i % 2 ? "DIR\\F" : "dir\\f") + std::to_string(i % 100));
    std::vector<std::string> titles{"T439599", "T622382", "t622382"};
    for (int i = 0; i < 60; ++i) titles.push_back("Title " + std::to_string(i));

    std::mt19937 random(11);
    std::vector<ItemNode *> packages;
    // The returned pointer refers to text inside the vector, which is sound because neither list
    // changes after this point.
    auto pick = [&](const std::vector<std::string> &texts) { return texts[random() % texts.size()].c_str(); };
    for (int step = 0; step < 3000; ++step) {
        int action = static_cast<int>(random() % 10);
        if (action < 2 || packages.empty()) {
            packages.push_back(PkgCreate(static_cast<int32_t>(random() % 2), pick(titles), nullptr, "p", 1));
        } else if (action < 8) {
            ItemCreate(packages[random() % packages.size()], pick(paths), "1", 0, 0, 0, 0);
        } else {
            size_t victim = random() % packages.size();
            PkgDelete(packages[victim]);
            packages.erase(packages.begin() + static_cast<long>(victim));
        }
        // The check compares every node with every other, so it runs on each 50th step, 60 times
        // in all, while the pool keeps changing in between.
        if (step % 50 != 49)
            continue;
        std::vector<ItemNode *> nodes;
        for (ItemNode *n = ItemNext(1, 1, nullptr); n; n = ItemNext(1, 0, n))
            if (n->destPath)
                nodes.push_back(n);
        for (ItemNode *node : nodes) {
            // Two answers for one node: "equal" is found by comparing texts, "ring" by following
            // the links. Both are sorted because membership is tested here, not ring order. A
            // missing, foreign or repeated copy makes them differ.
            std::vector<ItemNode *> equal, ring{node};
            for (ItemNode *other : nodes)
                if (other != node && strcasecmp(other->destPath, node->destPath) == 0)
                    equal.push_back(other);
            for (ItemNode *n = node->nextSamePath; n && n != node; n = n->nextSamePath) ring.push_back(n);
            ring.erase(ring.begin());
            std::sort(equal.begin(), equal.end());
            std::sort(ring.begin(), ring.end());
            ASSERT_EQ(ring, equal) << "step " << step << " path " << node->destPath;
            // Finds the first copy in pool order, which may be the node itself. The lookup has to
            // return exactly this one, not just any copy with an equal path.
            ItemNode *first = node;
            for (ItemNode *n : nodes)
                if (strcasecmp(n->destPath, node->destPath) == 0) {
                    first = n;
                    break;
                }
            ASSERT_EQ(ItemFindSamePath(node->destPath, nullptr, nullptr), first) << "step " << step;
        }
        for (const std::string &title : titles) {
            ItemNode *first = nullptr;
            for (ItemNode *p = PkgNext(nullptr); p && !first; p = PkgNext(p))
                if (strcasecmp(p->package->title, title.c_str()) == 0)
                    first = p;
            ASSERT_EQ(PkgFindByTitle(title.c_str(), nullptr, nullptr), first)
                << "step " << step << " " << title;
        }
    }
    // Texts that are in no package are found nowhere, colliding keys included.
    while (!packages.empty()) {
        PkgDelete(packages.back());
        packages.pop_back();
    }
    // One text of each colliding pair is in the pool. Looking up its partner reaches the same key,
    // so a null result proves that the text is compared as well as the key.
    ItemCreate(PkgCreate(1, "T439599", nullptr, nullptr, 1), "APPS\\F76944", "1", 0, 0, 0, 0);
    EXPECT_EQ(ItemFindSamePath("APPS\\F224640", nullptr, nullptr), nullptr);
    EXPECT_EQ(PkgFindByTitle("T622382", nullptr, nullptr), nullptr);
    EXPECT_NE(ItemFindSamePath("apps\\f76944", nullptr, nullptr), nullptr);
}

// Planning clears the marks of every node and package, also of records that reuse the places of
// deleted ones and of records spread over many chunks of the pool's storage.
TEST_F(EnginePoolTest, PlanClearsTheMarksOfEveryRecordWhereverItLies) {
    std::vector<ItemNode *> packages;
    auto add = [&](int n) {
        ItemNode *pkg = PkgCreate(1, ("P" + std::to_string(n)).c_str(), nullptr, nullptr, 1);
        ItemCreate(pkg, ("D\\A" + std::to_string(n)).c_str(), "1", 0, 0, 0, 0);
        ItemCreate(pkg, ("D\\B" + std::to_string(n)).c_str(), "1", 0, 0, 0, 0);
        packages.push_back(pkg);
    };
    for (int n = 0; n < 1500; ++n) add(n);
    // Every third of the 1500 packages goes, 500 in all, which leaves gaps for the next 500 to
    // reuse. The vector now holds stale pointers, so from here on packages are reached through
    // PkgNext.
    for (size_t i = 0; i < packages.size(); i += 3) PkgDelete(packages[i]);
    for (int n = 1500; n < 2000; ++n) add(n);
    PkgCreate(1, "Empty", nullptr, nullptr, 1);
    int nodes = 0;
    for (ItemNode *pkg = PkgNext(nullptr); pkg; pkg = PkgNext(pkg)) {
        // All marks are set by hand, so a record that planning passes over would still carry them
        // at the end. The do-while also reaches the lone head of the empty package.
        pkg->package->pendingEntry = 1;
        ItemNode *node = pkg;
        do {
            ItmSetMarks(node, 1, 1);
            ++nodes;
            node = node->nextItem;
        } while (node != pkg);
    }
    // 1000 packages are left of the first batch and 500 were added, each with two nodes, plus the
    // one head of the empty package: 3001. This makes sure the marking walk missed none before
    // planning is tried.
    ASSERT_EQ(nodes, 2 * (1000 + 500) + 1);
    UpdPlan();  // nothing linked, nothing to remove: no mark stays
    for (ItemNode *pkg = PkgNext(nullptr); pkg; pkg = PkgNext(pkg)) {
        ASSERT_EQ(pkg->package->pendingEntry, 0) << pkg->package->title;
        ItemNode *node = pkg;
        do {
            ASSERT_EQ(ItmToInstall(node), 0) << pkg->package->title;
            ASSERT_EQ(ItmToRemove(node), 0) << pkg->package->title;
            node = node->nextItem;
        } while (node != pkg);
    }
}

// Planning gives the marks of ring order, also where the records lie in another order: two
// included linked copies of a path at equal versions go to the package met first in the ring,
// which is the one made later (the first package made stays first); marks also of installed
// copies that a linked copy overwrites, where each path has one linked copy.
TEST_F(EnginePoolTest, PlanMarksFollowRingOrderNotTheOrderOfTheRecords) {
    ItemNode *first = PkgCreate(1, "First", nullptr, nullptr, 1);
    ItemNode *kept = ItemCreate(first, "D\\KEPT", "1", 0, 10, 0, 0);
    ItemNode *older = PkgCreate(0, "Older", nullptr, "o.tpk", 0);
    ItemNode *olderShared = ItemCreate(older, "D\\SHARED", "1", 0, 100, 1, 0);
    // This copy has version 2 against version 1 of the installed one on the same path, and no
    // other linked copy competes for it.
    ItemNode *olderOwn = ItemCreate(older, "D\\KEPT", "2", 0, 200, 1, 0);
    ItemNode *newer = PkgCreate(0, "Newer", nullptr, "n.tpk", 0);
    ItemNode *newerShared = ItemCreate(newer, "d\\shared", "1", 0, 100, 1, 0);
    PkgSetIncluded(older, 1);
    PkgSetIncluded(newer, 1);
    // Confirms the premise: the newer package comes before the older one in the ring although its
    // record was made later. Without this the expectations below would prove nothing about order.
    ASSERT_EQ(Packages(), (std::vector<ItemNode *>{first, newer, older}));
    ItemStatus(kept, 1);  // absent from the target: a linked copy wins

    for (int pass = 0; pass < 2; ++pass) {  // the second plan starts from the first one's marks
        UpdPlan();
        // Both shared copies have version 1 and size 100, so ring order decides and just one of
        // them is marked for installing. On the other path the installed copy is marked for
        // removal because the linked version 2 takes its place.
        EXPECT_EQ(ItmToInstall(newerShared), 1);
        EXPECT_EQ(ItmToInstall(olderShared), 0);
        EXPECT_EQ(ItmToInstall(olderOwn), 1);
        EXPECT_EQ(ItmToRemove(kept), 1);
        EXPECT_EQ(ItmToInstall(kept), 0);
    }
    // Alone on its path, the older package's copy is the one marked.
    PkgSetIncluded(newer, 0);
    // Planning is run again after the change of inclusion, and the mark must move: the excluded
    // package loses it and the older copy gains it.
    UpdPlan();
    EXPECT_EQ(ItmToInstall(olderShared), 1);
    EXPECT_EQ(ItmToInstall(newerShared), 0);
}

// The version a record is compared by follows its text.
TEST_F(EnginePoolTest, SetVersionChangesWhatTheItemComparesBy) {
    ItemNode *a = ItemCreate(PkgCreate(1, "A", nullptr, nullptr, 1), "X", "1.10", 0, 0, 0, 0);
    ItemNode *b = ItemCreate(PkgCreate(0, "B", nullptr, "b.tpk", 0), "X", "1.9", 0, 0, 0, 0);
    // As decimal numbers 1.10 is 1.1 and lies below 1.9. Setting it to 2 must turn the result
    // round, so the number used for comparing has to be renewed together with the text.
    EXPECT_EQ(ItmItemVersionCompare(a, b), -1);
    ItmSetVersion(a, "2");
    EXPECT_STREQ(a->version, "2");
    EXPECT_EQ(ItmItemVersionCompare(a, b), 1);
    ItmSetVersion(b, "2.0000009");  // longer than the field: seven characters are kept
    EXPECT_STREQ(b->version, "2.00000");
    // The comparison follows the shortened text: 2.00000 equals 2. Had the full 2.0000009 been
    // used, the first item would have come out lower.
    EXPECT_EQ(ItmItemVersionCompare(a, b), 0);
}

}  // namespace

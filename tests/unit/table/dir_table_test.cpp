// A tree's table of directories (DirTable) on its own: records inserted,
// found, renamed and dropped by watch key across instances and pages, the
// paths rebuilt from their parents, what lies below what, the arena of
// names compacted, the walk of its live records a few pages at a time, and
// a record given a new key (a watch earned or lost).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "compat/table/dir_table.h"

namespace {

using compat::DeniedDirectories;
using compat::DirNode;
using compat::DirTable;
using compat::MakeKey;
using compat::WatchKey;

// One record: its key and its parent's (instance, descriptor), its name.
struct Row {
    unsigned instance;
    int wd;
    unsigned parentInstance;
    int parentWd;
    const char* name;
};

// A root (0, 1) and a tree below it spread over two instances, with
// descriptors on either side of a page boundary and far past it.
const Row kTree[] = {
    {0, 2, 0, 1, "a"},
    {1, 255, 0, 2, "b"},
    {0, 256, 1, 255, "c"},
    {3, 70000, 0, 256, "d d"},
    {0, 3, 0, 1, "e"},
    {1, 7, 0, 3, "f"},
};

WatchKey KeyOf(const Row& row)
{
    return MakeKey(row.instance, row.wd);
}

WatchKey ParentOf(const Row& row)
{
    return MakeKey(row.parentInstance, row.parentWd);
}

const WatchKey kRoot = MakeKey(0, 1);

void Fill(DirTable& table)
{
    DirNode& root = table.Insert(kRoot, 0, "", 0);
    root.flags |= compat::kRoot;
    for (const Row& row : kTree)
        table.Insert(KeyOf(row), ParentOf(row), row.name, strlen(row.name));
}

std::string PathOf(const DirTable& table, WatchKey key)
{
    std::string rel;
    return table.PathOf(key, rel) ? rel : "(broken)";
}

TEST(DirTable, InsertedRecordsAreFoundWithTheirPaths)
{
    DirTable table;
    Fill(table);
    EXPECT_EQ(table.Count(), std::size(kTree) + 1);
    struct Case {
        WatchKey key;
        const char* path;
    };
    const Case kCases[] = {
        {kRoot, ""},
        {MakeKey(0, 2), "a"},
        {MakeKey(1, 255), "a/b"},
        {MakeKey(0, 256), "a/b/c"},
        {MakeKey(3, 70000), "a/b/c/d d"},
        {MakeKey(0, 3), "e"},
        {MakeKey(1, 7), "e/f"},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.path);
        const DirNode* node = table.Find(c.key);
        ASSERT_NE(node, nullptr);
        EXPECT_TRUE(node->flags & compat::kLive);
        EXPECT_EQ(PathOf(table, c.key), c.path);
    }
    EXPECT_EQ(table.NameOf(*table.Find(MakeKey(3, 70000))), "d d");
    EXPECT_TRUE(table.HasName(*table.Find(MakeKey(3, 70000)), "d d", 3));
    EXPECT_FALSE(table.HasName(*table.Find(MakeKey(3, 70000)), "d", 1));
}

TEST(DirTable, KeysWithNoLiveRecordFindNothing)
{
    DirTable table;
    Fill(table);
    const WatchKey kCases[] = {
        0,                                         // no watch
        MakeKey(0, -4),                            // not a descriptor: no key at all
        MakeKey(2, 2),                             // an instance with no page
        MakeKey(0, 4),                             // a page there, this slot never used
        MakeKey(1, 70000),                         // past the pages of its instance
        static_cast<WatchKey>(compat::kMostInstances) << 32 | 2,  // no such instance
    };
    for (const WatchKey key : kCases)
    {
        SCOPED_TRACE(key);
        EXPECT_EQ(table.Find(key), nullptr);
        std::string rel;
        EXPECT_FALSE(table.PathOf(key, rel));
        EXPECT_FALSE(table.Drop(key));
    }
    EXPECT_EQ(table.Count(), std::size(kTree) + 1);
}

TEST(DirTable, RenamedRecordsMoveWithWhatLiesBelowThem)
{
    struct Case {
        const char* what;
        WatchKey key;
        WatchKey parent;
        const char* name;
        bool byInsert;  // Insert of a live key renames it
        std::vector<std::pair<WatchKey, const char*>> paths;
    };
    const Case kCases[] = {
        {"renamed in place", MakeKey(1, 255), MakeKey(0, 2), "bb", false,
         {{MakeKey(1, 255), "a/bb"}, {MakeKey(3, 70000), "a/bb/c/d d"}}},
        {"moved to another parent", MakeKey(0, 256), MakeKey(1, 7), "c", false,
         {{MakeKey(0, 256), "e/f/c"}, {MakeKey(3, 70000), "e/f/c/d d"}, {MakeKey(1, 255), "a/b"}}},
        {"moved and renamed by Insert", MakeKey(0, 3), MakeKey(3, 70000), "x", true,
         {{MakeKey(0, 3), "a/b/c/d d/x"}, {MakeKey(1, 7), "a/b/c/d d/x/f"}}},
        {"the same name again", MakeKey(0, 2), kRoot, "a", false, {{MakeKey(0, 2), "a"}}},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.what);
        DirTable table;
        Fill(table);
        DirNode* node = table.Find(c.key);
        ASSERT_NE(node, nullptr);
        node->flags |= compat::kDoubt;
        if (c.byInsert)
            EXPECT_EQ(&table.Insert(c.key, c.parent, c.name, strlen(c.name)), node);
        else
            table.Rename(*node, c.parent, c.name, strlen(c.name));
        EXPECT_FALSE(table.Find(c.key)->flags & compat::kDoubt) << "placed: no longer in doubt";
        EXPECT_EQ(table.Count(), std::size(kTree) + 1);
        for (const auto& [key, path] : c.paths)
            EXPECT_EQ(PathOf(table, key), path) << "key " << key;
    }
}

TEST(DirTable, DroppedRecordsAreGoneAndBreakThePathsBelow)
{
    DirTable table;
    Fill(table);
    const size_t before = table.MemoryBytes();
    // The only record on its page: the page goes with it.
    ASSERT_TRUE(table.Drop(MakeKey(3, 70000)));
    EXPECT_LT(table.MemoryBytes(), before);
    EXPECT_FALSE(table.Drop(MakeKey(3, 70000)));
    ASSERT_TRUE(table.Drop(MakeKey(1, 255)));
    EXPECT_EQ(table.Count(), std::size(kTree) - 1);
    EXPECT_EQ(table.Find(MakeKey(1, 255)), nullptr);
    // Below it, the chain is broken until a walk drops those too.
    EXPECT_EQ(PathOf(table, MakeKey(0, 256)), "(broken)");
    EXPECT_EQ(PathOf(table, MakeKey(1, 7)), "e/f");
    // The slot takes a new record, with no trace of the old one.
    DirNode& again = table.Insert(MakeKey(1, 255), MakeKey(0, 3), "g", 1);
    EXPECT_EQ(again.flags, compat::kLive);
    EXPECT_EQ(again.stamp, 0u);
    EXPECT_EQ(PathOf(table, MakeKey(1, 255)), "e/g");
}

TEST(DirTable, TellsWhatLiesAtOrBelowWhat)
{
    DirTable table;
    Fill(table);
    struct Case {
        WatchKey key;
        WatchKey ancestor;
        bool below;
    };
    const Case kCases[] = {
        {MakeKey(3, 70000), MakeKey(0, 2), true},
        {MakeKey(3, 70000), kRoot, true},
        {MakeKey(0, 2), MakeKey(0, 2), true},
        {kRoot, kRoot, true},
        {MakeKey(0, 2), MakeKey(3, 70000), false},  // above, not below
        {MakeKey(1, 7), MakeKey(0, 2), false},      // another branch
        {MakeKey(2, 9), kRoot, false},              // not in the table
    };
    for (const Case& c : kCases)
        EXPECT_EQ(table.IsAtOrBelow(c.key, c.ancestor), c.below) << c.key << " below " << c.ancestor;
}

TEST(DirTable, CompactsTheArenaOnceHalfOfItIsUnused)
{
    DirTable table;
    table.Insert(kRoot, 0, "", 0).flags |= compat::kRoot;
    constexpr int kRecords = 600;
    auto nameOf = [](int wd, char fill) { return std::string(200, fill) + std::to_string(wd); };
    for (int wd = 2; wd < 2 + kRecords; ++wd)
    {
        const std::string name = nameOf(wd, 'a');
        table.Insert(MakeKey(0, wd), kRoot, name.data(), name.size());
    }
    size_t most = table.MemoryBytes();
    for (int wd = 2; wd < 2 + kRecords; ++wd)
    {
        const std::string name = nameOf(wd, 'b');
        table.Rename(*table.Find(MakeKey(0, wd)), kRoot, name.data(), name.size());
        most = std::max(most, table.MemoryBytes());
    }
    // The old names took half the arena when the last rename compacted it.
    EXPECT_LT(table.MemoryBytes(), most - kRecords * 150);
    for (int wd = 2; wd < 2 + kRecords; ++wd)
        ASSERT_EQ(PathOf(table, MakeKey(0, wd)), nameOf(wd, 'b'));
}

TEST(DirTable, ForEachLiveInGoesOnFromItsCursor)
{
    DirTable table;
    Fill(table);
    std::vector<WatchKey> expected = {kRoot};
    for (const Row& row : kTree)
        expected.push_back(KeyOf(row));
    std::sort(expected.begin(), expected.end());

    // No page at all: the cursor stays.
    DirTable::Cursor cursor;
    size_t met = 0;
    EXPECT_TRUE(table.ForEachLiveIn(cursor, 0, [&](WatchKey, DirNode&) { ++met; }));
    EXPECT_EQ(met, 0u);
    EXPECT_EQ(cursor.instance, 0u);
    EXPECT_EQ(cursor.page, 0u);

    // A page at a time, by ascending key, each record once; the empty pages
    // between count as pages.
    std::vector<WatchKey> keys;
    size_t calls = 0;
    while (table.ForEachLiveIn(cursor, 1, [&](WatchKey key, DirNode&) { keys.push_back(key); }))
        ++calls;
    EXPECT_EQ(keys, expected);
    // Instance 0 has pages 0 and 1, instance 1 page 0, instance 3 pages 0 to
    // 273 (70000 / 256): every call but the last takes one of them.
    EXPECT_EQ(calls, 2u + 1u + 274u - 1u);

    // A record made behind the cursor meanwhile is not met; one ahead is.
    DirTable::Cursor second;
    keys.clear();
    ASSERT_TRUE(table.ForEachLiveIn(second, 2, [&](WatchKey key, DirNode&) { keys.push_back(key); }));
    table.Insert(MakeKey(0, 4), kRoot, "behind", 6);
    table.Insert(MakeKey(2, 5), kRoot, "ahead", 5);
    while (table.ForEachLiveIn(second, 1, [&](WatchKey key, DirNode&) { keys.push_back(key); }))
    {
    }
    EXPECT_EQ(std::count(keys.begin(), keys.end(), MakeKey(0, 4)), 0);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), MakeKey(2, 5)), 1);

    keys.clear();
    table.ForEachLive([&](WatchKey key, DirNode&) { keys.push_back(key); });
    EXPECT_EQ(keys.size(), expected.size() + 2);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

// A directory that loses its watch takes a key of the tree's own (and one
// that earns one, a watch's key again): its record, its name and flags,
// what lies below it and, where the table keeps them, its children follow
// the new key; the old one finds nothing, the counts of watched and
// unwatched records follow, and a key taken or missing is refused.
TEST(DirTable, RekeyedRecordsKeepTheirPlaceAndWhatLiesBelow)
{
    for (const bool keepChildren : {false, true})
    {
        SCOPED_TRACE(keepChildren ? "children kept" : "no children kept");
        DirTable table;
        Fill(table);
        if (keepChildren)
            table.KeepChildren();
        const WatchKey b = MakeKey(1, 255);
        const WatchKey unwatched = MakeKey(compat::kUnwatchedInstance, 1);
        EXPECT_TRUE(compat::IsUnwatched(unwatched));
        EXPECT_FALSE(compat::IsUnwatched(b));
        table.Find(b)->flags |= compat::kUnlisted;
        ASSERT_TRUE(table.Rekey(b, unwatched));
        EXPECT_EQ(table.Find(b), nullptr);
        ASSERT_NE(table.Find(unwatched), nullptr);
        EXPECT_TRUE(table.Find(unwatched)->flags & compat::kUnlisted);
        EXPECT_EQ(PathOf(table, unwatched), "a/b");
        EXPECT_EQ(PathOf(table, MakeKey(0, 256)), "a/b/c");
        EXPECT_EQ(PathOf(table, MakeKey(3, 70000)), "a/b/c/d d");
        EXPECT_TRUE(table.IsAtOrBelow(MakeKey(3, 70000), unwatched));
        EXPECT_EQ(table.Count(), std::size(kTree) + 1);
        EXPECT_EQ(table.UnwatchedCount(), 1u);
        EXPECT_EQ(table.WatchedCount(), std::size(kTree));
        if (keepChildren)
        {
            std::vector<WatchKey> children;
            table.ForEachChild(unwatched, [&](WatchKey child) { children.push_back(child); });
            EXPECT_EQ(children, std::vector<WatchKey>{MakeKey(0, 256)});
            children.clear();
            table.ForEachChild(MakeKey(0, 2), [&](WatchKey child) { children.push_back(child); });
            EXPECT_EQ(children, std::vector<WatchKey>{unwatched});
        }
        // Refused: a key missing, a key taken.
        EXPECT_FALSE(table.Rekey(b, MakeKey(compat::kUnwatchedInstance, 2)));
        EXPECT_FALSE(table.Rekey(unwatched, MakeKey(0, 256)));
        // Back to a watch's key, under another number.
        ASSERT_TRUE(table.Rekey(unwatched, MakeKey(2, 9)));
        EXPECT_EQ(PathOf(table, MakeKey(3, 70000)), "a/b/c/d d");
        EXPECT_EQ(table.UnwatchedCount(), 0u);
        ASSERT_TRUE(table.Drop(MakeKey(2, 9)));
        EXPECT_EQ(PathOf(table, MakeKey(0, 256)), "(broken)");
    }
}

TEST(DeniedDirectories, RemembersEachOnceAndGivesUpThoseBelow)
{
    DirTable table;
    Fill(table);
    DeniedDirectories denied;
    denied.Add(MakeKey(0, 256), "x", 1);
    denied.Add(MakeKey(0, 256), "x", 1);  // once
    denied.Add(MakeKey(1, 7), "y", 1);
    denied.Add(MakeKey(0, 2), "z", 1);
    EXPECT_EQ(denied.Entries().size(), 3u);
    EXPECT_FALSE(denied.Take(MakeKey(1, 7), "x"));
    EXPECT_TRUE(denied.Take(MakeKey(1, 7), "y"));
    EXPECT_FALSE(denied.Take(MakeKey(1, 7), "y"));
    // Below a/b: the one in a/b/c, not the one in a.
    const auto below = denied.TakeAtOrBelow(table, MakeKey(1, 255));
    ASSERT_EQ(below.size(), 1u);
    EXPECT_EQ(below[0].first, MakeKey(0, 256));
    EXPECT_EQ(below[0].second, "x");
    ASSERT_EQ(denied.Entries().size(), 1u);
    EXPECT_EQ(denied.Entries()[0].second, "z");
}

}  // namespace

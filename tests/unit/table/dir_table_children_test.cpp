// The children of each directory that DirTable keeps for the poll of a
// tree (KeepChildren, ForEachChild): the same as its records' parent links
// say, through inserts, moves, renames in place and drops, whether kept from
// the start or from a table already full.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "compat/table/dir_table.h"

namespace {

using compat::DirNode;
using compat::DirTable;
using compat::MakeKey;
using compat::WatchKey;

// What the parent links say: each live record's children, by parent.
std::map<WatchKey, std::vector<WatchKey>> ByParentLinks(DirTable& table)
{
    std::map<WatchKey, std::vector<WatchKey>> children;
    table.ForEachLive([&](WatchKey key, const DirNode& node) {
        if (!(node.flags & compat::kRoot))
            children[node.Parent()].push_back(key);
    });
    for (auto& entry : children)
        std::sort(entry.second.begin(), entry.second.end());
    return children;
}

// What the table keeps, for every live record and every parent a record
// names (a directory dropped before what it holds still has children).
std::map<WatchKey, std::vector<WatchKey>> ByChildren(DirTable& table)
{
    std::vector<WatchKey> keys;
    table.ForEachLive([&](WatchKey key, const DirNode& node) {
        keys.push_back(key);
        keys.push_back(node.Parent());
    });
    std::map<WatchKey, std::vector<WatchKey>> children;
    for (const WatchKey key : keys)
    {
        std::vector<WatchKey> kept;
        table.ForEachChild(key, [&](WatchKey child) { kept.push_back(child); });
        std::sort(kept.begin(), kept.end());
        if (!kept.empty())
            children[key] = kept;
    }
    return children;
}

struct Step {
    enum { kInsert, kMove, kDrop } op;
    WatchKey key;
    WatchKey parent;
    const char* lpName;
};

TEST(DirTableChildren, FollowTheParentLinks)
{
    const WatchKey root = MakeKey(0, 1);
    const WatchKey a = MakeKey(0, 2), b = MakeKey(1, 3), c = MakeKey(0, 4), d = MakeKey(2, 5), e = MakeKey(1, 6);
    const std::vector<Step> kSteps = {
        {Step::kInsert, a, root, "a"},
        {Step::kInsert, b, root, "b"},
        {Step::kInsert, c, a, "c"},
        {Step::kInsert, d, a, "d"},
        {Step::kInsert, e, c, "e"},
        {Step::kMove, c, b, "c"},           // moved to another directory, with what it holds
        {Step::kMove, d, a, "renamed"},     // renamed where it is
        {Step::kInsert, d, b, "d"},         // a live record inserted again: moved
        {Step::kDrop, e, 0, nullptr},       // a leaf
        {Step::kInsert, e, a, "e2"},        // its key again, elsewhere
        {Step::kDrop, b, 0, nullptr},       // a directory before what it holds
        {Step::kDrop, c, 0, nullptr},
        {Step::kDrop, d, 0, nullptr},
    };
    for (const bool keptFromTheStart : {true, false})
    {
        SCOPED_TRACE(keptFromTheStart ? "kept from the start" : "kept once the table is full");
        DirTable table;
        if (keptFromTheStart)
            table.KeepChildren();
        table.Insert(root, 0, "", 0).flags |= compat::kRoot;
        for (size_t i = 0; i < kSteps.size(); ++i)
        {
            const Step& step = kSteps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (step.op == Step::kInsert)
                table.Insert(step.key, step.parent, step.lpName, strlen(step.lpName));
            else if (step.op == Step::kMove)
                table.Rename(*table.Find(step.key), step.parent, step.lpName, strlen(step.lpName));
            else
                ASSERT_TRUE(table.Drop(step.key));
            if (!keptFromTheStart && i == 4)
                table.KeepChildren();
            if (table.KeepsChildren())
            {
                EXPECT_EQ(ByChildren(table), ByParentLinks(table));
            }
        }
        EXPECT_EQ(ByChildren(table), (std::map<WatchKey, std::vector<WatchKey>>{{root, {a}}, {a, {e}}}));
    }
}

// Not kept: none; kept, they count in the table's memory.
TEST(DirTableChildren, NoneUnlessKept)
{
    DirTable table;
    table.Insert(MakeKey(0, 1), 0, "", 0).flags |= compat::kRoot;
    for (int wd = 2; wd < 100; ++wd)
        table.Insert(MakeKey(0, wd), MakeKey(0, 1), "x", 1);
    const size_t bytes = table.MemoryBytes();
    EXPECT_TRUE(ByChildren(table).empty());
    EXPECT_FALSE(table.KeepsChildren());
    table.KeepChildren();
    EXPECT_EQ(ByChildren(table), ByParentLinks(table));
    EXPECT_GT(table.MemoryBytes(), bytes);
}

}  // namespace

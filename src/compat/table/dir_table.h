// The tables of a watched tree: its directories, one small record each,
// indexed by watch (instance and descriptor); and the directories met but
// not readable.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_TABLE_DIR_TABLE_H
#define DIRWATCH_COMPAT_TABLE_DIR_TABLE_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace compat {

// The flags of a directory's record.
constexpr uint8_t kLive = 1;
constexpr uint8_t kRoot = 2;
constexpr uint8_t kReattached = 4;  // placed by an IN_MOVED_TO; its IN_MOVE_SELF is due
// Its watch came by name and its listing was never read through that
// watch's own directory: a leaf known from its link count, or a directory
// whose name led elsewhere by the time it was opened. Met again by an event,
// it is listed then.
constexpr uint8_t kUnlisted = 8;
// Moved (IN_MOVE_SELF) with no IN_MOVED_TO that placed it: whether it left
// the tree is known only once the events of moves above it are read too.
constexpr uint8_t kDoubt = 16;

// The inotify instances a tree may spread its watches over, at most.
constexpr unsigned kMostInstances = 32;
// The table's own instance past them, which no inotify instance is: the
// keys of the directories that hold no watch (past the user's limit of
// watches, the poll covers them), each a number of the tree's own.
constexpr unsigned kUnwatchedInstance = kMostInstances;
constexpr unsigned kTableInstances = kMostInstances + 1;

// A watch of a tree: the instance it is in (its index among the tree's
// instances) and its descriptor there, in one number, positive; 0 is none.
// With one instance, the key of a watch is its descriptor.
using WatchKey = int64_t;

inline WatchKey MakeKey(unsigned instance, int wd)
{
    return wd <= 0 ? 0 : (static_cast<WatchKey>(instance) << 32) | static_cast<uint32_t>(wd);
}
inline unsigned KeyInstance(WatchKey key)
{
    return static_cast<unsigned>(static_cast<uint64_t>(key) >> 32);
}
inline int KeyWd(WatchKey key)
{
    return static_cast<int>(static_cast<uint32_t>(key));
}
// Whether the key is that of a directory with no watch.
inline bool IsUnwatched(WatchKey key)
{
    return key > 0 && KeyInstance(key) == kUnwatchedInstance;
}

// One watched directory.
struct DirNode {
    int32_t parent;       // the parent's watch descriptor; 0 for the root
    uint32_t nameOffset;  // in the table's arena of names
    uint16_t nameLength;
    uint8_t flags;
    uint8_t parentInstance;  // the instance of the parent's watch
    uint32_t stamp;          // the walk that last visited it

    WatchKey Parent() const { return MakeKey(parentInstance, parent); }
};

// The records in pages of kPageSize, by instance and watch descriptor; the
// names in one shared arena, compacted once half of it is names no record
// uses. A path is rebuilt from the parent chain only when it is needed.
class DirTable {
public:
    DirNode* Find(WatchKey key);
    const DirNode* Find(WatchKey key) const;
    // A new record, or the one of key renamed where it is live already.
    DirNode& Insert(WatchKey key, WatchKey parent, const char* name, size_t nameLength);
    // Places the record under parent with the name given; it is no longer
    // in doubt.
    void Rename(DirNode& node, WatchKey parent, const char* name, size_t nameLength);
    // Forgets key; whether it was there. A directory that left the tree is
    // dropped with what lies below it (by a walk of the whole tree), so a
    // record Find knows is in the tree.
    //
    // A DirNode* from Find or Insert stays valid until its own record is
    // dropped: pages never move, and a page is freed only with the last
    // live record on it. After Drop(key) a pointer to key's record may
    // dangle (its page freed): Find it again.
    bool Drop(WatchKey key);
    // Whether key is ancestor or lies below it.
    bool IsAtOrBelow(WatchKey key, WatchKey ancestor) const;
    // The path of key relative to the root; false where the chain is broken.
    bool PathOf(WatchKey key, std::string& rel) const;
    // Whether the record's name is the one given.
    bool HasName(const DirNode& node, const char* name, size_t nameLength) const;
    // The record's name.
    std::string NameOf(const DirNode& node) const
    {
        return std::string(names_.data() + node.nameOffset, node.nameLength);
    }
    size_t Count() const { return count_; }
    // Of them, those with no watch (IsUnwatched), and those with one.
    size_t UnwatchedCount() const { return unwatched_; }
    size_t WatchedCount() const { return count_ - unwatched_; }
    // Gives the record of from the key to in its place (a directory that
    // earns or loses a watch), its children following it; false where
    // from is not there or to is taken.
    bool Rekey(WatchKey from, WatchKey to);
    // Whether any record is in the instance given.
    bool HoldsAnyIn(unsigned instance) const
    {
        for (const std::unique_ptr<Page>& page : pages_[instance])
            if (page)
                return true;
        return false;
    }
    // The bytes the table and the arena hold.
    size_t MemoryBytes() const;

    // From this call on, the table keeps the children of each directory
    // beside its records, for ForEachChild: the poll of a tree asks for
    // them (a tree that is not polled keeps no more than its records).
    void KeepChildren();
    bool KeepsChildren() const { return keepChildren_; }
    // Calls each(key) for each child of key, where the table keeps them;
    // each may not change the table.
    template <typename Each>
    void ForEachChild(WatchKey key, Each each) const
    {
        const auto found = children_.find(key);
        if (found != children_.end())
            for (const WatchKey child : found->second)
                each(child);
    }

    // Calls each(key, node) for every live record, by ascending key.
    template <typename Each>
    void ForEachLive(Each each)
    {
        Cursor cursor;
        while (ForEachLiveIn(cursor, SIZE_MAX, each))
        {
        }
    }

    // Where ForEachLiveIn goes on from: an instance, and a page of its.
    struct Cursor {
        unsigned instance = 0;
        size_t page = 0;
    };
    // Calls each(key, node) for the live records of at most `pages` pages
    // from cursor on, by ascending key, and moves cursor past them; false
    // once it is past the last. The table may change between two calls:
    // a record that moved meanwhile is met twice or not at all.
    template <typename Each>
    bool ForEachLiveIn(Cursor& cursor, size_t pages, Each each)
    {
        for (; cursor.instance < kTableInstances; ++cursor.instance, cursor.page = 0)
        {
            const std::vector<std::unique_ptr<Page>>& list = pages_[cursor.instance];
            for (; cursor.page < list.size(); ++cursor.page)
            {
                if (pages == 0)
                    return true;
                --pages;
                if (!list[cursor.page])
                    continue;
                for (size_t slot = 0; slot < kPageSize; ++slot)
                {
                    DirNode& node = list[cursor.page]->nodes[slot];
                    if (node.flags & kLive)
                        each(MakeKey(cursor.instance, static_cast<int>((cursor.page << kPageBits) | slot)), node);
                }
            }
        }
        return false;
    }

private:
    static constexpr int kPageBits = 8;
    static constexpr size_t kPageSize = size_t{1} << kPageBits;
    struct Page {
        DirNode nodes[kPageSize];
        uint32_t live;
    };

    void CompactNames();
    // The child key of parent is added to, or taken from, its children.
    void AddChild(WatchKey parent, WatchKey key);
    void RemoveChild(WatchKey parent, WatchKey key);
    // The key of a live record, found among its parent's children.
    WatchKey KeyAmongChildren(const DirNode& node) const;

    std::vector<std::unique_ptr<Page>> pages_[kTableInstances];
    // The children of each directory, while keepChildren_; in the order
    // they came.
    std::unordered_map<WatchKey, std::vector<WatchKey>> children_;
    bool keepChildren_ = false;
    std::vector<char> names_;
    size_t garbage_ = 0;  // bytes of names_ no node uses any more
    size_t count_ = 0;
    size_t unwatched_ = 0;
};

// Directories met but not readable (parent's watch, name): a change of
// their mode may let them in. The oldest go past kDeniedMost.
class DeniedDirectories {
public:
    void Add(WatchKey parent, const char* name, size_t nameLength);
    // Whether name in parent was denied; it is no longer.
    bool Take(WatchKey parent, const char* name);
    // Those in key or below it (parent's watch, name); they are no longer.
    std::vector<std::pair<WatchKey, std::string>> TakeAtOrBelow(const DirTable& table, WatchKey key);
    void Clear() { denied_.clear(); }
    // Those in the directory from are in the one keyed to now.
    void Rekey(WatchKey from, WatchKey to)
    {
        for (auto& entry : denied_)
            if (entry.first == from)
                entry.first = to;
    }
    // Every one remembered: parent's watch, name.
    const std::vector<std::pair<WatchKey, std::string>>& Entries() const { return denied_; }

private:
    std::vector<std::pair<WatchKey, std::string>> denied_;
};

// Inline: they are asked once an event.
inline const DirNode* DirTable::Find(WatchKey key) const
{
    const int wd = KeyWd(key);
    const unsigned instance = KeyInstance(key);
    if (wd <= 0 || instance >= kTableInstances)
        return nullptr;
    const std::vector<std::unique_ptr<Page>>& pages = pages_[instance];
    const size_t page = static_cast<size_t>(wd) >> kPageBits;
    if (page >= pages.size() || !pages[page])
        return nullptr;
    const DirNode& node = pages[page]->nodes[static_cast<size_t>(wd) & (kPageSize - 1)];
    return (node.flags & kLive) ? &node : nullptr;
}

inline DirNode* DirTable::Find(WatchKey key)
{
    return const_cast<DirNode*>(static_cast<const DirTable*>(this)->Find(key));
}

}  // namespace compat

#endif

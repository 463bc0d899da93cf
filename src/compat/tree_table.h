// The tables of a watched tree: its directories, one small record each,
// indexed by watch descriptor; and the directories met but not readable.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_TREE_TABLE_H
#define DIRWATCH_COMPAT_TREE_TABLE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace compat {

// The flags of a directory's record.
constexpr uint8_t kLive = 1;
constexpr uint8_t kRoot = 2;
constexpr uint8_t kDetached = 4;    // moved out of the tree
constexpr uint8_t kReattached = 8;  // placed by an IN_MOVED_TO; its IN_MOVE_SELF is due
// Its watch came by name and its listing was never read through that
// watch's own directory: a leaf known from its link count, or a directory
// whose name led elsewhere by the time it was opened. Met again by an event,
// it is listed then.
constexpr uint8_t kUnlisted = 16;
// Moved (IN_MOVE_SELF) with no IN_MOVED_TO that placed it: whether it left
// the tree is known only once the events of moves above it are read too.
constexpr uint8_t kDoubt = 32;

// One watched directory.
struct DirNode {
    int32_t parent;       // the parent's watch descriptor; 0 for the root
    uint32_t nameOffset;  // in the table's arena of names
    uint16_t nameLength;
    uint8_t flags;
    uint8_t spare;
    uint32_t stamp;  // the walk that last visited it
};

// The records in pages of kPageSize, by watch descriptor; the names in one
// shared arena, compacted once half of it is names no record uses. A path
// is rebuilt from the parent chain only when it is needed.
class DirTable {
public:
    DirNode* Find(int wd);
    const DirNode* Find(int wd) const;
    // A new record, or the one of wd renamed where it is live already.
    DirNode& Insert(int wd, int parent, const char* lpName, size_t cbName);
    // Places the record under parent with the name given; it is in the tree
    // again (no longer detached nor in doubt).
    void Rename(DirNode& node, int parent, const char* lpName, size_t cbName);
    // Forgets wd; whether it was there.
    bool Drop(int wd);
    // Marks the record as having left the tree.
    void Detach(DirNode& node);
    // After every detached record was dropped.
    void ResetDetached() { detached_ = 0; }
    size_t Detached() const { return detached_; }
    // Whether wd is known and nothing above it left the tree.
    bool IsAttached(int wd) const;
    bool IsAttachedSlow(int wd) const;
    // Whether wd is ancestorWd or lies below it.
    bool IsAtOrBelow(int wd, int ancestorWd) const;
    // The path of wd relative to the root; false where the chain is broken.
    bool PathOf(int wd, std::string& rel) const;
    // Whether the record's name is the one given.
    bool HasName(const DirNode& node, const char* lpName, size_t cbName) const;
    size_t Count() const { return count_; }
    // The bytes the table and the arena hold.
    size_t MemoryBytes() const;

    // Calls each(wd, node) for every live record, by ascending wd.
    template <typename Each>
    void ForEachLive(Each each)
    {
        for (size_t page = 0; page < pages_.size(); ++page)
        {
            if (!pages_[page])
                continue;
            for (size_t slot = 0; slot < kPageSize; ++slot)
            {
                DirNode& node = pages_[page]->nodes[slot];
                if (node.flags & kLive)
                    each(static_cast<int>((page << kPageBits) | slot), node);
            }
        }
    }

private:
    static constexpr int kPageBits = 10;
    static constexpr size_t kPageSize = size_t{1} << kPageBits;
    struct Page {
        DirNode nodes[kPageSize];
        uint32_t live;
    };

    void CompactNames();

    std::vector<std::unique_ptr<Page>> pages_;
    std::vector<char> names_;
    size_t garbage_ = 0;  // bytes of names_ no node uses any more
    size_t count_ = 0;
    size_t detached_ = 0;  // nodes marked as having left the tree
};

// Directories met but not readable (parent's watch descriptor, name): a
// change of their mode may let them in. The oldest go past kDeniedMost.
class DeniedDirectories {
public:
    void Add(int parentWd, const char* lpName, size_t cbName);
    // Whether lpName in parentWd was denied; it is no longer.
    bool Take(int parentWd, const char* lpName);
    // Those in wd or below it (parent's watch descriptor, name); they are
    // no longer.
    std::vector<std::pair<int, std::string>> TakeAtOrBelow(const DirTable& table, int wd);
    void Clear() { denied_.clear(); }

private:
    std::vector<std::pair<int, std::string>> denied_;
};

// Inline: they are asked once an event.
inline const DirNode* DirTable::Find(int wd) const
{
    if (wd <= 0)
        return nullptr;
    const size_t page = static_cast<size_t>(wd) >> kPageBits;
    if (page >= pages_.size() || !pages_[page])
        return nullptr;
    const DirNode& node = pages_[page]->nodes[static_cast<size_t>(wd) & (kPageSize - 1)];
    return (node.flags & kLive) ? &node : nullptr;
}

inline DirNode* DirTable::Find(int wd)
{
    return const_cast<DirNode*>(static_cast<const DirTable*>(this)->Find(wd));
}

inline bool DirTable::IsAttached(int wd) const
{
    if (Find(wd) == nullptr)
        return false;
    return detached_ == 0 || IsAttachedSlow(wd);
}

}  // namespace compat

#endif

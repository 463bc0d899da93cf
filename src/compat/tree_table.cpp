// Provides DirTable (find, insert, rename and drop a watched directory's
// record, its path and whether it is attached, the arena of names and its
// compaction, the memory it all takes) and DeniedDirectories.
#include "compat/tree_table.h"

#include <cstring>

namespace compat {

namespace {

// Less garbage than this is left in the arena however small the arena is, so that a small table is
// not copied over and over.
constexpr size_t kCompactionSlack = 65536;
// Unreadable directories remembered in case their mode changes, at most.
constexpr size_t kDeniedMost = 4096;

}  // namespace

// wd is used as an index and must not be negative. Pages live on the heap, so growing pages_
// leaves references to nodes valid; one ends when Drop frees its page.
DirNode& DirTable::Insert(int wd, int parent, const char* lpName, size_t cbName)
{
    const size_t page = static_cast<size_t>(wd) >> kPageBits;
    if (page >= pages_.size())
        pages_.resize(page + 1);
    if (!pages_[page])
        pages_[page] = std::make_unique<Page>();
    DirNode& node = pages_[page]->nodes[static_cast<size_t>(wd) & (kPageSize - 1)];
    if (node.flags & kLive)
    {
        // The record keeps its stamp and its flags other than kDoubt and kDetached, and count_
        // must not grow.
        Rename(node, parent, lpName, cbName);
        return node;
    }
    node.parent = parent;
    // Offsets are 32 bits wide: the arena must stay below 4 GiB.
    node.nameOffset = static_cast<uint32_t>(names_.size());
    node.nameLength = static_cast<uint16_t>(cbName);
    node.flags = kLive;
    node.stamp = 0;
    names_.insert(names_.end(), lpName, lpName + cbName);
    ++pages_[page]->live;
    ++count_;
    return node;
}

// Clears kDoubt, so a caller that needs to know of the doubt must read it first, as AddChildTry
// does. lpName must not point into names_, which may be reallocated here.
void DirTable::Rename(DirNode& node, int parent, const char* lpName, size_t cbName)
{
    node.parent = parent;
    node.flags &= static_cast<uint8_t>(~kDoubt);
    if (node.flags & kDetached)
    {
        node.flags &= static_cast<uint8_t>(~kDetached);
        --detached_;
    }
    if (HasName(node, lpName, cbName))
        return;
    // The old bytes stay in the arena, counted as garbage, until CompactNames copies the live
    // names.
    garbage_ += node.nameLength;
    node.nameOffset = static_cast<uint32_t>(names_.size());
    node.nameLength = static_cast<uint16_t>(cbName);
    names_.insert(names_.end(), lpName, lpName + cbName);
    CompactNames();
}

bool DirTable::HasName(const DirNode& node, const char* lpName, size_t cbName) const
{
    return node.nameLength == cbName && memcmp(names_.data() + node.nameOffset, lpName, cbName) == 0;
}

// Drops this one record. Those below it keep their parent key, and PathOf fails for them once the
// chain breaks here.
bool DirTable::Drop(int wd)
{
    DirNode* node = Find(wd);
    if (node == nullptr)
        return false;
    if (node->flags & kDetached)
        --detached_;
    garbage_ += node->nameLength;
    *node = DirNode{};
    --count_;
    const size_t page = static_cast<size_t>(wd) >> kPageBits;
    // Frees the page with its last live record; node must not be used after this.
    if (--pages_[page]->live == 0)
        pages_[page].reset();
    CompactNames();
    return true;
}

void DirTable::Detach(DirNode& node)
{
    // detached_ counts the flagged nodes, so the node must not be detached already.
    node.flags |= kDetached;
    ++detached_;
}

void DirTable::CompactNames()
{
    // With 200000 bytes of names, 70000 of garbage pass the slack but not the half; at 100000 the
    // other 100000 are copied.
    if (garbage_ < kCompactionSlack || garbage_ < names_.size() / 2)
        return;
    std::vector<char> compacted;
    compacted.reserve(names_.size() - garbage_);
    for (const std::unique_ptr<Page>& page : pages_)
    {
        if (!page)
            continue;
        for (DirNode& node : page->nodes)
        {
            if (!(node.flags & kLive))
                continue;
            const uint32_t offset = static_cast<uint32_t>(compacted.size());
            compacted.insert(compacted.end(), names_.begin() + node.nameOffset,
                             names_.begin() + node.nameOffset + node.nameLength);
            node.nameOffset = offset;
        }
    }
    names_.swap(compacted);
    garbage_ = 0;
}

size_t DirTable::MemoryBytes() const
{
    size_t bytes = pages_.capacity() * sizeof(pages_[0]) + names_.capacity();
    for (const std::unique_ptr<Page>& page : pages_)
        if (page)
            bytes += sizeof(Page);
    return bytes;
}

// The root gives an empty path and true. A missing ancestor or a loop of parents gives false, with
// rel left empty. kDetached is not looked at.
bool DirTable::PathOf(int wd, std::string& rel) const
{
    rel.clear();
    // The chain from the node up to the root, at most as long as the table.
    std::vector<const DirNode*> chain;
    const DirNode* node = Find(wd);
    while (node != nullptr && !(node->flags & kRoot))
    {
        if (chain.size() > count_)
            return false;
        chain.push_back(node);
        node = Find(node->parent);
    }
    if (node == nullptr)
        return false;
    // The chain runs upwards: b, then its parent a, gives "a/b".
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    {
        if (!rel.empty())
            rel.push_back('/');
        rel.append(names_.data() + (*it)->nameOffset, (*it)->nameLength);
    }
    return true;
}

// One detached directory anywhere on the way up detaches all below it. The step limit ends a loop
// of parents.
bool DirTable::IsAttachedSlow(int wd) const
{
    const DirNode* node = Find(wd);
    for (size_t steps = 0; node != nullptr && steps <= count_; ++steps)
    {
        if (node->flags & kDetached)
            return false;
        if (node->flags & kRoot)
            return true;
        node = Find(node->parent);
    }
    return false;
}

void DeniedDirectories::Add(int parentWd, const char* lpName, size_t cbName)
{
    // One entry for each directory: Take erases a single match.
    for (const std::pair<int, std::string>& denied : denied_)
        if (denied.first == parentWd && denied.second.size() == cbName && memcmp(denied.second.data(), lpName, cbName) == 0)
            return;
    // When full, the oldest entry makes room.
    if (denied_.size() >= kDeniedMost)
        denied_.erase(denied_.begin());
    denied_.emplace_back(parentWd, std::string(lpName, cbName));
}

bool DirTable::IsAtOrBelow(int wd, int ancestorWd) const
{
    const DirNode* node = Find(wd);
    for (size_t steps = 0; node != nullptr && steps <= count_; ++steps)
    {
        // Tested before kRoot, so that the root counts as its own ancestor.
        if (wd == ancestorWd)
            return true;
        if (node->flags & kRoot)
            return false;
        wd = node->parent;
        node = Find(wd);
    }
    return false;
}

// Entries are removed before the caller tries them, so an AddChild that is denied again can add
// its entry anew without disturbing the caller's loop.
std::vector<std::pair<int, std::string>> DeniedDirectories::TakeAtOrBelow(const DirTable& table, int wd)
{
    std::vector<std::pair<int, std::string>> taken;
    for (auto it = denied_.begin(); it != denied_.end();)
    {
        if (table.IsAtOrBelow(it->first, wd))
        {
            taken.push_back(std::move(*it));
            it = denied_.erase(it);
        }
        else
        {
            ++it;
        }
    }
    return taken;
}

bool DeniedDirectories::Take(int parentWd, const char* lpName)
{
    for (auto it = denied_.begin(); it != denied_.end(); ++it)
    {
        if (it->first == parentWd && it->second == lpName)
        {
            denied_.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace compat

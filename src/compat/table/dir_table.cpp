// Provides DirTable (find, insert, rename and drop a watched directory's
// record, its path and whether it lies below another, the arena of names and its
// compaction, the children of each directory where it keeps them, the memory
// it all takes) and DeniedDirectories.
#include "compat/table/dir_table.h"

#include <algorithm>
#include <cstring>

namespace compat {

namespace {

// Bytes of dead names that are tolerated before CompactNames considers a copy, so that a small
// table is not rewritten again and again.
constexpr size_t kCompactionSlack = 65536;
// Unreadable directories remembered in case their mode changes, at most.
constexpr size_t kDeniedMost = 4096;

}  // namespace

// The key's instance picks a list of pages and its wd a page and a slot in it; pages are made on
// first use. The returned reference stays good while other records come and go, since growing the
// list moves only pointers to pages, but dropping the record ends it.
DirNode& DirTable::Insert(WatchKey key, WatchKey parent, const char* name, size_t nameLength)
{
    const int wd = KeyWd(key);
    std::vector<std::unique_ptr<Page>>& pages = pages_[KeyInstance(key)];
    const size_t page = static_cast<size_t>(wd) >> kPageBits;
    if (page >= pages.size())
        pages.resize(page + 1);
    if (!pages[page])
        pages[page] = std::make_unique<Page>();
    DirNode& node = pages[page]->nodes[static_cast<size_t>(wd) & (kPageSize - 1)];
    // A key already in use keeps its stamp and its flags other than kDoubt, and the counters stay
    // as they are; only its place and name change.
    if (node.flags & kLive)
    {
        Rename(node, parent, name, nameLength);
        return node;
    }
    node.parent = KeyWd(parent);
    node.parentInstance = static_cast<uint8_t>(KeyInstance(parent));
    // The offset is the arena's length before the name is appended, so it must be taken ahead of
    // the insert below.
    node.nameOffset = static_cast<uint32_t>(names_.size());
    node.nameLength = static_cast<uint16_t>(nameLength);
    node.flags = kLive;
    node.stamp = 0;
    names_.insert(names_.end(), name, name + nameLength);
    ++pages[page]->live;
    ++count_;
    unwatched_ += IsUnwatched(key) ? 1 : 0;
    AddChild(parent, key);
    return node;
}

// The name must not point into names_, which may be reallocated while the name is appended.
void DirTable::Rename(DirNode& node, WatchKey parent, const char* name, size_t nameLength)
{
    // The child lists are changed before node.parent is overwritten, because KeyAmongChildren
    // looks the node up under its old parent. A root stands in no list.
    if (keepChildren_ && node.Parent() != parent && !(node.flags & kRoot))
    {
        if (const WatchKey key = KeyAmongChildren(node); key != 0)
        {
            RemoveChild(node.Parent(), key);
            AddChild(parent, key);
        }
    }
    node.parent = KeyWd(parent);
    node.parentInstance = static_cast<uint8_t>(KeyInstance(parent));
    node.flags &= static_cast<uint8_t>(~kDoubt);
    // A move that keeps the last component adds nothing to the arena; only the parent changes.
    if (HasName(node, name, nameLength))
        return;
    // The old bytes stay in the arena as garbage until a compaction. That comes last, when the
    // node already points at its new name, so the new name is the one carried over.
    garbage_ += node.nameLength;
    node.nameOffset = static_cast<uint32_t>(names_.size());
    node.nameLength = static_cast<uint16_t>(nameLength);
    names_.insert(names_.end(), name, name + nameLength);
    CompactNames();
}

bool DirTable::HasName(const DirNode& node, const char* name, size_t nameLength) const
{
    return node.nameLength == nameLength && memcmp(names_.data() + node.nameOffset, name, nameLength) == 0;
}

// Everything needed from the node, its name length and its parent, is read before the record is
// wiped. The page is freed with its last live record, so pointers to the node are dead after this
// call.
bool DirTable::Drop(WatchKey key)
{
    DirNode* node = Find(key);
    if (node == nullptr)
        return false;
    garbage_ += node->nameLength;
    // Its own children go as they are dropped (a subtree goes whole).
    if (keepChildren_)
        RemoveChild(node->Parent(), key);
    *node = DirNode{};
    --count_;
    unwatched_ -= IsUnwatched(key) ? 1 : 0;
    std::vector<std::unique_ptr<Page>>& pages = pages_[KeyInstance(key)];
    const size_t page = static_cast<size_t>(KeyWd(key)) >> kPageBits;
    if (--pages[page]->live == 0)
        pages[page].reset();
    // Runs after the record is wiped: a node still live would have its name copied although it was
    // already counted as garbage.
    CompactNames();
    return true;
}

// Moves a record to another key by dropping and inserting it, then points its children at the new
// key. Returns false and changes nothing when from is absent, to is taken or both are the same.
bool DirTable::Rekey(WatchKey from, WatchKey to)
{
    const DirNode* node = Find(from);
    if (node == nullptr || Find(to) != nullptr || from == to)
        return false;
    // Record and name are copied out because Drop wipes the slot, may free its page and may
    // compact the arena.
    const DirNode copy = *node;
    const std::string name = NameOf(copy);
    std::vector<WatchKey> children;
    if (keepChildren_)
    {
        // The list is taken out whole and put back under the new key at the end, which keeps its
        // order. Without lists, the children are found by a scan of the whole table.
        if (const auto found = children_.find(from); found != children_.end())
        {
            children = std::move(found->second);
            children_.erase(found);
        }
    }
    else
    {
        ForEachLive([&](WatchKey key, const DirNode& child) {
            if (!(child.flags & kRoot) && child.Parent() == from)
                children.push_back(key);
        });
    }
    Drop(from);
    // A root is inserted with parent 0, which AddChild ignores, so it enters no child list. Insert
    // sets only kLive and a zero stamp; the two lines below restore the rest.
    DirNode& moved = Insert(to, (copy.flags & kRoot) ? 0 : copy.Parent(), name.data(), name.size());
    moved.flags = copy.flags;
    moved.stamp = copy.stamp;
    for (const WatchKey child : children)
    {
        DirNode* below = Find(child);
        if (below == nullptr)
            continue;
        below->parent = KeyWd(to);
        below->parentInstance = static_cast<uint8_t>(KeyInstance(to));
    }
    if (keepChildren_ && !children.empty())
        children_[to] = std::move(children);
    return true;
}

void DirTable::CompactNames()
{
    // Both conditions must fail to go on: at least 65536 bytes are dead and they make up at least
    // half. With 150000 bytes in the arena, 70000 dead are left alone, while 80000 lead to a copy
    // of the 70000 live ones. The cost of copying is thus spread over many changes.
    if (garbage_ < kCompactionSlack || garbage_ < names_.size() / 2)
        return;
    std::vector<char> compacted;
    compacted.reserve(names_.size() - garbage_);
    ForEachLive([&](WatchKey, DirNode& node) {
        const uint32_t offset = static_cast<uint32_t>(compacted.size());
        compacted.insert(compacted.end(), names_.begin() + node.nameOffset,
                         names_.begin() + node.nameOffset + node.nameLength);
        // Offsets are rewritten while the old arena is still in place, since each copy reads from
        // names_; the swap comes after the last node. Pointers into the old arena do not survive
        // it.
        node.nameOffset = offset;
    });
    names_.swap(compacted);
    garbage_ = 0;
}

void DirTable::KeepChildren()
{
    if (keepChildren_)
        return;
    // Set before the scan, because AddChild does nothing while it is false. The early return above
    // keeps a second call from entering each child twice.
    keepChildren_ = true;
    ForEachLive([&](WatchKey key, const DirNode& node) {
        if (!(node.flags & kRoot))
            AddChild(node.Parent(), key);
    });
}

void DirTable::AddChild(WatchKey parent, WatchKey key)
{
    if (keepChildren_ && parent != 0)
        children_[parent].push_back(key);
}

void DirTable::RemoveChild(WatchKey parent, WatchKey key)
{
    const auto found = children_.find(parent);
    if (found == children_.end())
        return;
    std::vector<WatchKey>& children = found->second;
    // From the back: a subtree is dropped in the order it was walked.
    const auto it = std::find(children.rbegin(), children.rend(), key);
    // A reverse iterator's base is one element further on, so it is advanced once to erase the
    // element found and not its neighbour.
    if (it != children.rend())
        children.erase(std::next(it).base());
    if (children.empty())
        children_.erase(found);
}

// A node does not store its own key, so the siblings are looked up and compared by address. The
// result is 0 when it is not among them.
WatchKey DirTable::KeyAmongChildren(const DirNode& node) const
{
    WatchKey key = 0;
    ForEachChild(node.Parent(), [&](WatchKey child) {
        if (Find(child) == &node)
            key = child;
    });
    return key;
}

// An estimate that counts capacity, not use: garbage in the arena and empty slots in a page are
// included, since they take memory too.
size_t DirTable::MemoryBytes() const
{
    size_t bytes = names_.capacity();
    for (const auto& entry : children_)
        bytes += sizeof entry + 2 * sizeof(void*) + entry.second.capacity() * sizeof(WatchKey);
    for (const std::vector<std::unique_ptr<Page>>& pages : pages_)
    {
        bytes += pages.capacity() * sizeof(pages[0]);
        for (const std::unique_ptr<Page>& page : pages)
            if (page)
                bytes += sizeof(Page);
    }
    return bytes;
}

// Gives the path relative to the root, "" for the root itself. On false, where the key or one of
// its ancestors is missing, rel is empty.
bool DirTable::PathOf(WatchKey key, std::string& rel) const
{
    rel.clear();
    // The chain from the node up to the root, at most as long as the table.
    std::vector<const DirNode*> chain;
    const DirNode* node = Find(key);
    while (node != nullptr && !(node->flags & kRoot))
    {
        // A chain longer than the table can only be a loop of parents, and the walk stops there.
        if (chain.size() > count_)
            return false;
        chain.push_back(node);
        node = Find(node->Parent());
    }
    if (node == nullptr)
        return false;
    // The chain runs upward, so it is read backwards: b, then a, becomes "a/b".
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    {
        if (!rel.empty())
            rel.push_back('/');
        rel.append(names_.data() + (*it)->nameOffset, (*it)->nameLength);
    }
    return true;
}

// A directory counts as below itself, and the test for ancestor comes before the one for the root
// so that the root can be the ancestor. A key that is not in the table gives false, even when both
// are equal; the step limit ends a loop of parents.
bool DirTable::IsAtOrBelow(WatchKey key, WatchKey ancestor) const
{
    const DirNode* node = Find(key);
    for (size_t steps = 0; node != nullptr && steps <= count_; ++steps)
    {
        if (key == ancestor)
            return true;
        if (node->flags & kRoot)
            return false;
        key = node->Parent();
        node = Find(key);
    }
    return false;
}

void DeniedDirectories::Add(WatchKey parent, const char* name, size_t nameLength)
{
    for (const std::pair<WatchKey, std::string>& denied : denied_)
        if (denied.first == parent && denied.second.size() == nameLength &&
            memcmp(denied.second.data(), name, nameLength) == 0)
            return;
    // At 4096 entries the oldest, at the front, makes room. A repeated name was turned away above
    // and keeps its old place.
    if (denied_.size() >= kDeniedMost)
        denied_.erase(denied_.begin());
    denied_.emplace_back(parent, std::string(name, nameLength));
}

std::vector<std::pair<WatchKey, std::string>> DeniedDirectories::TakeAtOrBelow(const DirTable& table, WatchKey key)
{
    std::vector<std::pair<WatchKey, std::string>> taken;
    for (auto it = denied_.begin(); it != denied_.end();)
    {
        // The test is on the parent of the denied directory, which must still be in the table:
        // entries whose parent was already dropped do not match and stay.
        if (table.IsAtOrBelow(it->first, key))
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

// Removing the first match is enough, because Add keeps each pair of parent and name once.
bool DeniedDirectories::Take(WatchKey parent, const char* name)
{
    for (auto it = denied_.begin(); it != denied_.end(); ++it)
    {
        if (it->first == parent && it->second == name)
        {
            denied_.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace compat

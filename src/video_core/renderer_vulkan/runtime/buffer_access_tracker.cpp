#include "video_core/renderer_vulkan/runtime/buffer_access_tracker.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "common/assert.h"

namespace Vulkan {

namespace {

/// The search path of the tree at `root` for `range`: the node that overlaps it, else 0 with the
/// last node visited and the direction of the last step in `last` and `went_right`. Because the
/// ranges of one buffer in one tree are disjoint and ordered by first byte, the path meets an
/// overlapping range whenever the tree holds one.
u32 SearchTree(const std::vector<BufferAccessTracker::Node>& nodes, u32 root,
               const BufferAccessTracker::Range& range, u32* last, bool* went_right) {
    u32 index = root;
    while (index != 0) {
        const BufferAccessTracker::Node& node = nodes[index];
        if (node.handle == range.handle && node.last >= range.first &&
            range.last >= node.first) {
            return index;
        }
        const bool right =
            node.handle != range.handle ? node.handle < range.handle : node.first < range.first;
        *last = index;
        *went_right = right;
        index = right ? node.Right() : node.Left();
    }
    return 0;
}

} // namespace

BufferAccessTracker::BufferAccessTracker() : nodes(1 + 2 * BucketCount) {}

bool BufferAccessTracker::TreeOverlaps(u32 root, u64 handle, u64 first, u64 last) const {
    u32 visited = 0;
    bool right = false;
    return SearchTree(nodes, root, Range{handle, first, last}, &visited, &right) != 0;
}

bool BufferAccessTracker::OverlapsPendingWrite(u64 handle, u64 offset, u64 size) const {
    const u32 bucket = BucketOf(handle);
    // The mask is tested first: with nothing pending the node array is not touched.
    if ((mask & WriteBit(bucket)) == 0 || size == 0) {
        return false;
    }
    return TreeOverlaps(WriteRoot(bucket), handle, offset, offset + size - 1);
}

bool BufferAccessTracker::OverlapsPendingAccess(u64 handle, u64 offset, u64 size) const {
    if (size == 0) {
        return false;
    }
    const u32 bucket = BucketOf(handle);
    const u64 last = offset + size - 1;
    if ((mask & WriteBit(bucket)) != 0 && TreeOverlaps(WriteRoot(bucket), handle, offset, last)) {
        return true;
    }
    return (mask & ReadBit(bucket)) != 0 && TreeOverlaps(ReadRoot(bucket), handle, offset, last);
}

u32 BufferAccessTracker::FindOverlap(const Range& range, u32 root) const {
    if ((mask & OccupancyBit(root)) == 0) {
        return 0;
    }
    u32 visited = 0;
    bool right = false;
    return SearchTree(nodes, root, range, &visited, &right);
}

void BufferAccessTracker::Add(const Range& range, AccessKind kind) {
    ASSERT(range.first <= range.last);
    // One Add takes at most one node that is not on the free list (a merge frees nodes before it
    // inserts), so asking for the flush only when the array is full and nothing is free suffices.
    if (free_list.empty() && nodes.size() >= MaxNodes) {
        if (flush_request) {
            flush_request();
        }
        ASSERT_MSG(!free_list.empty() || nodes.size() < MaxNodes || mask == 0,
                   "buffer access tracker full ({} nodes) and not flushed", nodes.size());
    }
    const u32 root = RootOf(BucketOf(range.handle), kind);
    // The range and the bytes right beside it: a pending range that touches the new one merges
    // with it, so runs of neighbouring accesses (a buffer filled piece by piece) stay one node.
    // The bytes pending are the same either way.
    const Range probe = Neighbourhood(range);
    const u32 found = InsertOrFind(range, probe, root);
    if (found == 0) {
        return;
    }
    const Node existing = nodes[found];
    if (existing.first <= range.first && range.last <= existing.last) {
        return;
    }
    // Widening in place keeps the tree order as long as the widened part meets or touches no
    // other range of the buffer: every range before it then also lies before the new first byte.
    const bool clash_below =
        range.first < existing.first &&
        FindOverlap(Range{range.handle, probe.first, existing.first - 1}, root) != 0;
    const bool clash_above =
        range.last > existing.last &&
        FindOverlap(Range{range.handle, existing.last + 1, probe.last}, root) != 0;
    if (!clash_below && !clash_above) {
        nodes[found].first = std::min(existing.first, range.first);
        nodes[found].last = std::max(existing.last, range.last);
        return;
    }
    // Every range the merged one covers overlaps or touches `range` itself (ranges of one buffer
    // neither overlap nor touch), so searching with the probe finds them all.
    Range merged = range;
    u32 index = found;
    do {
        merged.first = std::min(merged.first, nodes[index].first);
        merged.last = std::max(merged.last, nodes[index].last);
        Erase(index, root);
        index = FindOverlap(probe, root);
    } while (index != 0);
    InsertOrFind(merged, merged, root);
}

void BufferAccessTracker::Clear() {
    mask = 0;
    for (u64 bits = grown; bits != 0; bits &= bits - 1) {
        const u32 root = static_cast<u32>(std::countr_zero(bits)) + 1;
        Node& node = nodes[root];
        if (node.Left() != 0) {
            free_list.push_back(node.Left());
        }
        if (node.Right() != 0) {
            free_list.push_back(node.Right());
        }
        node.links = 0;
    }
    grown = 0;
}

u32 BufferAccessTracker::InsertOrFind(const Range& range, const Range& probe, u32 root) {
    const u64 bit = OccupancyBit(root);
    if ((mask & bit) == 0) {
        mask |= bit;
        nodes[root] = Node{0, range.handle, range.first, range.last};
        return 0;
    }
    u32 parent = root;
    bool right = false;
    // Where nothing overlaps the probe, its search path is the range's: a node that orders
    // between the two first bytes would start inside the probe.
    if (const u32 found = SearchTree(nodes, root, probe, &parent, &right); found != 0) {
        return found;
    }
    const u32 index = TakeNode(); // may move the array: no references held across it
    Node& node = nodes[index];
    node = Node{0, range.handle, range.first, range.last};
    node.SetRed(true);
    node.SetParent(parent);
    if (right) {
        nodes[parent].SetRight(index);
    } else {
        nodes[parent].SetLeft(index);
    }
    grown |= bit;
    if (parent != root && !nodes[root].Red()) {
        FixInsert(index, root);
    }
    return 0;
}

void BufferAccessTracker::FixInsert(u32 index, u32 root) {
    u32 z = index;
    while (z != root) {
        u32 p = nodes[z].Parent();
        if (!nodes[p].Red()) {
            break;
        }
        // A red parent is never the (black) root, so the grandparent exists.
        const u32 g = nodes[p].Parent();
        const bool parent_is_left = nodes[g].Left() == p;
        const u32 uncle = parent_is_left ? nodes[g].Right() : nodes[g].Left();
        if (uncle != 0 && nodes[uncle].Red()) {
            nodes[p].SetRed(false);
            nodes[uncle].SetRed(false);
            nodes[g].SetRed(true);
            z = g;
            continue;
        }
        if (parent_is_left) {
            if (nodes[p].Right() == z) {
                RotateLeft(p, root); // p is red, so not the root: indexes keep their contents
                z = p;
                p = nodes[z].Parent();
            }
            nodes[p].SetRed(false);
            nodes[g].SetRed(true);
            RotateRight(g, root);
        } else {
            if (nodes[p].Left() == z) {
                RotateRight(p, root);
                z = p;
                p = nodes[z].Parent();
            }
            nodes[p].SetRed(false);
            nodes[g].SetRed(true);
            RotateLeft(g, root);
        }
        break; // the subtree's top is black now
    }
    nodes[root].SetRed(false);
}

void BufferAccessTracker::Relink(u32 parent, u32 from, u32 to) {
    if (nodes[parent].Left() == from) {
        nodes[parent].SetLeft(to);
    } else {
        nodes[parent].SetRight(to);
    }
}

namespace {

/// Exchanges the ranges and colours of two nodes, keeping their links.
void SwapContents(BufferAccessTracker::Node& a, BufferAccessTracker::Node& b) {
    std::swap(a.handle, b.handle);
    std::swap(a.first, b.first);
    std::swap(a.last, b.last);
    const bool a_red = a.Red();
    a.SetRed(b.Red());
    b.SetRed(a_red);
}

} // namespace

// The root of a tree is a fixed node. A rotation at the root therefore moves contents instead
// of the root: the root takes its child's range and colour, and the child's node, now holding
// the old root's range, goes down on the other side.
void BufferAccessTracker::RotateLeft(u32 x, u32 root) {
    const u32 y = nodes[x].Right();
    if (x != root) {
        const u32 b = nodes[y].Left();
        nodes[x].SetRight(b);
        if (b != 0) {
            nodes[b].SetParent(x);
        }
        const u32 parent = nodes[x].Parent();
        nodes[y].SetParent(parent);
        Relink(parent, x, y);
        nodes[y].SetLeft(x);
        nodes[x].SetParent(y);
        return;
    }
    const u32 a = nodes[x].Left();
    const u32 b = nodes[y].Left();
    const u32 c = nodes[y].Right();
    SwapContents(nodes[x], nodes[y]);
    nodes[y].SetLeft(a);
    nodes[y].SetRight(b);
    nodes[x].SetLeft(y);
    nodes[x].SetRight(c);
    if (a != 0) {
        nodes[a].SetParent(y);
    }
    if (c != 0) {
        nodes[c].SetParent(x);
    }
}

void BufferAccessTracker::RotateRight(u32 x, u32 root) {
    const u32 y = nodes[x].Left();
    if (x != root) {
        const u32 b = nodes[y].Right();
        nodes[x].SetLeft(b);
        if (b != 0) {
            nodes[b].SetParent(x);
        }
        const u32 parent = nodes[x].Parent();
        nodes[y].SetParent(parent);
        Relink(parent, x, y);
        nodes[y].SetRight(x);
        nodes[x].SetParent(y);
        return;
    }
    const u32 a = nodes[y].Left();
    const u32 b = nodes[y].Right();
    const u32 c = nodes[x].Right();
    SwapContents(nodes[x], nodes[y]);
    nodes[y].SetLeft(b);
    nodes[y].SetRight(c);
    nodes[x].SetLeft(a);
    nodes[x].SetRight(y);
    if (a != 0) {
        nodes[a].SetParent(x);
    }
    if (c != 0) {
        nodes[c].SetParent(y);
    }
}

void BufferAccessTracker::Erase(u32 index, u32 root) {
    if (nodes[index].Left() != 0 && nodes[index].Right() != 0) {
        // Two children: the node takes its in-order successor's range; the successor (no left
        // child) is removed instead.
        u32 successor = nodes[index].Right();
        while (nodes[successor].Left() != 0) {
            successor = nodes[successor].Left();
        }
        nodes[index].handle = nodes[successor].handle;
        nodes[index].first = nodes[successor].first;
        nodes[index].last = nodes[successor].last;
        index = successor;
    }
    const u32 child = nodes[index].Left() != 0 ? nodes[index].Left() : nodes[index].Right();
    u32 freed = child;
    if (child != 0) {
        // One child: its range and children move up into the node, which keeps its colour and
        // place (so the root stays the root).
        const Node moved = nodes[child];
        Node& node = nodes[index];
        node.handle = moved.handle;
        node.first = moved.first;
        node.last = moved.last;
        node.SetLeft(moved.Left());
        node.SetRight(moved.Right());
        if (moved.Left() != 0) {
            nodes[moved.Left()].SetParent(index);
        }
        if (moved.Right() != 0) {
            nodes[moved.Right()].SetParent(index);
        }
    } else if (index == root) {
        // The last range of the tree.
        mask &= ~OccupancyBit(root);
        grown &= ~OccupancyBit(root);
        nodes[root].links = 0;
        return;
    } else {
        Relink(nodes[index].Parent(), index, 0);
        freed = index;
    }
    if (!nodes[freed].Red()) {
        nodes[root].SetRed(true); // black height changed: no more balancing until Clear
    }
    FreeNode(freed);
}

u32 BufferAccessTracker::AllocNode() {
    ASSERT_MSG(nodes.size() < MaxNodes, "buffer access tracker: node links exhausted");
    nodes.emplace_back();
    return static_cast<u32>(nodes.size() - 1);
}

u32 BufferAccessTracker::TakeNode() {
    if (free_list.empty()) {
        return AllocNode();
    }
    const u32 index = free_list.back();
    free_list.pop_back();
    Node& node = nodes[index];
    if (node.Left() != 0) {
        free_list.push_back(node.Left());
    }
    if (node.Right() != 0) {
        free_list.push_back(node.Right());
    }
    node.links = 0;
    return index;
}

void BufferAccessTracker::FreeNode(u32 index) {
    nodes[index].links = 0;
    free_list.push_back(index);
}

} // namespace Vulkan

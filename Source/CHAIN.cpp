// CHAIN: doubly linked lists addressed by integer ids.
#include "CHAIN.h"

#include <cstdlib>
#include <mutex>

#include "COMMON.h"

namespace {

// Shared by every thread that creates, destroys or looks up a list: the head of the list
// of lists and the id counter, guarded by g_lists_lock. The nodes of one list are not.
std::mutex g_lists_lock;
// This is the head of the list of lists. ChainCreate pushes each new list at the front, so
// FindList meets the newest list first.
ChainList* g_lists = nullptr;
uint32_t g_last_id = 0;

constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kUnknownId = 6;
constexpr uint32_t kNoCurrentNode = 487;
constexpr uint32_t kCannotCreateChain = 0xE0004E23;
constexpr uint32_t kCannotRemoveChain = 0xE0004E28;

// This does a linear search by id. The caller holds g_lists_lock.
ChainList* FindList(int32_t id) {
  for (ChainList* list = g_lists; list != nullptr; list = list->next) {
    if (list->id == id) return list;
  }
  return nullptr;
}

// Fixes the neighbours and the head around the list, leaving the list's own next and prev fields
// as they are. The caller holds the lock.
void UnlinkList(ChainList* list) {
  if (list->prev != nullptr) list->prev->next = list->next;
  if (list->next != nullptr) list->next->prev = list->prev;
  if (g_lists == list) g_lists = list->next;
}

// Walks from the first node to the last each time it is called. It returns null for an empty list.
ChainNode* LastNode(ChainList* list) {
  ChainNode* node = list->first;
  while (node != nullptr && node->next != nullptr) node = node->next;
  return node;
}

// Unlinks and frees the current node; the new current node by mode.
void RemoveCurrent(ChainList* list, int mode) {
  ChainNode* node = list->current;
  if (node->prev != nullptr) node->prev->next = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
  if (list->first == node) list->first = node->next;
  // The node that becomes current depends on the mode, and any other mode value acts as
  // ChainRemoveNext. For example, with nodes A B C and B current, next mode leaves C current and
  // prev mode leaves A; removing C in next mode falls back to B.
  switch (mode) {
    case ChainRemovePrev:
      list->current = node->prev != nullptr ? node->prev : node->next;
      break;
    case ChainRemoveFirst:
      list->current = list->first;
      break;
    default:
      list->current = node->next != nullptr ? node->next : node->prev;
      break;
  }
  // Only the node is freed; the data it pointed to stays with the caller.
  std::free(node);
}

}  // namespace

uint16_t ChainInit() { return 0; }

uint16_t ChainExit() {
  std::lock_guard<std::mutex> hold(g_lists_lock);
  uint16_t result = 0;
  // Empties each list node by node from its first node, then unlinks and frees the list itself.
  // The data pointers are left alone.
  while (g_lists != nullptr) {
    ChainList* list = g_lists;
    while (list->first != nullptr) {
      list->current = list->first;
      RemoveCurrent(list, ChainRemoveNext);
    }
    UnlinkList(list);
    if (list->first != nullptr) {  // cannot happen after the loop above; kept as a guard
      ReportError(__FILE__, __LINE__, kCannotRemoveChain);
      result = 1;
      continue;
    }
    std::free(list);
  }
  g_lists = nullptr;
  return result;
}

uint16_t ChainCreate(int32_t* id) {
  *id = 0;
  std::lock_guard<std::mutex> hold(g_lists_lock);
  // Refuses to create a list once the counter reaches its maximum, so the increment below never
  // wraps back to 0. On this failure *id stays 0.
  if (g_last_id + 1 == 0) {
    ReportError(__FILE__, __LINE__, kCannotCreateChain);
    return 1;
  }
  auto* list = static_cast<ChainList*>(std::calloc(1, sizeof(ChainList)));
  if (list == nullptr) {
    ReportError(__FILE__, __LINE__, kNotEnoughMemory);
    return 1;
  }
  list->id = static_cast<int32_t>(++g_last_id);
  list->next = g_lists;
  if (g_lists != nullptr) g_lists->prev = list;
  g_lists = list;
  *id = list->id;
  return 0;
}

uint16_t ChainDestroy(int32_t* id) {
  std::lock_guard<std::mutex> hold(g_lists_lock);
  ChainList* list = id != nullptr ? FindList(*id) : nullptr;
  if (list == nullptr) {
    ReportError(__FILE__, __LINE__, kUnknownId);
    return 1;
  }
  // A list that still has nodes is kept and nothing is reported. BufferExit relies on this 1 to
  // report that the buffer list could not be removed.
  if (list->first != nullptr) return 1;
  UnlinkList(list);
  std::free(list);
  return 0;
}

// The lock covers only the search. The caller then moves current and links nodes after the lock is
// released, so one list's nodes rely on their users' own guard, such as BUFFER's registry lock.
ChainList* ChainLookup(int32_t id) {
  std::lock_guard<std::mutex> hold(g_lists_lock);
  return FindList(id);
}

ChainList* ChainRewind(int32_t id) {
  ChainList* list = ChainLookup(id);
  if (list != nullptr) list->current = list->first;
  return list;
}

ChainList* ChainLast(int32_t id) {
  ChainList* list = ChainLookup(id);
  if (list != nullptr) list->current = LastNode(list);
  return list;
}

void* ChainCurrent(int32_t id) {
  ChainList* list = ChainLookup(id);
  if (list == nullptr || list->current == nullptr) return nullptr;
  return list->current->data;
}

uint16_t ChainStepForward(int32_t id) {
  ChainList* list = ChainLookup(id);
  if (list == nullptr || list->current == nullptr) return 1;
  list->current = list->current->next;
  return 0;
}

uint16_t ChainStepBack(int32_t id) {
  ChainList* list = ChainLookup(id);
  if (list == nullptr || list->current == nullptr) return 1;
  list->current = list->current->prev;
  return 0;
}

void* ChainNext(int32_t id) {
  if (ChainStepForward(id) != 0) return nullptr;
  return ChainCurrent(id);
}

void* ChainPrev(int32_t id) {
  if (ChainStepBack(id) != 0) return nullptr;
  return ChainCurrent(id);
}

uint16_t ChainInsertBefore(int32_t id, void* data) {
  ChainList* list = ChainLookup(id);
  if (list == nullptr) return 1;
  auto* node = static_cast<ChainNode*>(std::calloc(1, sizeof(ChainNode)));
  if (node == nullptr) {
    ReportError(__FILE__, __LINE__, kNotEnoughMemory);
    return 1;
  }
  node->data = data;
  // Without a current node the new node goes before the first node. When the node it goes before
  // was first, the new node takes over as first.
  ChainNode* before = list->current != nullptr ? list->current : list->first;
  if (before == nullptr) {
    list->first = node;
  } else {
    node->next = before;
    node->prev = before->prev;
    if (before->prev != nullptr) before->prev->next = node;
    before->prev = node;
    if (list->first == before) list->first = node;
  }
  // The new node becomes current, so repeated calls insert each node in front of the previous one.
  list->current = node;
  return 0;
}

uint16_t ChainInsertAfter(int32_t id, void* data) {
  ChainList* list = ChainLookup(id);
  if (list == nullptr) {
    ReportError(__FILE__, __LINE__, kUnknownId);
    return 1;
  }
  auto* node = static_cast<ChainNode*>(std::calloc(1, sizeof(ChainNode)));
  if (node == nullptr) {
    ReportError(__FILE__, __LINE__, kNotEnoughMemory);
    return 1;
  }
  node->data = data;
  // Without a current node the new node goes after the last node. On an empty list, the new node
  // becomes the first node.
  ChainNode* after = list->current != nullptr ? list->current : LastNode(list);
  if (after == nullptr) {
    list->first = node;
  } else {
    node->prev = after;
    node->next = after->next;
    if (after->next != nullptr) after->next->prev = node;
    after->next = node;
  }
  list->current = node;
  return 0;
}

uint16_t ChainRemove(int32_t id, int mode) {
  ChainList* list = ChainLookup(id);
  if (list == nullptr) {
    ReportError(__FILE__, __LINE__, kUnknownId);
    return 1;
  }
  // RemoveCurrent dereferences the current node, so a null current is refused here.
  if (list->current == nullptr) {
    ReportError(__FILE__, __LINE__, kNoCurrentNode);
    return 1;
  }
  RemoveCurrent(list, mode);
  return 0;
}

uint16_t ChainRemoveAll(int32_t id) {
  ChainList* list = ChainRewind(id);
  if (list == nullptr) return 1;
  // Stops at the first node whose data is null, keeping that node and all after it. For example,
  // with data p, null, q only the p node is removed, and the null node becomes current.
  while (list->current != nullptr && list->current->data != nullptr) {
    RemoveCurrent(list, ChainRemoveNext);
  }
  return 0;
}

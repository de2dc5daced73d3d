// CHAIN: doubly linked lists of untyped data pointers, addressed by integer ids.
//
// Every list has a current node (or none) that stepping, inserting and removing move.
// The list of lists and the id counter are process-wide and guarded; one list's nodes
// belong to the threads that use its id, which guard it themselves when they share it.
#pragma once
#include <cstdint>

struct ChainNode {
  void* data;  // not owned
  ChainNode* next;
  ChainNode* prev;
};

struct ChainList {
  int32_t id;
  ChainNode* first;
  ChainNode* current;
  ChainList* next;  // in the list of lists, newest first
  ChainList* prev;
};

// Modes of ChainRemove: the node that becomes current.
constexpr int ChainRemoveNext = 1;   // the next node, else the previous
constexpr int ChainRemovePrev = 2;   // the previous node, else the next
constexpr int ChainRemoveFirst = 3;  // the first node

// Once per process; 0. A list of lists that is already there is kept.
uint16_t ChainInit();
// Removes every node of every list and destroys every list; 0, 1 when one was left.
uint16_t ChainExit();
// Creates an empty list and stores its id (0 first); 0 / 1.
uint16_t ChainCreate(int32_t* id);
// Frees a list without nodes; 0. 1 (not reported) when nodes remain, 1 for an unknown id.
uint16_t ChainDestroy(int32_t* id);
// current = first node; the list or null.
ChainList* ChainRewind(int32_t id);
// current = last node; the list or null.
ChainList* ChainLast(int32_t id);
// Data of the current node; null without list or current node.
void* ChainCurrent(int32_t id);
// current = current's next / prev (may become none); 0, 1 without list or current node.
uint16_t ChainStepForward(int32_t id);
uint16_t ChainStepBack(int32_t id);
// Steps and gives the data of the new current node; null past either end.
void* ChainNext(int32_t id);
void* ChainPrev(int32_t id);
// A new node before / after the current node (without one: at the start / the end),
// which becomes current; 0 / 1.
uint16_t ChainInsertBefore(int32_t id, void* data);
uint16_t ChainInsertAfter(int32_t id, void* data);
// Frees the current node (not its data); the new current node by mode; 0 / 1.
uint16_t ChainRemove(int32_t id, int mode);
// Rewinds, then removes (next mode) while the current node exists and has non-null data.
uint16_t ChainRemoveAll(int32_t id);
// The list of an id, or null.
ChainList* ChainLookup(int32_t id);

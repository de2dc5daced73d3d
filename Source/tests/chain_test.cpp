/*
 * Tests numbered doubly linked lists that keep a cursor on a current node. Each test starts from
 * ChainInit and one fresh list from ChainCreate, then fills it with ChainInsertAfter and
 * ChainInsertBefore. It checks the order of the stored pointers and where the cursor lands after
 * inserts, removals and steps. Contents walks the first/next links and checks every back link, so
 * each comparison also covers the prev pointers. Errors go to the reporting double and are counted
 * by code.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Source/CHAIN.h"
#include "report_double.h"

namespace chain_test {

namespace {

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ChainInit();
    // Clearing comes after ChainInit, so only errors raised by the test itself are counted.
    ClearReportedErrors();
    ASSERT_EQ(ChainCreate(&id_), 0);
    ASSERT_GT(id_, 0);
  }
  void TearDown() override { ChainExit(); }

  // The list of {a, b, c}, current on c.
  void FillThree() {
    // Each insert after the current node makes the new node current, so three inserts into the
    // empty list give a, b, c with c current.
    for (int* value : {&a_, &b_, &c_}) ASSERT_EQ(ChainInsertAfter(id_, value), 0);
  }

  std::vector<int*> Contents() {
    std::vector<int*> values;
    ChainList* list = ChainLookup(id_);
    for (ChainNode* node = list->first; node != nullptr; node = node->next) {
      values.push_back(static_cast<int*>(node->data));
      if (node->next != nullptr) {
        // A node whose next node does not point back to it fails the test here, even when the
        // order of the data is right.
        EXPECT_EQ(node->next->prev, node);
      }
    }
    return values;
  }

  int32_t id_ = 0;
  // Only the addresses are compared, so the three ints merely provide distinct pointers.
  int a_ = 1, b_ = 2, c_ = 3;
};

TEST_F(ChainTest, IdsCountUpAndListsAreFoundByThem) {
  int32_t second = 0;
  ASSERT_EQ(ChainCreate(&second), 0);
  EXPECT_GT(second, id_);
  EXPECT_EQ(ChainLookup(second)->id, second);
  EXPECT_EQ(ChainLookup(id_)->id, id_);
  // Ids are handed out in increasing order, and an id that was never created looks up as nullptr.
  EXPECT_EQ(ChainLookup(second + 1000), nullptr);
}

TEST_F(ChainTest, InsertWithoutCurrentNode) {
  FillThree();
  // With no current node, insert-after appends at the end and insert-before puts the node at the
  // start; either way the new node becomes current.
  ChainStepForward(id_);  // past the end: no current node
  ASSERT_EQ(ChainCurrent(id_), nullptr);
  int d = 4;
  ASSERT_EQ(ChainInsertAfter(id_, &d), 0);  // appends at the end
  EXPECT_EQ(Contents(), (std::vector<int*>{&a_, &b_, &c_, &d}));
  EXPECT_EQ(ChainCurrent(id_), &d);

  ChainStepForward(id_);
  int e = 5;
  ASSERT_EQ(ChainInsertBefore(id_, &e), 0);  // inserts at the start
  EXPECT_EQ(Contents(), (std::vector<int*>{&e, &a_, &b_, &c_, &d}));
  EXPECT_EQ(ChainCurrent(id_), &e);
}

TEST_F(ChainTest, InsertAroundCurrentNode) {
  // On an empty list b becomes the only node. a goes before it and becomes current, so c, inserted
  // after a, lands between a and b.
  ASSERT_EQ(ChainInsertBefore(id_, &b_), 0);  // first of an empty list
  ASSERT_EQ(ChainInsertBefore(id_, &a_), 0);
  ASSERT_EQ(ChainInsertAfter(id_, &c_), 0);   // after a, before b
  EXPECT_EQ(Contents(), (std::vector<int*>{&a_, &c_, &b_}));
}

struct RemoveCase {
  int remove_at;  // 0..2 in {a, b, c}
  int mode;
  int expected_current;  // 0..2, or -1 for none
};

class ChainRemoveModes : public ChainTest, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(ChainRemoveModes, NewCurrentNode) {
  const RemoveCase& c = GetParam();
  FillThree();
  ChainRewind(id_);
  // Rewind puts the cursor on a, and each step moves it one node toward the one to remove.
  for (int i = 0; i < c.remove_at; ++i) ChainStepForward(id_);
  ASSERT_EQ(ChainRemove(id_, c.mode), 0);
  std::vector<int*> all{&a_, &b_, &c_};
  int* removed = all[c.remove_at];
  all.erase(all.begin() + c.remove_at);
  EXPECT_EQ(Contents(), all);
  // expected_current indexes the original three, not the shortened list: {1, ChainRemoveNext, 2}
  // removes b and expects c.
  int* expected = c.expected_current < 0 ? nullptr : std::vector<int*>{&a_, &b_, &c_}[c.expected_current];
  EXPECT_EQ(ChainCurrent(id_), expected);
  EXPECT_NE(ChainCurrent(id_), removed);
}

// Next falls back to the previous node at the end, Prev falls forward at the start, and First
// always picks the first remaining node.
INSTANTIATE_TEST_SUITE_P(Table, ChainRemoveModes,
                         ::testing::Values(RemoveCase{2, ChainRemoveNext, 1},   // last: prev
                                           RemoveCase{2, ChainRemoveFirst, 0},  // last: first
                                           RemoveCase{2, ChainRemovePrev, 1},
                                           RemoveCase{0, ChainRemoveNext, 1},
                                           RemoveCase{0, ChainRemovePrev, 1},   // first: next
                                           RemoveCase{1, ChainRemovePrev, 0},
                                           RemoveCase{1, ChainRemoveNext, 2},
                                           RemoveCase{1, ChainRemoveFirst, 0}));

TEST_F(ChainTest, RemoveTheOnlyNodeLeavesNoCurrent) {
  ASSERT_EQ(ChainInsertAfter(id_, &a_), 0);
  ASSERT_EQ(ChainRemove(id_, ChainRemoveNext), 0);
  EXPECT_EQ(ChainCurrent(id_), nullptr);
  EXPECT_EQ(ChainLookup(id_)->first, nullptr);
  ClearReportedErrors();
  // Removing from the now empty list returns 1 and reports code 487.
  EXPECT_EQ(ChainRemove(id_, ChainRemoveNext), 1);
  ASSERT_EQ(ReportedErrors().size(), 1u);
  EXPECT_EQ(ReportedErrors()[0].code, 487u);
}

TEST_F(ChainTest, StepAndWalk) {
  FillThree();
  ASSERT_NE(ChainLast(id_), nullptr);
  EXPECT_EQ(ChainCurrent(id_), &c_);
  EXPECT_EQ(ChainPrev(id_), &b_);
  EXPECT_EQ(ChainPrev(id_), &a_);
  // Stepping back past the first node clears the cursor; a further ChainStepBack then returns 1.
  EXPECT_EQ(ChainPrev(id_), nullptr);   // before the first: no current node
  EXPECT_EQ(ChainStepBack(id_), 1);
  ASSERT_NE(ChainRewind(id_), nullptr);
  EXPECT_EQ(ChainNext(id_), &b_);
  EXPECT_EQ(ChainNext(id_), &c_);
  EXPECT_EQ(ChainNext(id_), nullptr);
  EXPECT_EQ(ChainStepForward(id_), 1);
  // Once past the end, ChainNext keeps returning nullptr and does not wrap around to the first
  // node.
  EXPECT_EQ(ChainNext(id_), nullptr);
}

TEST_F(ChainTest, DestroyOnlyEmptyLists) {
  FillThree();
  int32_t id = id_;
  // A list that still has nodes is not destroyed, returns 1 with no report, and keeps its nodes
  // and cursor.
  EXPECT_EQ(ChainDestroy(&id), 1);
  EXPECT_TRUE(ReportedErrors().empty());
  EXPECT_EQ(Contents(), (std::vector<int*>{&a_, &b_, &c_}));
  EXPECT_EQ(ChainCurrent(id_), &c_);

  ASSERT_EQ(ChainRemoveAll(id_), 0);
  EXPECT_EQ(ChainDestroy(&id), 0);
  EXPECT_EQ(id, id_);  // the caller's variable keeps its value
  EXPECT_EQ(ChainLookup(id_), nullptr);
  // Destroying an id a second time reports code 6.
  EXPECT_EQ(ChainDestroy(&id), 1);
  ASSERT_EQ(ReportedErrors().size(), 1u);
  EXPECT_EQ(ReportedErrors()[0].code, 6u);
}

TEST_F(ChainTest, RemoveAllStopsAtNullData) {
  ASSERT_EQ(ChainInsertAfter(id_, &a_), 0);
  ASSERT_EQ(ChainInsertAfter(id_, nullptr), 0);
  ASSERT_EQ(ChainInsertAfter(id_, &c_), 0);
  // RemoveAll drops nodes from the start up to the first node whose data is nullptr, so that node
  // and all nodes after it stay.
  ASSERT_EQ(ChainRemoveAll(id_), 0);
  EXPECT_EQ(Contents(), (std::vector<int*>{nullptr, &c_}));
}

TEST_F(ChainTest, UnknownListIds) {
  const int32_t unknown = id_ + 1000;
  EXPECT_EQ(ChainRewind(unknown), nullptr);
  EXPECT_EQ(ChainLast(unknown), nullptr);
  EXPECT_EQ(ChainCurrent(unknown), nullptr);
  EXPECT_EQ(ChainStepForward(unknown), 1);
  // Unknown ids make queries return nullptr or 1 silently; only insert-after and remove report,
  // each with code 6.
  EXPECT_EQ(ChainInsertBefore(unknown, &a_), 1);
  EXPECT_TRUE(ReportedErrors().empty());
  EXPECT_EQ(ChainInsertAfter(unknown, &a_), 1);
  EXPECT_EQ(ChainRemove(unknown, ChainRemoveNext), 1);
  ASSERT_EQ(ReportedErrors().size(), 2u);
  EXPECT_EQ(ReportedErrors()[0].code, 6u);
  EXPECT_EQ(ReportedErrors()[1].code, 6u);
}

TEST_F(ChainTest, ExitForgetsEveryList) {
  FillThree();
  int32_t other = 0;
  ASSERT_EQ(ChainCreate(&other), 0);
  ASSERT_EQ(ChainInsertAfter(other, &a_), 0);
  // ChainExit drops every list, empty or not, without reporting anything.
  EXPECT_EQ(ChainExit(), 0);
  EXPECT_EQ(ChainLookup(id_), nullptr);
  EXPECT_EQ(ChainLookup(other), nullptr);
  EXPECT_TRUE(ReportedErrors().empty());
}

}  // namespace

}  // namespace chain_test

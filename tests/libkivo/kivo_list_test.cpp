/*
 * Tests the linked list and the growing text buffer. List cases run as scripts of steps, after
 * which the links, the count and the order of names are checked; further tests cover the
 * callbacks, ownership and locking. The last argument of most list calls says whether the call
 * takes the list's mutex itself, and callers pass false while they already hold it. The buffer
 * cases append text and check the content, the returned lengths and the final capacity.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kivo_common.h"

namespace {

// The counter belongs to the test and must outlive the list, since destroying the list still adds
// to it. Null means nobody counts.
struct item {
  std::string name;
  int *frees = nullptr;
};

constexpr int32_t kByName = 2;

// The free callback only counts and must not delete the element: the list releases its elements
// even when no callback is set.
kivo_list_ops<item> counting_ops() {
  kivo_list_ops<item> ops;
  ops.free = [](item *e) {
    if (e->frees != nullptr) {
      ++*e->frees;
    }
  };
  ops.find = [](int32_t kind, const void *key, const kivo_list_node<item> *node) {
    // The kind is tested first, so the key is treated as a string only when the caller said it is
    // one.
    return kind == kByName && node->data->name == static_cast<const char *>(key);
  };
  return ops;
}

std::unique_ptr<item> make(const std::string &name, int *frees = nullptr) {
  return std::make_unique<item>(item{name, frees});
}

// Names from head to tail, checking the back links and the count on the way.
std::string walk(kivo_list<item> *list) {
  // Takes no lock, so no other thread may be changing the list. A node without an element shows as
  // "-".
  std::string out;
  const kivo_list_node<item> *prev = nullptr;
  uint64_t n = 0;
  for (auto *node = list->head.get(); node != nullptr; node = node->next) {
    EXPECT_EQ(node->prev, prev);
    out += node->data ? node->data->name : "-";
    prev = node;
    ++n;
  }
  // After the loop prev is the last node, or null for an empty list, so this holds for both.
  EXPECT_EQ(list->tail, prev);
  EXPECT_EQ(list->count, n);
  return out;
}

kivo_list_node<item> *find(kivo_list<item> *list, const char *name) {
  // The lock covers only the search and is released before the node is used, which is fine while a
  // single thread works on the list.
  return kivo_list_find_node(list, kByName, name, true);
}

enum class op { head, tail, before, remove, remove_foreign, reset };
// One scripted action. Adding at either end and removing need a name, inserting before a node
// needs a name and an anchor, and the other two need neither.
struct step {
  op what;
  const char *name = nullptr;    // element to add, or node to act on
  const char *anchor = nullptr;  // node to insert before
};
struct list_case {
  const char *title;
  std::vector<step> steps;
  const char *expect;
};

class ListOps : public ::testing::TestWithParam<list_case> {};

TEST_P(ListOps, KeepsOrderAndLinks) {
  auto list = kivo_list_create(counting_ops());
  // Supplies a node that belongs to a different list. It holds only "z", and the walk at the end
  // proves that it was not altered.
  auto other = kivo_list_create(counting_ops());
  kivo_list_tail_add(other.get(), make("z"), true);
  for (const step &s : GetParam().steps) {
    switch (s.what) {
      case op::head:
        kivo_list_head_add(list.get(), make(s.name), true);
        break;
      case op::tail:
        kivo_list_tail_add(list.get(), make(s.name), true);
        break;
      case op::before: {
        // The anchor "z" stands for the foreign node. Any other name is looked up, so "nope"
        // yields null and tests inserting before no node.
        kivo_list_node<item> *anchor =
            std::string(s.anchor) == "z" ? other->head : find(list.get(), s.anchor);
        kivo_list_add_before_node(list.get(), anchor, make(s.name), true);
        break;
      }
      case op::remove:
        // A name that is not in the list gives a null node here, and removing that must change
        // nothing.
        kivo_list_remove_node(list.get(), find(list.get(), s.name), true);
        break;
      case op::remove_foreign:
        kivo_list_remove_node(list.get(), other->head, true);
        break;
      case op::reset:
        kivo_list_reset(list.get(), true);
        break;
    }
  }
  EXPECT_EQ(walk(list.get()), GetParam().expect);
  EXPECT_EQ(walk(other.get()), "z") << "the other list must never change";
  EXPECT_EQ(kivo_list_is_empty(list.get()), std::string(GetParam().expect).empty());
}

// Titles become part of the test names, so they must be unique and use only letters, digits and
// underscores. In before_head_becomes_head, "a" and "b" are appended and "x" goes before "a",
// giving "xab"; the walk then also requires that head and the back link of "a" were updated.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListOps,
    ::testing::Values(
        list_case{"empty", {}, ""},
        list_case{"tail_keeps_order", {{op::tail, "a"}, {op::tail, "b"}, {op::tail, "c"}}, "abc"},
        list_case{"head_reverses", {{op::head, "a"}, {op::head, "b"}, {op::head, "c"}}, "cba"},
        list_case{"before_head_becomes_head",
                  {{op::tail, "a"}, {op::tail, "b"}, {op::before, "x", "a"}},
                  "xab"},
        list_case{
            "before_middle", {{op::tail, "a"}, {op::tail, "b"}, {op::before, "x", "b"}}, "axb"},
        list_case{
            "before_foreign_node_adds_nothing", {{op::tail, "a"}, {op::before, "x", "z"}}, "a"},
        list_case{"before_none_adds_nothing", {{op::tail, "a"}, {op::before, "x", "nope"}}, "a"},
        list_case{"remove_head", {{op::tail, "a"}, {op::tail, "b"}, {op::remove, "a"}}, "b"},
        list_case{"remove_tail", {{op::tail, "a"}, {op::tail, "b"}, {op::remove, "b"}}, "a"},
        list_case{"remove_middle",
                  {{op::tail, "a"}, {op::tail, "b"}, {op::tail, "c"}, {op::remove, "b"}},
                  "ac"},
        list_case{"remove_only", {{op::tail, "a"}, {op::remove, "a"}}, ""},
        list_case{"remove_foreign_changes_nothing",
                  {{op::tail, "a"}, {op::tail, "b"}, {op::remove_foreign}},
                  "ab"},
        list_case{"remove_none_changes_nothing", {{op::tail, "a"}, {op::remove, "nope"}}, "a"},
        list_case{"reset_then_reuse",
                  {{op::tail, "a"}, {op::tail, "b"}, {op::reset}, {op::head, "c"}, {op::tail, "d"}},
                  "cd"}),
    [](const auto &param_info) { return std::string(param_info.param.title); });

TEST(List, FindReturnsEarliestMatch) {
  auto list = kivo_list_create(counting_ops());
  kivo_list_tail_add(list.get(), make("a"), true);
  kivo_list_tail_add(list.get(), make("b"), true);
  kivo_list_tail_add(list.get(), make("a"), true);
  // Held for all three searches, which therefore pass false, and while head is read for
  // comparison.
  std::lock_guard lk(list->mutex);
  // Two nodes are named "a"; the one nearer the head must win.
  EXPECT_EQ(kivo_list_find_node(list.get(), kByName, "a", false), list->head);
  EXPECT_EQ(kivo_list_find_node(list.get(), 9, "a", false), nullptr) << "unknown kind";
  EXPECT_EQ(kivo_list_find_node(list.get(), kByName, "q", false), nullptr);
}

TEST(List, FindWithoutCallbackFindsNothing) {
  auto list = kivo_list_create(kivo_list_ops<item>{});
  kivo_list_tail_add(list.get(), make("a"), true);
  EXPECT_EQ(kivo_list_find_node(list.get(), kByName, "a", true), nullptr);
}

TEST(List, FreeCallbackRunsOncePerElement) {
  int frees = 0;
  auto list = kivo_list_create(counting_ops());
  for (const char *n : {"a", "b", "c"}) {
    kivo_list_tail_add(list.get(), make(n, &frees), true);
  }
  kivo_list_reset(list.get(), true);
  EXPECT_EQ(frees, 3);
  EXPECT_EQ(list->count, 0u);

  kivo_list_tail_add(list.get(), make("d", &frees), true);
  kivo_list_tail_add(list.get(), make("e", &frees), true);
  // Removing "e" through the tail pointer brings the count from 3 to 4. "d" stays behind for
  // destroy, which makes it 5.
  kivo_list_remove_node(list.get(), list->tail, true);
  EXPECT_EQ(frees, 4);
  kivo_list_tail_add(list.get(), nullptr, true);  // an empty element is skipped by free
  kivo_list_destroy(std::move(list));
  EXPECT_EQ(frees, 5);
  kivo_list_destroy(kivo_list_ptr<item>{});  // none is ignored
}

TEST(List, DestroyWithoutFreeCallbackStillReleasesElements) {
  // Under ASan a leaked element or node fails this test.
  auto list = kivo_list_create(kivo_list_ops<item>{});
  kivo_list_tail_add(list.get(), make("a"), true);
  kivo_list_head_add(list.get(), make("b"), true);
  kivo_list_destroy(std::move(list));
}

TEST(List, PrintVisitsNonEmptyElementsHeadToTail) {
  // Static, so that a lambda without captures can reach it. It is cleared first because it would
  // keep its text if the test ran again in the same process.
  static std::string printed;
  printed.clear();
  kivo_list_ops<item> ops;
  // Dereferences the element unchecked, so it relies on the list leaving out the empty one added
  // below.
  ops.print = [](const item *e) { printed += e->name; };
  auto list = kivo_list_create(ops);
  kivo_list_tail_add(list.get(), make("b"), true);
  kivo_list_head_add(list.get(), make("a"), true);
  kivo_list_tail_add(list.get(), nullptr, true);
  kivo_list_tail_add(list.get(), make("c"), true);
  kivo_list_print(list.get(), true);
  EXPECT_EQ(printed, "abc");
}

TEST(List, LockFlagComposesStepsUnderOneHold) {
  auto list = kivo_list_create(counting_ops());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&list, t] {
      for (int i = 0; i < 200; ++i) {
        // Names such as "2:17" are unique across threads, so each thread finds and removes only
        // what it added.
        std::string name = std::to_string(t) + ":" + std::to_string(i);
        kivo_list_tail_add(list.get(), make(name), true);
        // The search and the removal share one hold, so no other thread can relink the neighbours
        // in between. The add above locked separately, and other threads may well have added nodes
        // since.
        std::lock_guard lk(list->mutex);
        auto *node = kivo_list_find_node(list.get(), kByName, name.c_str(), false);
        // A failed assertion returns from the lambda, ending this thread's loop; the guard still
        // releases the mutex.
        ASSERT_NE(node, nullptr);
        kivo_list_remove_node(list.get(), node, false);
      }
    });
  }
  for (auto &th : threads) {
    th.join();
  }
  EXPECT_TRUE(kivo_list_is_empty(list.get()));
  EXPECT_EQ(list->head, nullptr);
}

// ---------------------------------------------------------------------------------------------

struct grow_case {
  size_t initial;
  std::vector<std::string> appends;
  bool formatted;
  size_t capacity;
};

class BufferGrowth : public ::testing::TestWithParam<grow_case> {};

TEST_P(BufferGrowth, DoublesUntilItFits) {
  const grow_case &c = GetParam();
  auto buffer = kivo_dynamic_buffer_init(c.initial);
  ASSERT_TRUE(buffer);
  // A new buffer must already read as an empty C string, before anything is appended.
  EXPECT_STREQ(kivo_dynamic_buffer_data(buffer.get()), "");
  std::string expect;
  for (const std::string &text : c.appends) {
    // The text goes through "%s" so that it is never taken as a format. Both ways of appending
    // must grow the buffer alike.
    int n = c.formatted ? kivo_dynamic_buffer_appendf(buffer.get(), "%s", text.c_str())
                        : kivo_dynamic_buffer_append(buffer.get(), text.c_str());
    EXPECT_EQ(n, static_cast<int>(text.size()));
    expect += text;
  }
  EXPECT_EQ(kivo_dynamic_buffer_data(buffer.get()), expect);
  EXPECT_EQ(kivo_dynamic_buffer_size(buffer.get()), expect.size());
  EXPECT_EQ(buffer->capacity, c.capacity);
  // Freeing takes ownership, so the buffer must not be used afterwards.
  kivo_dynamic_buffer_free(std::move(buffer));
}

// The NUL decides the edge cases: 15 characters fit in 16 bytes, but 16 need 32. For 100
// characters the capacity goes 16, 32, 64, 128. Starting from 4, "ab" fits, "cd" needs 5 bytes and
// doubles to 8, and "ef" then needs 7 and fits. An initial size of 0 must still be able to grow.
INSTANTIATE_TEST_SUITE_P(Cases, BufferGrowth,
                         ::testing::Values(grow_case{16, {std::string(100, 'x')}, false, 128},
                                           grow_case{16, {std::string(15, 'x')}, false, 16},
                                           grow_case{16, {std::string(16, 'x')}, false, 32},
                                           grow_case{4, {"abc"}, true, 4},
                                           grow_case{4, {"abcd"}, true, 8},
                                           grow_case{4, {"ab", "cd", "ef"}, true, 8},
                                           grow_case{16, {"", ""}, false, 16},
                                           grow_case{0, {"abc"}, false, 4},
                                           grow_case{1024, {std::string(5000, 'y')}, true, 8192}));

TEST(Buffer, AppendfFormats) {
  auto buffer = kivo_dynamic_buffer_init(16);
  // The result is the length added by this call, 9 and then 13, not the total. Together they need
  // 23 bytes with the NUL, so the second call outgrows the initial 16 and must keep the first
  // part.
  EXPECT_EQ(kivo_dynamic_buffer_appendf(buffer.get(), "{\"id\":%d,", 42), 9);
  EXPECT_EQ(kivo_dynamic_buffer_appendf(buffer.get(), "\"name\":\"%s\"}", "app"), 13);
  EXPECT_STREQ(kivo_dynamic_buffer_data(buffer.get()), "{\"id\":42,\"name\":\"app\"}");
  kivo_dynamic_buffer_free(nullptr);
}

}  // namespace

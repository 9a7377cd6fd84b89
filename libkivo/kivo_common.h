// Shared building blocks of the daemon: the locked list, the growable text buffer and the directory
// helpers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

// ---------------------------------------------------------------------------------------------
// Locked list

/// perror(WHAT) for an allocation that failed (errno ENOMEM).
void kivo_report_no_memory(const char *what);

template <class T>
struct kivo_list_node;

/// Callbacks of one list; any of them may be empty, an empty one is skipped.
template <class T>
struct kivo_list_ops {
  /// Runs on an element just before the list destroys it (remove, reset, destroy). The element
  /// itself is always released by the list, with or without this callback.
  std::function<void(T *element)> free;
  /// Tells whether NODE matches KEY of kind KIND; kinds and keys are the list owner's convention.
  std::function<bool(int32_t kind, const void *key, const kivo_list_node<T> *node)> find;
  /// Writes one element to the log.
  std::function<void(const T *element)> print;
};

template <class T>
struct kivo_list;

/// The owning link to a node (a list's head, a node's next). Reads as a plain pointer, so the list
/// is walked as `for (auto *n = list->head.get(); n != nullptr; n = n->next)`; only the list
/// changes it.
template <class N>
class kivo_list_link {
 public:
  operator N *() const noexcept { return owned_.get(); }  // NOLINT(google-explicit-constructor)
  N *operator->() const noexcept { return owned_.get(); }
  [[nodiscard]] N *get() const noexcept { return owned_.get(); }

 private:
  template <class>
  friend struct kivo_list;
  std::unique_ptr<N> owned_;
};

/// One node. next owns the following node, prev points back (none at the ends); data is the owned
/// element.
template <class T>
struct kivo_list_node {
  kivo_list_node *prev = nullptr;
  kivo_list_link<kivo_list_node> next;
  std::unique_ptr<T> data;
};

/// A doubly linked list of owned elements with its own mutex. Walk it from head along next while
/// holding mutex; head, tail, count and the nodes are guarded by mutex. Each node is owned by the
/// link before it (head for the first), and by nothing else.
template <class T>
struct kivo_list {
  using node_type = kivo_list_node<T>;

  kivo_list_link<node_type> head;
  node_type *tail = nullptr;
  std::atomic<uint64_t> count = 0;  // read without the lock by kivo_list_is_empty only
  kivo_list_ops<T> callbacks;
  std::mutex mutex;

  kivo_list() = default;
  kivo_list(const kivo_list &) = delete;
  kivo_list &operator=(const kivo_list &) = delete;
  ~kivo_list() { clear(); }

  // Internals of the functions below.
  [[nodiscard]] bool holds(const node_type *node) const {
    for (const node_type *n = head; n != nullptr; n = n->next) {
      if (n == node) {
        return true;
      }
    }
    return false;
  }
  std::unique_lock<std::mutex> guard(bool lock) {
    std::unique_lock lk(mutex, std::defer_lock);
    if (lock) {
      lk.lock();
    }
    return lk;
  }
  void release(node_type &node) {
    if (callbacks.free && node.data) {
      callbacks.free(node.data.get());
    }
    node.data.reset();
  }
  // One node at a time, front first: a long chain is never destroyed recursively.
  void clear() {
    while (head.owned_) {
      std::unique_ptr<node_type> first = std::move(head.owned_);
      head.owned_ = std::move(first->next.owned_);
      release(*first);
    }
    tail = nullptr;
    count = 0;
  }
  // The link that owns NODE, a node of this list.
  kivo_list_link<node_type> &owner_of(node_type *node) {
    return node->prev != nullptr ? node->prev->next : head;
  }
  // Adds a node holding ELEMENT before POS (at the end for none); reports "calloc" and changes
  // nothing when out of memory. Returns the new node or none.
  node_type *insert(node_type *pos, std::unique_ptr<T> element) {
    std::unique_ptr<node_type> fresh;
    try {
      fresh = std::make_unique<node_type>();
    } catch (const std::bad_alloc &) {
      kivo_report_no_memory("calloc");
      return nullptr;
    }
    fresh->data = std::move(element);
    node_type *node = fresh.get();
    if (pos == nullptr) {
      node->prev = tail;
      (tail != nullptr ? tail->next : head).owned_ = std::move(fresh);
      tail = node;
    } else {
      kivo_list_link<node_type> &link = owner_of(pos);
      node->prev = pos->prev;
      node->next.owned_ = std::move(link.owned_);
      pos->prev = node;
      link.owned_ = std::move(fresh);
    }
    ++count;
    return node;
  }
  // Unlinks NODE, a node of this list, then frees its element and the node.
  void erase(node_type *node) {
    kivo_list_link<node_type> &link = owner_of(node);
    std::unique_ptr<node_type> owned = std::move(link.owned_);
    link.owned_ = std::move(owned->next.owned_);
    if (link.owned_) {
      link.owned_->prev = owned->prev;
    } else {
      tail = owned->prev;
    }
    --count;
    release(*owned);
  }
};

template <class T>
using kivo_list_ptr = std::unique_ptr<kivo_list<T>>;

/// New empty list with a copy of CALLBACKS; none after a "calloc" report when out of memory.
template <class T>
[[nodiscard]] kivo_list_ptr<T> kivo_list_create(const kivo_list_ops<T> &callbacks) {
  try {
    auto list = std::make_unique<kivo_list<T>>();
    list->callbacks = callbacks;
    return list;
  } catch (const std::bad_alloc &) {
    kivo_report_no_memory("calloc");
    return nullptr;
  }
}

/// Frees every node (free callback on each element) and the list itself; none is ignored.
template <class T>
void kivo_list_destroy(kivo_list_ptr<T> list) {
  if (!list) {
    return;
  }
  {
    std::lock_guard lk(list->mutex);
    list->clear();
  }
}

/// New node with ELEMENT in front. LOCK: take the list's mutex here (else the caller holds it).
template <class T>
void kivo_list_head_add(kivo_list<T> *list, std::type_identity_t<std::unique_ptr<T>> element,
                        bool lock) {
  auto lk = list->guard(lock);
  list->insert(list->head, std::move(element));
}

/// New node with ELEMENT at the end. LOCK as above.
template <class T>
void kivo_list_tail_add(kivo_list<T> *list, std::type_identity_t<std::unique_ptr<T>> element,
                        bool lock) {
  auto lk = list->guard(lock);
  list->insert(nullptr, std::move(element));
}

/// New node with ELEMENT just before NODE when NODE is on this list; otherwise nothing is added
/// (and ELEMENT is released). LOCK as above.
template <class T>
void kivo_list_add_before_node(kivo_list<T> *list, std::type_identity_t<kivo_list_node<T>> *node,
                               std::type_identity_t<std::unique_ptr<T>> element, bool lock) {
  auto lk = list->guard(lock);
  if (!list->holds(node)) {
    return;
  }
  list->insert(node, std::move(element));
}

/// First node from the head for which the find callback returns true; none without a match or
/// without a find callback. The node stays owned by the list: use it only while holding the
/// mutex (so callers that use the result lock the mutex themselves and pass LOCK false).
template <class T>
[[nodiscard]] kivo_list_node<T> *kivo_list_find_node(kivo_list<T> *list, int32_t kind,
                                                     const void *key, bool lock) {
  auto lk = list->guard(lock);
  if (!list->callbacks.find) {
    return nullptr;
  }
  for (kivo_list_node<T> *n = list->head; n != nullptr; n = n->next) {
    if (list->callbacks.find(kind, key, n)) {
      return n;
    }
  }
  return nullptr;
}

/// Unlinks NODE when it is on this list and frees its element and the node; a node of another
/// list changes nothing. LOCK as above.
template <class T>
void kivo_list_remove_node(kivo_list<T> *list, std::type_identity_t<kivo_list_node<T>> *node,
                           bool lock) {
  auto lk = list->guard(lock);
  if (list->holds(node)) {
    list->erase(node);
  }
}

/// Runs the print callback on every non-empty element, head to tail. LOCK as above.
template <class T>
void kivo_list_print(kivo_list<T> *list, bool lock) {
  auto lk = list->guard(lock);
  if (!list->callbacks.print) {
    return;
  }
  for (kivo_list_node<T> *n = list->head; n != nullptr; n = n->next) {
    if (n->data) {
      list->callbacks.print(n->data.get());
    }
  }
}

/// Frees every node and element; the list stays usable, empty. LOCK as above.
template <class T>
void kivo_list_reset(kivo_list<T> *list, bool lock) {
  auto lk = list->guard(lock);
  list->clear();
}

/// Whether the list holds no node. Reads the count without the lock: a quick test only.
template <class T>
[[nodiscard]] bool kivo_list_is_empty(const kivo_list<T> *list) {
  return list->count.load(std::memory_order_relaxed) == 0;
}

// ---------------------------------------------------------------------------------------------
// Text buffer: a growable, always NUL-terminated string. Never shared between threads.

struct kivo_dynamic_buffer {
  std::unique_ptr<char[]> data;  // the text, always NUL-terminated
  size_t capacity = 0;           // bytes allocated for data
  size_t size = 0;               // length of the text without the NUL; size + 1 <= capacity
};

using kivo_dynamic_buffer_ptr = std::unique_ptr<kivo_dynamic_buffer>;

/// New buffer holding "" with CAPACITY bytes (at least 1); none after a "calloc" report.
[[nodiscard]] kivo_dynamic_buffer_ptr kivo_dynamic_buffer_init(size_t capacity);
/// Appends TEXT, doubling the capacity until it fits. Bytes appended, or -1 after a "realloc"
/// report with the buffer unchanged.
int kivo_dynamic_buffer_append(kivo_dynamic_buffer *buffer, const char *text);
/// Appends the printf-style text. Bytes appended, or -1 (buffer unchanged).
int kivo_dynamic_buffer_appendf(kivo_dynamic_buffer *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/// The text; valid until the next append or the free.
[[nodiscard]] const char *kivo_dynamic_buffer_data(const kivo_dynamic_buffer *buffer);
/// Length of the text.
[[nodiscard]] size_t kivo_dynamic_buffer_size(const kivo_dynamic_buffer *buffer);
/// Frees text and record; none is ignored.
void kivo_dynamic_buffer_free(kivo_dynamic_buffer_ptr buffer);

// ---------------------------------------------------------------------------------------------
// Directory helpers. Failures are reported on standard error (perror), never to the log.

/// Creates PATH and its parents with MODE, turning regular files, dangling links and links to
/// regular files that stand in the way into directories. 0, or -1 after a perror report (the
/// components created so far stay).
int kivo_mkdir_recursive(const char *path, mode_t mode);
/// Deepest level of a tree that kivo_remove_tree_at descends to by default (one descriptor is held
/// per level).
inline constexpr unsigned KIVO_REMOVE_TREE_MAX_DEPTH = 256;
/// The one tree removal: removes NAME in the directory DIR_FD (AT_FDCWD: the working directory)
/// and everything below it, depth first, never following a link: a link is removed itself, a
/// directory is entered only through openat with O_NOFOLLOW | O_DIRECTORY. Directories more than
/// MAX_DEPTH levels below NAME are not entered. 0 when NAME was removed, else -1 with errno set
/// (what could be removed is gone). Reports nothing. Thread-safe.
int kivo_remove_tree_at(int dir_fd, const char *name,
                        unsigned max_depth = KIVO_REMOVE_TREE_MAX_DEPTH);
/// Removes the directory DIR and its tree in-process without following links (DIR itself must be
/// a directory, not a link to one: "opendir %s failed: %s\n" on standard error otherwise). 0 when
/// DIR itself was removed.
int kivo_rmdir(const char *dir);
/// Removes PATH (a directory with its tree, or anything else) like kivo_remove_tree_at and writes
/// "rm exited with status %d\n" on standard error: 0 when PATH went, 1 when something stayed.
/// Nothing when PATH is absent or does not exist. Blocks until done.
void kivo_rmdir_async(const char *path);
/// Copies a file or (following links) a directory tree with modes, owners and times. 0 or -1.
int kivo_copy(const char *src, const char *dst);
/// Copies the tree SRC into DST (created when missing, merged into when present). 0 or -1.
int copy_directory(const char *src, const char *dst);
/// Copies one file's content, mode, owner and times to DST (created or truncated). 0 or -1.
int copy_file(const char *src, const char *dst);

// ---------------------------------------------------------------------------------------------
// Event threads: a worker that calls init once, then loop once per period until asked to stop,
// then its stop callback.

/// The callbacks of one event thread, in the order init, loop, stop; any may be none. Each gets
/// the record's argument.
struct kivo_event_thread_func {
  void (*init)(void *arg) = nullptr;
  void (*loop)(void *arg) = nullptr;
  void (*stop)(void *arg) = nullptr;
};

/// One event thread. Static storage; fill the callbacks, argument, interval and initial delay,
/// then kivo_event_thread_start. stop and wake are guarded by mutex; the callbacks run without it.
struct kivo_event_thread {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable cond;
  int32_t stop = 0;   // guarded by mutex
  bool wake = false;  // guarded by mutex: the next loop runs without waiting for the period
  void (*init)(void *arg) = nullptr;
  void (*loop)(void *arg) = nullptr;
  void (*stop_callback)(void *arg) = nullptr;
  void *arg = nullptr;
  uint32_t interval = 0;       // seconds from one loop start to the next; 0: back to back
  uint32_t initial_delay = 0;  // seconds between init and the first loop; 0: none

  /// Takes the callbacks of TABLE.
  void set_callbacks(const kivo_event_thread_func &table) {
    init = table.init;
    loop = table.loop;
    stop_callback = table.stop;
  }
  /// Back to the zeroed state (the thread must not be running; a wake-up may come meanwhile).
  void clear();
};

/// Clears the stop flag and starts the thread running the record. 0, or the error number when the
/// thread cannot be created (the record then has no thread to join).
int kivo_event_thread_start(kivo_event_thread *thread);
/// Sets the stop flag and wakes a waiting thread; does not wait for it to end.
void kivo_event_thread_stop(kivo_event_thread *thread);
/// Has the thread start its next loop now instead of at the end of the period: a waiting thread
/// runs at once, a thread inside its loop callback runs again as soon as that returns. The
/// period still bounds the wait between loops. Any thread.
void kivo_event_thread_wake(kivo_event_thread *thread);
/// Joins the thread when one was started and not yet joined.
void kivo_event_thread_join(kivo_event_thread *thread);

/// Sleeps SECONDS whole seconds, going back to sleep for the rest when a signal interrupts.
void sleep_full_seconds(unsigned int seconds);

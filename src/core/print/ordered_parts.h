// The text of a long run of items, made a batch at a time on worker threads
// and written in the order of the items. A batch's text is written once it
// and every batch before it are made, so however long the run, only a few
// batches are held at once, and the writes of one batch overlap the making
// of the next.
//
// The caller adds the items one by one on one thread; every write happens on
// that thread, inside Add or Finish. The first failed write ends the run:
// Add and Finish return it from then on and nothing more is written.
//
// The workers are started once per run and the batches and texts are reused
// once written: an item is copied into a slot that held an earlier item, so
// its texts reuse that item's memory, and nothing is allocated on one thread
// to be freed on another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/builtins/error.h"

namespace print {

template <class Item>
class OrderedParts {
 public:
  // Appends the text of a batch of items, the first of which is item number
  // index of the run (0 for the first item). Runs on the worker threads, one
  // call per batch and several at once: it must not change anything it
  // shares with other calls.
  using Encode = std::function<void(std::span<const Item> items, size_t index, std::string& out)>;
  // Writes the text of one batch.
  using Write = std::function<builtins::Error(std::string_view bytes)>;

  struct Options {
    size_t batchItems = 1024;
    // Threads making batches besides the calling thread; with none, or when
    // no thread can be started, each batch is made on the calling thread
    // when it is full.
    size_t workers = 4;
  };

  OrderedParts(Encode encode, Write write, Options options)
      : encode_(std::move(encode)), write_(std::move(write)), options_(options) {
    if (options_.batchItems == 0) options_.batchItems = 1;
    filling_ = takeBatch();
  }
  OrderedParts(const OrderedParts&) = delete;
  OrderedParts& operator=(const OrderedParts&) = delete;
  // Stops the workers after the batches they are making (whose texts are
  // dropped).
  ~OrderedParts() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    workReady_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  builtins::Error Add(const Item& item) {
    if (failed_) return failed_;
    batch& filling = *filling_;
    if (filling.count < filling.items.size()) {
      filling.items[filling.count] = item;
    } else {
      filling.items.push_back(item);
    }
    if (++filling.count < options_.batchItems) return {};
    return submit();
  }

  // Makes the last batch and writes every text not yet written.
  builtins::Error Finish() {
    if (failed_) return failed_;
    if (filling_->count > 0) {
      if (builtins::Error err = submit()) return err;
    }
    while (!order_.empty()) {
      if (builtins::Error err = writeFirst()) return err;
    }
    return {};
  }

 private:
  struct batch {
    std::vector<Item> items;  // the first count are this batch's
    size_t count = 0;
    size_t index = 0;
    std::string text;
    bool made = false;
  };

  std::unique_ptr<batch> takeBatch() {
    if (spare_.empty()) return std::make_unique<batch>();
    std::unique_ptr<batch> reused = std::move(spare_.back());
    spare_.pop_back();
    reused->count = 0;
    reused->text.clear();
    reused->made = false;
    return reused;
  }

  void make(batch& job) { encode_(std::span<const Item>(job.items.data(), job.count), job.index, job.text); }

  builtins::Error submit() {
    std::unique_ptr<batch> full = std::move(filling_);
    full->index = added_;
    added_ += full->count;
    batch* job = full.get();
    order_.push_back(std::move(full));
    startWorkers();
    if (workers_.empty()) {
      make(*job);
      job->made = true;
    } else {
      {
        std::lock_guard lock(mutex_);
        queue_.push_back(job);
      }
      workReady_.notify_one();
    }
    // Twice as many batches as workers keeps each worker busy while the
    // first batch waits to be written.
    const size_t inFlight = 2 * workers_.size();
    while (!order_.empty() && (order_.size() > inFlight || isMade(*order_.front()))) {
      if (builtins::Error err = writeFirst()) return err;
    }
    filling_ = takeBatch();
    return {};
  }

  void startWorkers() {
    if (started_) return;
    started_ = true;
    for (size_t i = 0; i < options_.workers; ++i) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // The batches are made by the threads there are, or here.
        break;
      }
    }
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      workReady_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      batch* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      make(*job);
      lock.lock();
      job->made = true;
      madeOne_.notify_all();
    }
  }

  bool isMade(const batch& job) {
    if (workers_.empty()) return job.made;
    std::lock_guard lock(mutex_);
    return job.made;
  }

  builtins::Error writeFirst() {
    batch& first = *order_.front();
    if (!workers_.empty()) {
      std::unique_lock lock(mutex_);
      madeOne_.wait(lock, [&first] { return first.made; });
    }
    if (builtins::Error err = write_(first.text)) failed_ = err;
    spare_.push_back(std::move(order_.front()));
    order_.pop_front();
    return failed_;
  }

  Encode encode_;
  Write write_;
  Options options_;
  std::unique_ptr<batch> filling_;
  size_t added_ = 0;
  // The batches handed on and not yet written, in order, and the written
  // ones kept for reuse.
  std::deque<std::unique_ptr<batch>> order_;
  std::vector<std::unique_ptr<batch>> spare_;
  builtins::Error failed_;

  bool started_ = false;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable madeOne_;
  std::deque<batch*> queue_;  // guarded by mutex_, as batch::made and stopping_
  bool stopping_ = false;
};

}  // namespace print

// The text of a long run of items, made a batch at a time on worker threads
// and written in the order of the items. A batch's text is written once it
// and every batch before it are made, so however long the run, only a few
// batches are held at once, and the writes of one batch overlap the making
// of the next.
//
// The caller adds the items one by one on one thread; every write happens on
// that thread, inside Add or Finish. The first failed write ends the run:
// Add and Finish return it from then on and nothing more is written.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <system_error>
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
  using Encode = std::function<void(const std::vector<Item>& items, size_t index, std::string& out)>;
  // Writes the text of one batch.
  using Write = std::function<builtins::Error(std::string_view bytes)>;

  struct Options {
    size_t batchItems = 1024;
    // Batches made at once besides the calling thread's work; with none,
    // each batch is made on the calling thread when it is full.
    size_t workers = 4;
  };

  OrderedParts(Encode encode, Write write, Options options)
      : encode_(std::move(encode)), write_(std::move(write)), options_(options) {
    if (options_.batchItems == 0) options_.batchItems = 1;
    batch_.reserve(options_.batchItems);
  }
  OrderedParts(const OrderedParts&) = delete;
  OrderedParts& operator=(const OrderedParts&) = delete;
  // Waits for the batches still being made (their texts are dropped).
  ~OrderedParts() = default;

  builtins::Error Add(const Item& item) {
    if (failed_) return failed_;
    batch_.push_back(item);
    if (batch_.size() < options_.batchItems) return {};
    return submit();
  }

  // Makes the last batch and writes every text not yet written.
  builtins::Error Finish() {
    if (failed_) return failed_;
    if (!batch_.empty()) {
      if (builtins::Error err = submit()) return err;
    }
    while (!pending_.empty()) {
      if (builtins::Error err = writeFirst()) return err;
    }
    return {};
  }

 private:
  builtins::Error submit() {
    std::vector<Item> items;
    items.swap(batch_);
    batch_.reserve(options_.batchItems);
    size_t index = added_;
    added_ += items.size();
    pending_.push_back(start(std::move(items), index));
    // Twice as many batches as workers keeps each worker busy while the
    // first batch waits to be written.
    const size_t inFlight = 2 * options_.workers;
    while (!pending_.empty()) {
      bool ready = pending_.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      if (!ready && pending_.size() <= inFlight) break;
      if (builtins::Error err = writeFirst()) return err;
    }
    return {};
  }

  std::future<std::string> start(std::vector<Item> items, size_t index) {
    auto make = [this, items = std::move(items), index]() mutable {
      std::string text;
      encode_(items, index, text);
      // Freed here, on the worker, rather than where the text is written.
      std::vector<Item>().swap(items);
      return text;
    };
    if (options_.workers > 0) {
      try {
        return std::async(std::launch::async, std::move(make));
      } catch (const std::system_error&) {
        // No thread to be had: the batch is made here.
      }
    }
    std::promise<std::string> made;
    made.set_value(make());
    return made.get_future();
  }

  builtins::Error writeFirst() {
    std::string text = pending_.front().get();
    pending_.pop_front();
    if (builtins::Error err = write_(text)) failed_ = err;
    return failed_;
  }

  Encode encode_;
  Write write_;
  Options options_;
  std::vector<Item> batch_;
  size_t added_ = 0;
  // The batches being made or made and not yet written, in order. Futures of
  // std::async wait for their thread when destroyed.
  std::deque<std::future<std::string>> pending_;
  builtins::Error failed_;
};

}  // namespace print

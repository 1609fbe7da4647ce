#pragma once

#include <atomic>
#include <cstddef>

namespace tf::service {

// How many operations of one kind may be in progress at once, so that a
// flood of slow ones cannot hold every worker. Thread-safe.
class InProgress {
 public:
  explicit InProgress(std::size_t cap) : cap_(cap) {}
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

  // One operation's place, given back when destroyed; empty (false) when the
  // cap was reached.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : owner_(other.owner_) {
      other.owner_ = nullptr;
    }
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (owner_ != nullptr) owner_->count_.fetch_sub(1);
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class InProgress;
    explicit Place(InProgress* owner) : owner_(owner) {}
    InProgress* owner_ = nullptr;
  };

  // A place when fewer than the cap are in progress. The object must
  // outlive the places it gives.
  [[nodiscard]] Place Enter() {
    if (count_.fetch_add(1) >= cap_) {
      count_.fetch_sub(1);
      return Place();
    }
    return Place(this);
  }

  std::size_t in_progress() const { return count_.load(); }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace tf::service

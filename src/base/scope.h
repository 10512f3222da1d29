// Runs a clean-up on every way out of a scope, unless dismissed: for the
// one-off undo steps that do not deserve a type of their own.
#pragma once

#include <utility>

namespace pq {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (armed_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The clean-up is no longer needed (the thing was kept or handed on).
  void dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace pq

// Runs a step on leaving a scope, also when an exception passes. The step
// must not throw (it runs in a destructor).
#pragma once

template <typename Fn>
struct TScopeExit {
  Fn fn;
  ~TScopeExit() { fn(); }
};
template <typename Fn>
TScopeExit(Fn) -> TScopeExit<Fn>;

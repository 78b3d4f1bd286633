// runtime/frames.cc - try frames and their clean-up actions.
//
// Each thread keeps a stack of open frames. A token is the depth of its frame
// (1 for the outermost), so ending a frame by token also ends every frame
// opened inside it that is still open.
#include <cstdint>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include <zel/except.h>
#include <zel/memory.h>
#include <zel/types.h>

#include "runtime/internal.h"

namespace zel::rt {
namespace {

struct Action {
  void *block;
  rt_release_fn release;
};

struct Frame {
  // Lets a TryFrame tell its own frame from a later one at the same depth
  // after its frame was ended by an outer token.
  const rt_try_frame *owner;
  std::vector<Action> actions;
};

thread_local std::vector<Frame> frames;

// Ends the frames from depth token inward, innermost first, each running its
// actions newest first. A frame is taken off the stack before its actions
// run, so an action sees only the frames outside it and a raise from it
// cannot run an action a second time; nothing is allocated, so this is safe
// while unwinding. With swallow unset the first error of an action is raised
// after all actions ran.
void end_frames(rt_try_token token, bool swallow) {
  if (token < 1) return;
  const auto depth = static_cast<std::size_t>(token);
  std::exception_ptr first;
  while (frames.size() >= depth) {
    Frame frame = std::move(frames.back());
    frames.pop_back();
    for (auto it = frame.actions.rbegin(); it != frame.actions.rend(); ++it) {
      if (it->release == nullptr) continue;
      try {
        it->release(it->block);
      } catch (...) {
        if (!first && !swallow) first = std::current_exception();
      }
    }
  }
  if (first) std::rethrow_exception(first);
}

rt_try_token push_frame(const rt_try_frame *owner) {
  try {
    frames.push_back(Frame{owner, {}});
  } catch (const std::bad_alloc &) {
    raise_system("ZEL::NoMemory", "Out of memory while opening a try frame");
  }
  return static_cast<rt_try_token>(frames.size());
}

bool frame_is_open(rt_try_token token, const rt_try_frame *owner) {
  return token >= 1 && static_cast<std::size_t>(token) <= frames.size() &&
         frames[static_cast<std::size_t>(token) - 1].owner == owner;
}

}  // namespace
}  // namespace zel::rt

using zel::rt::frames;

extern "C" {

ZEL_API rt_try_token rt_try_push(rt_try_frame *frame) {
  return zel::rt::push_frame(frame);
}

ZEL_API void rt_try_pop(rt_try_token token) {
  zel::rt::end_frames(token, false);
}

ZEL_API void rt_try_again(rt_try_token token) {
  zel::rt::end_frames(token, true);
  std::exception_ptr current = std::current_exception();
  if (!current) {
    zel::rt::raise_system("ZEL::UnknownError",
                          "rt_try_again was called while no error is handled");
  }
  std::rethrow_exception(current);
}

ZEL_API int rt_catch_all(rt_try_token token) {
  (void)token;
  return std::current_exception() ? 1 : 0;
}

ZEL_API const rt_exception *rt_current_exception(void) {
  if (!std::current_exception()) return nullptr;
  // Rethrowing inside a handler hands back the very object being handled,
  // so the record stays owned by it.
  try {
    throw;
  } catch (const zel::Exception &e) {
    return e.record();
  } catch (...) {
    return nullptr;
  }
}

ZEL_API rt_exception *rt_ex_bind(const rt_exception *record) {
  if (record == nullptr) return nullptr;
  auto *copy = static_cast<rt_exception *>(rt_calloc(1, sizeof(rt_exception)));
  rt_env env = RT_ENV_INIT;
  try {
    rt_t_generic_copy(&rt_tc_Exception, &env, record, copy);
  } catch (...) {
    rt_free(copy);
    throw;
  }
  if (env.kind != RT_ENV_NONE) {
    rt_free(copy);
    rt_env_to_exception(&env);
  }
  return copy;
}

ZEL_API void rt_rethrow(const rt_exception *record) {
  throw zel::Exception(rt_ex_bind(record));
}

ZEL_API int rt_ex_delegate(void *block, rt_release_fn release) {
  if (frames.empty()) return -1;
  try {
    frames.back().actions.push_back({block, release});
  } catch (const std::bad_alloc &) {
    // The caller handed the block over; released now, it cannot leak when
    // the raise below unwinds past the caller.
    if (release != nullptr) release(block);
    zel::rt::raise_system("ZEL::NoMemory",
                          "Out of memory while registering a clean-up");
  }
  return 0;
}

ZEL_API int rt_ex_undelegate(void *block, rt_release_fn release) {
  (void)release;
  for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
    auto &actions = frame->actions;
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
      if (it->block == block) {
        actions.erase(std::next(it).base());
        return 0;
      }
    }
  }
  return -1;
}

}  // extern "C"

namespace zel {

TryFrame::TryFrame() : storage_{}, token_(0), uncaught_(std::uncaught_exceptions()) {
  token_ = rt::push_frame(&storage_);
}

TryFrame::~TryFrame() noexcept(false) {
  // Ended already by an outer token: a frame now at this depth is not ours.
  if (!rt::frame_is_open(token_, &storage_)) return;
  rt::end_frames(token_, std::uncaught_exceptions() > uncaught_);
}

}  // namespace zel

#pragma once

// The core's way to reach the desktop program's shell (the window and its main
// loop) without knowing GTK. The shell implements it; the controller, the close
// path and start-up hold a reference to it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace tessil {

// One window of the shell, looked up by its label. Only the main thread may use
// it (post a closure to get there); a failed request gives false.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;

  virtual std::string_view label() const = 0;
  virtual bool set_title(std::string_view title) = 0;
  virtual bool unminimize() = 0;
  virtual bool set_focus() = 0;
};

// What the shell reports to its run-event callback. Today the only event is a
// request to close a window; the callback may hold the close back, and the
// window then stays open.
struct RunEvent {
  enum class Kind { CloseRequested };

  Kind kind = Kind::CloseRequested;
  std::string window_label;

  void hold_back_close() { close_held_back_ = true; }
  bool close_held_back() const { return close_held_back_; }

 private:
  bool close_held_back_ = false;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Ends the program with `code` once the main loop is reached. Safe from any
  // thread; the first request wins. During setup it ends the program as soon
  // as setup returns.
  virtual void exit(int code) = 0;

  // Runs `task` on the main thread, from the main loop. Safe from any thread.
  // Tasks posted after the loop ended are dropped.
  virtual void post(std::function<void()> task) = 0;

  // The window with `label`, or null when there is none. Main thread only.
  virtual WindowHandle* window(std::string_view label) = 0;

  // Shared values the shell keeps for the program's lifetime, one per type:
  // the controller, the update queue's sender, the held application lock.
  // The first value managed for a type stays; a later one is refused (false).
  // Safe from any thread.
  template <class T>
  bool manage(T value) {
    return put_state(typeid(T), std::make_shared<T>(std::move(value)));
  }

  // The managed value of type T, or null when none was managed.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
  }

 protected:
  virtual bool put_state(std::type_index type, std::shared_ptr<void> value) = 0;
  virtual std::shared_ptr<void> find_state(std::type_index type) const = 0;
};

}  // namespace tessil

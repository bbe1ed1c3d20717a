#pragma once
// The share menu: opened next to a rectangle of a view, it offers the sharing
// services for its items (NSSharingService.h) and tells its delegate what the
// user chose: a service, or nothing when the menu was dismissed. Every menu
// that opens ends in exactly one such answer.
//
// Who chooses: this host draws no menu of its own, so the choice comes from
// the chooser, a process-wide hook (setChooserForTest) that tests and the
// demo install. Without one, the menu picks the service whose title is in
// $TARVOLEN_SHARE_SERVICE (read when the menu opens) and is dismissed when
// that is unset, empty, or names no service on offer.
//
// Sequence on a choice, on the main queue: the delegate is asked for the
// service's delegate (sharingServicePickerDelegateForSharingService), which
// the service then gets; the delegate hears the choice
// (sharingServicePickerDidChooseSharingService, with null for a dismissal);
// then the service shares the items. The picker holds its delegate weakly;
// an open menu keeps the picker alive.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/ThreadSafety.h"
#include "foundation/NSGeometry.h"
#include "foundation/Value.h"
#include "sharing/NSSharingService.h"

class NSView;
class NSSharingServicePicker;

enum class NSRectEdge : int { MinX = 0, MinY = 1, MaxX = 2, MaxY = 3 };
inline constexpr NSRectEdge NSRectEdgeMaxY = NSRectEdge::MaxY;

class NSSharingServicePickerDelegate {
 public:
  virtual ~NSSharingServicePickerDelegate() = default;
  // The delegate the chosen service reports to; by default the service's own.
  virtual std::shared_ptr<NSSharingServiceDelegate> sharingServicePickerDelegateForSharingService(
      const std::shared_ptr<NSSharingServicePicker>& picker, const std::shared_ptr<NSSharingService>& service) {
    return service ? service->delegate() : nullptr;
  }
  // The chosen service, or null when the menu was dismissed.
  virtual void sharingServicePickerDidChooseSharingService(const std::shared_ptr<NSSharingServicePicker>& picker,
                                                           const std::shared_ptr<NSSharingService>& service) {}
};

// What an open menu shows.
struct NSSharingServicePickerPresentation {
  ns::Array items;
  std::vector<std::shared_ptr<NSSharingService>> services;
  NSRect rect;
  std::shared_ptr<NSView> view;
  NSRectEdge preferredEdge = NSRectEdge::MaxY;
};

// The answer to one open menu: call it with a service's title to choose that
// service, or with nullopt to dismiss the menu, from any thread. Only the
// first call counts; when every copy is released without a call, the menu is
// dismissed. A title that names no service on offer dismisses it.
class NSSharingServicePickerChoice {
 public:
  struct State;
  explicit NSSharingServicePickerChoice(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void operator()(const std::optional<std::string>& title) const;

 private:
  std::shared_ptr<State> state_;
};

class NSSharingServicePicker : public std::enable_shared_from_this<NSSharingServicePicker> {
 public:
  // Runs on the main thread, once per menu that opens.
  using Chooser = std::function<void(const NSSharingServicePickerPresentation& menu, NSSharingServicePickerChoice choose)>;

  explicit NSSharingServicePicker(ns::Array items) : items_(std::move(items)) {}

  const ns::Array& items() const { return items_; }
  std::shared_ptr<NSSharingServicePickerDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<NSSharingServicePickerDelegate>& delegate);

  // Opens the menu next to `rect` (in the view's coordinates) and returns at
  // once; the choice arrives later on the main queue. Without a view, or
  // while this picker's menu is already open, nothing opens and the answer is
  // false (the delegate then hears nothing).
  bool showRelativeToRect(const NSRect& rect, const std::shared_ptr<NSView>& view, NSRectEdge preferredEdge);

  // Installs the process-wide chooser (null: the default described above).
  static void setChooserForTest(Chooser chooser);

 private:
  friend struct NSSharingServicePickerChoice::State;
  void finish(const std::optional<std::string>& title, const std::vector<std::shared_ptr<NSSharingService>>& services);

  const ns::Array items_;
  mutable dispatch::Mutex mutex_;
  std::weak_ptr<NSSharingServicePickerDelegate> delegate_ TV_GUARDED_BY(mutex_);
  bool open_ TV_GUARDED_BY(mutex_) = false;
};

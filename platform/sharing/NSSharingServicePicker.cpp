#include "sharing/NSSharingServicePicker.h"

#include <atomic>
#include <cstdlib>

#include "dispatch/Dispatch.h"
#include "oslog/OSLog.h"

namespace {

os_log_t pickerLog() {
  static os_log_t log = os_log_create("sharing", "picker");
  return log;
}

constinit dispatch::Mutex gChooserMutex;
NSSharingServicePicker::Chooser& chooserSlot() TV_REQUIRES(gChooserMutex) {
  static auto* chooser = new NSSharingServicePicker::Chooser();  // never destroyed: menus may close during exit
  return *chooser;
}

// Without a chooser: the service named in the environment, else dismissal.
void defaultChoice(const NSSharingServicePickerPresentation&, const NSSharingServicePickerChoice& choose) {
  const char* wanted = std::getenv("TARVOLEN_SHARE_SERVICE");
  if (wanted && *wanted) {
    choose(std::string(wanted));
  } else {
    choose(std::nullopt);
  }
}

}  // namespace

struct NSSharingServicePickerChoice::State {
  std::shared_ptr<NSSharingServicePicker> picker;
  std::vector<std::shared_ptr<NSSharingService>> services;
  std::atomic<bool> answered{false};

  void answer(const std::optional<std::string>& title) {
    if (answered.exchange(true)) return;
    dispatch::Queue::main()->async([picker = picker, services = services, title] { picker->finish(title, services); });
  }
  // A menu nobody answered is dismissed.
  ~State() { answer(std::nullopt); }
};

void NSSharingServicePickerChoice::operator()(const std::optional<std::string>& title) const {
  if (state_) state_->answer(title);
}

std::shared_ptr<NSSharingServicePickerDelegate> NSSharingServicePicker::delegate() const {
  dispatch::MutexLock lock(mutex_);
  return delegate_.lock();
}

void NSSharingServicePicker::setDelegate(const std::shared_ptr<NSSharingServicePickerDelegate>& delegate) {
  dispatch::MutexLock lock(mutex_);
  delegate_ = delegate;
}

void NSSharingServicePicker::setChooserForTest(Chooser chooser) {
  dispatch::MutexLock lock(gChooserMutex);
  chooserSlot() = std::move(chooser);
}

bool NSSharingServicePicker::showRelativeToRect(const NSRect& rect, const std::shared_ptr<NSView>& view,
                                                NSRectEdge preferredEdge) {
  auto self = weak_from_this().lock();
  if (!view || !self) return false;
  {
    dispatch::MutexLock lock(mutex_);
    if (open_) return false;
    open_ = true;
  }
  auto state = std::make_shared<NSSharingServicePickerChoice::State>();
  state->picker = self;
  state->services = NSSharingService::sharingServicesForItems(items_);
  NSSharingServicePickerPresentation menu{items_, state->services, rect, view, preferredEdge};
  Chooser chooser;
  {
    dispatch::MutexLock lock(gChooserMutex);
    chooser = chooserSlot();
  }
  // The menu opens after this call returns, as a real one would.
  dispatch::Queue::main()->async([menu = std::move(menu), chooser = std::move(chooser), state]() mutable {
    NSSharingServicePickerChoice choose(std::move(state));
    if (chooser) {
      chooser(menu, choose);
    } else {
      defaultChoice(menu, choose);
    }
  });
  return true;
}

void NSSharingServicePicker::finish(const std::optional<std::string>& title,
                                    const std::vector<std::shared_ptr<NSSharingService>>& services) {
  std::shared_ptr<NSSharingService> chosen;
  if (title) {
    for (const auto& service : services) {
      if (service->title() == *title) {
        chosen = service;
        break;
      }
    }
    if (!chosen) os_log_with_type(pickerLog(), OS_LOG_TYPE_ERROR, "No sharing service \"" + *title + "\" on offer; the menu is dismissed");
  }
  std::shared_ptr<NSSharingServicePickerDelegate> delegate;
  {
    dispatch::MutexLock lock(mutex_);
    open_ = false;
    delegate = delegate_.lock();
  }
  auto self = shared_from_this();
  if (chosen && delegate) chosen->setDelegate(delegate->sharingServicePickerDelegateForSharingService(self, chosen));
  if (delegate) delegate->sharingServicePickerDidChooseSharingService(self, chosen);
  if (chosen) chosen->performWithItems(items_);
}

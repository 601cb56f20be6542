// The status item and its menus: NSStatusBar, NSStatusItem, its
// NSStatusBarButton, NSMenu, NSMenuItem and NSImage (symbol images only).
// Payloads hang off the objects by pointer, made at first use and freed in
// dealloc, and are guarded by one lock, so that a helper that wrongly touches
// them from another thread gets an off_main_thread record, not a crash.
//
// Ownership as in AppKit: a menu retains its items, an item its submenu (not
// its target), the status item its menu and button, the button its image.
// statusItemWithLength: answers an autoreleased item that the caller must
// retain; the status bar does not keep it.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "appkit_internal.h"
#include "objc_runtime.h"
#include "sim_core.h"

namespace simappkit {
namespace {

using simobjc::addClassMethod;
using simobjc::addMethod;

// Deeper submenus are left out of the record (a menu that holds itself).
constexpr int kMaxMenuDepth = 16;

// Of these two fields the menu record shows the symbol but not the template flag, so setTemplate:
// does not mark the model dirty.
struct ImageData {
  std::string symbol;
  bool isTemplate = false;
};
// An unset optional stands for nil and is recorded as null, distinct from an empty string. The
// image is an owned reference, released in buttonDealloc.
struct ButtonData {
  std::optional<std::string> title;
  std::optional<std::string> toolTip;
  id image = nullptr;
};
// Both references are owned. The button comes with the item and stays the same for its life; the
// menu can be replaced or cleared.
struct StatusItemData {
  double length = -1;
  id button = nullptr;
  id menu = nullptr;
};
// The vector's order is the menu's order, followed by the record and by click lookup. Each entry
// holds one retain taken in menuAddItem. The autoenables flag is stored and answered but never
// changes an item's enabled state.
struct MenuData {
  std::string title;
  bool autoenables = true;
  std::vector<id> items;
};
// The submenu is owned; target and menu are plain pointers, and retaining the menu would make a
// cycle with its own items. A non-null menu bars the item from being added again, so whoever drops
// the item from a menu must clear it.
struct ItemData {
  std::string title;
  SEL action = nullptr;
  id target = nullptr;
  std::string keyEquivalent;
  long tag = 0;
  long state = 0;
  bool enabled = true;
  bool separator = false;
  id submenu = nullptr;
  id menu = nullptr;  // the menu holding the item (which retains it)
};

// The memory layout of an object with a payload: the class pointer has to come first, where the
// runtime looks for it. The size does not depend on D, since data is just a pointer.
template <class D>
struct Box {
  Class isa;
  D* data;
};

// The lock is recursive so that a message sent while holding it may reach a method that locks
// again. The dirty flag is atomic and can be set without the lock.
struct Model {
  std::recursive_mutex mu;
  id statusBar = nullptr;
  id statusItem = nullptr;  // the latest, not retained: gone with its dealloc
  std::string lastRecord;
  std::atomic<bool> dirty{false};
};
Model& model() {
  static auto* m = new Model;  // outlives static destructors: exit() runs in the run loop
  return *m;
}

using Lock = std::lock_guard<std::recursive_mutex>;

// The payload of self; the caller holds model().mu.
template <class D>
D& get(id self) {
  // The cast is unchecked: D must be the payload type of self's class, or the memory is read as
  // something else. That is why setters run argumentIs on an object before it is stored or opened.
  auto* box = reinterpret_cast<Box<D>*>(self);
  if (!box->data) box->data = new D;
  return *box->data;
}

// Takes the payload away from self; the caller deletes it.
template <class D>
D* take(id self) {
  // Yields null when the object was never given a payload, so dealloc methods test the result
  // before releasing what it holds.
  Lock g(model().mu);
  auto* box = reinterpret_cast<Box<D>*>(self);
  return std::exchange(box->data, nullptr);
}

// Nil becomes an empty string. Callers for which nil means something else, such as the button's
// title and tooltip setters, test for it first.
std::string utf8(id s) { return s ? simobjc::send<const char*>(s, "UTF8String") : ""; }
id nsString(const std::string& text) {
  return simobjc::sendClass("NSString", "stringWithUTF8String:", text.c_str());
}

// An argument of the wrong class is refused with a record, as AppKit would
// raise, rather than read as what it is not.
bool argumentIs(id arg, const char* cls, SEL op) {
  // Nil is accepted because setters use it to clear a slot; menuAddItem, which has no use for nil,
  // rejects it by itself.
  if (!arg) return true;
  // Checked first, because asking for the class of a pointer that is no object would read
  // unrelated memory.
  const bool object = simobjc::isObject(arg);
  if (object && simobjc::isKindOf(object_getClass(arg), cls)) return true;
  const std::string error = object ? std::string("the argument is a ") +
                                         class_getName(object_getClass(arg)) + ", not an " + cls
                                   : std::string("the argument is not an object");
  simmac::recordCall(
      simmac::Record("menu_error").add("selector", sel_getName(op)).add("error", error));
  return false;
}

// The caller holds the lock and must release the returned old value after dropping it. Retaining
// first matters when old and new are the same object: its count goes up by one and back down,
// never through zero.
id replace(id& slot, id value) {
  simobjc::retain(value);
  return std::exchange(slot, value);
}

// NSImage
id imageWithSymbol(id cls, SEL op, id name, id /*description*/) {
  checkThread(op);
  if (!name) return nullptr;
  const std::string symbol = utf8(name);
  // A name listed in the configuration gets nil, the answer AppKit gives for a symbol the system
  // does not have.
  const auto missing = simmac::config().symbolsMissing;
  if (std::find(missing.begin(), missing.end(), symbol) != missing.end()) return nullptr;
  id image = simobjc::send(simobjc::send(cls, "alloc"), "init");
  {
    Lock g(model().mu);
    get<ImageData>(image).symbol = symbol;
  }
  return simobjc::autorelease(image);
}
void imageSetTemplate(id self, SEL op, BOOL value) {
  checkThread(op);
  Lock g(model().mu);
  get<ImageData>(self).isTemplate = value != 0;
}
BOOL imageIsTemplate(id self, SEL op) {
  checkThread(op);
  Lock g(model().mu);
  return get<ImageData>(self).isTemplate ? 1 : 0;
}
// The payload is deleted first, since object_dispose frees the memory that holds the pointer to
// it.
void imageDealloc(id self, SEL op) {
  checkThread(op);
  delete take<ImageData>(self);
  object_dispose(self);
}

// NSStatusBarButton
void buttonSetImage(id self, SEL op, id image) {
  checkThread(op);
  if (!argumentIs(image, "NSImage", op)) return;
  // Declared outside the locked block so that the release comes after it: dropping the last
  // reference runs the image's dealloc.
  id old;
  {
    Lock g(model().mu);
    old = replace(get<ButtonData>(self).image, image);
  }
  simobjc::release(old);
  markDirty();
}
// Answered without a retain: the button still owns the image, and a caller that wants to keep it
// past a later setImage: must retain it.
id buttonImage(id self, SEL op) {
  checkThread(op);
  Lock g(model().mu);
  return get<ButtonData>(self).image;
}
void buttonSetTitle(id self, SEL op, id title) {
  // Converted before the lock is taken, so that no message goes to the caller's string while the
  // model is locked.
  checkThread(op);
  std::optional<std::string> text;
  if (title) text = utf8(title);
  {
    Lock g(model().mu);
    get<ButtonData>(self).title = std::move(text);
  }
  markDirty();
}
id buttonTitle(id self, SEL op) {
  checkThread(op);
  std::string text;
  {
    Lock g(model().mu);
    text = get<ButtonData>(self).title.value_or("");  // a button's title is never nil
  }
  return nsString(text);
}
void buttonSetToolTip(id self, SEL op, id tip) {
  checkThread(op);
  std::optional<std::string> text;
  if (tip) text = utf8(tip);
  {
    Lock g(model().mu);
    get<ButtonData>(self).toolTip = std::move(text);
  }
  markDirty();
}
// Unlike the title, an unset tooltip is answered as nil.
id buttonToolTip(id self, SEL op) {
  checkThread(op);
  std::optional<std::string> text;
  {
    Lock g(model().mu);
    text = get<ButtonData>(self).toolTip;
  }
  return text ? nsString(*text) : nullptr;
}
void buttonDealloc(id self, SEL op) {
  checkThread(op);
  ButtonData* d = take<ButtonData>(self);
  if (d) simobjc::release(d->image);
  delete d;
  object_dispose(self);
}

// NSStatusBar and NSStatusItem
id systemStatusBar(id cls, SEL op) {
  checkThread(op);
  // Held across the creation, so two threads asking at once get the same status bar.
  Lock g(model().mu);
  if (!model().statusBar) model().statusBar = simobjc::send(cls, "new");  // never released
  return model().statusBar;
}
id statusItemWithLength(id /*self*/, SEL op, double length) {
  checkThread(op);
  // The reference from new is handed over by the autorelease at the end, while the button's is
  // kept in the payload and released in statusItemDealloc.
  id item = simobjc::sendClass("NSStatusItem", "new");
  id button = simobjc::sendClass("NSStatusBarButton", "new");
  {
    Lock g(model().mu);
    auto& d = get<StatusItemData>(item);
    d.length = length;
    d.button = button;
    // A later status item takes this place: an earlier one stays usable for its owner but is no
    // longer recorded or clickable.
    model().statusItem = item;
  }
  markDirty();
  return simobjc::autorelease(item);
}
id statusItemButton(id self, SEL op) {
  checkThread(op);
  Lock g(model().mu);
  return get<StatusItemData>(self).button;
}
void statusItemSetMenu(id self, SEL op, id menu) {
  checkThread(op);
  if (!argumentIs(menu, "NSMenu", op)) return;
  id old;
  {
    Lock g(model().mu);
    old = replace(get<StatusItemData>(self).menu, menu);
  }
  simobjc::release(old);
  markDirty();
}
id statusItemMenu(id self, SEL op) {
  checkThread(op);
  Lock g(model().mu);
  return get<StatusItemData>(self).menu;
}
void statusItemDealloc(id self, SEL op) {
  checkThread(op);
  StatusItemData* d = take<StatusItemData>(self);
  {
    Lock g(model().mu);
    // The comparison keeps the end of an older item from clearing a newer one. Without a status
    // item flushMenu writes nothing, so the disappearance itself leaves no record.
    if (model().statusItem == self) model().statusItem = nullptr;
  }
  if (d) {
    simobjc::release(d->button);
    simobjc::release(d->menu);
  }
  delete d;
  object_dispose(self);
}

// NSMenu
id menuInitWithTitle(id self, SEL op, id title) {
  checkThread(op);
  const std::string text = utf8(title);
  Lock g(model().mu);
  get<MenuData>(self).title = text;
  return self;
}
void menuSetAutoenables(id self, SEL op, BOOL value) {
  checkThread(op);
  Lock g(model().mu);
  get<MenuData>(self).autoenables = value != 0;
}
BOOL menuAutoenables(id self, SEL op) {
  checkThread(op);
  Lock g(model().mu);
  return get<MenuData>(self).autoenables ? 1 : 0;
}
void menuAddItem(id self, SEL op, id item) {
  checkThread(op);
  if (!item || !argumentIs(item, "NSMenuItem", op)) return;
  {
    Lock g(model().mu);
    auto& itemData = get<ItemData>(item);
    // An item belongs to one menu at a time. The refusal leaves both menus as they were and
    // returns before markDirty.
    if (itemData.menu) {
      // AppKit raises here and the run loop carries on without the item.
      simmac::recordCall(simmac::Record("menu_error")
                             .add("selector", sel_getName(op))
                             .add("error", "the item is in a menu already"));
      return;
    }
    // The back pointer and the menu's retain are set under the same lock, so an item whose menu is
    // set is always in that menu's list.
    itemData.menu = self;
    get<MenuData>(self).items.push_back(simobjc::retain(item));
  }
  markDirty();
}
void menuRemoveAllItems(id self, SEL op) {
  checkThread(op);
  // The list is emptied and the back pointers cleared under the lock, before anything is released,
  // because a release may run itemDealloc and, through a submenu, menuDealloc. An item the helper
  // still holds can then be added to a menu again.
  std::vector<id> items;
  {
    Lock g(model().mu);
    items.swap(get<MenuData>(self).items);
    for (id item : items) get<ItemData>(item).menu = nullptr;
  }
  for (id item : items) simobjc::release(item);
  markDirty();
}
long menuNumberOfItems(id self, SEL op) {
  checkThread(op);
  Lock g(model().mu);
  return static_cast<long>(get<MenuData>(self).items.size());
}
void menuDealloc(id self, SEL op) {
  checkThread(op);
  // Items may outlive the menu when someone else retains them, so their back pointers are cleared
  // before the menu's own references are given up.
  MenuData* d = take<MenuData>(self);
  if (d) {
    {
      Lock g(model().mu);
      for (id item : d->items) get<ItemData>(item).menu = nullptr;
    }
    for (id item : d->items) simobjc::release(item);
  }
  delete d;
  object_dispose(self);
  markDirty();
}

// NSMenuItem
id itemInitWithTitle(id self, SEL op, id title, SEL action, id key) {
  // Nothing is marked dirty here: a new item is in no menu yet, and menuAddItem marks the change
  // that makes it visible.
  checkThread(op);
  const std::string text = utf8(title);
  const std::string keyText = utf8(key);
  Lock g(model().mu);
  auto& d = get<ItemData>(self);
  d.title = text;
  d.action = action;
  d.keyEquivalent = keyText;
  return self;
}
id separatorItem(id cls, SEL op) {
  checkThread(op);
  id item = simobjc::send(simobjc::send(cls, "alloc"), "init");
  {
    Lock g(model().mu);
    auto& d = get<ItemData>(item);
    // The flag decides how the item is treated: the record shows a separator without title or
    // state, and click lookup skips it even when the title wanted is empty.
    d.separator = true;
    d.enabled = false;
  }
  return simobjc::autorelease(item);
}

// The member pointer is a template argument, so each property gets a function of its own with the
// plain signature a method needs, for example setTag: from the tag field. It stores the bare value
// and so suits numbers, selectors and unowned pointers; setSubmenu: has its own function because
// it retains.
template <class T, T ItemData::*field>
void itemSet(id self, SEL op, T value) {
  checkThread(op);
  {
    Lock g(model().mu);
    get<ItemData>(self).*field = value;
  }
  markDirty();
}
template <class T, T ItemData::*field>
T itemGet(id self, SEL op) {
  checkThread(op);
  Lock g(model().mu);
  return get<ItemData>(self).*field;
}
// Kept apart from the template because BOOL and the bool field are different types; a nonzero
// value counts as enabled.
void itemSetEnabled(id self, SEL op, BOOL value) {
  checkThread(op);
  {
    Lock g(model().mu);
    get<ItemData>(self).enabled = value != 0;
  }
  markDirty();
}
BOOL itemIsEnabled(id self, SEL op) {
  checkThread(op);
  Lock g(model().mu);
  return get<ItemData>(self).enabled ? 1 : 0;
}
BOOL itemIsSeparator(id self, SEL op) {
  checkThread(op);
  Lock g(model().mu);
  return get<ItemData>(self).separator ? 1 : 0;
}
void itemSetTitle(id self, SEL op, id title) {
  checkThread(op);
  const std::string text = utf8(title);
  {
    Lock g(model().mu);
    get<ItemData>(self).title = text;
  }
  markDirty();
}
id itemTitle(id self, SEL op) {
  checkThread(op);
  std::string text;
  {
    Lock g(model().mu);
    text = get<ItemData>(self).title;
  }
  return nsString(text);
}
void itemSetSubmenu(id self, SEL op, id submenu) {
  checkThread(op);
  if (!argumentIs(submenu, "NSMenu", op)) return;
  id old;
  {
    Lock g(model().mu);
    old = replace(get<ItemData>(self).submenu, submenu);
  }
  simobjc::release(old);
  markDirty();
}
void itemDealloc(id self, SEL op) {
  checkThread(op);
  ItemData* d = take<ItemData>(self);
  // Only the submenu is released, since the target was never retained. No menu can still list the
  // item here, as the list's own reference would have kept it alive.
  if (d) simobjc::release(d->submenu);
  delete d;
  object_dispose(self);
}

// The record of one menu's items; the caller holds model().mu.
std::string itemsJson(id menu, int depth) {
  std::string out = "[";
  // The top menu has depth 0, so levels 0 to 15 are written and a menu at level 16 appears as an
  // empty list. That ends the recursion for a menu nested in itself; a nil menu gives an empty
  // list too.
  if (menu && depth < kMaxMenuDepth) {
    for (id item : get<MenuData>(menu).items) {
      const auto& d = get<ItemData>(item);
      // More than the opening bracket means that an item came before, so a comma is due; this also
      // holds after a separator.
      if (out.size() > 1) out += ", ";
      if (d.separator) {
        out += simmac::Record().add("separator", true).text();
        continue;
      }
      simmac::Record r;
      r.add("title", d.title)
          .add("enabled", d.enabled)
          .add("state", static_cast<int64_t>(d.state))
          .add("tag", static_cast<int64_t>(d.tag));
      if (d.submenu) r.addRaw("submenu", itemsJson(d.submenu, depth + 1));
      out += r.text();
    }
  }
  return out + "]";
}

// The three keys are written in every case, with null for what is unset, so a reader need not test
// for their presence. The caller holds the lock.
std::string buttonJson(id button) {
  simmac::Record r;
  const ButtonData* d = button ? &get<ButtonData>(button) : nullptr;
  if (d && d->title) {
    r.add("title", *d->title);
  } else {
    r.addNull("title");
  }
  if (d && d->image) {
    r.add("image", get<ImageData>(d->image).symbol);
  } else {
    r.addNull("image");
  }
  if (d && d->toolTip) {
    r.add("tooltip", *d->toolTip);
  } else {
    r.addNull("tooltip");
  }
  return r.text();
}

// The cast drops the function's type, so nothing checks that its parameters match the selector it
// is registered for; a mismatch would show up only when the message is sent.
IMP imp(auto fn) { return reinterpret_cast<IMP>(fn); }

// The classes are registered by the constructor of a global object, during static initialization,
// so they exist before main looks them up.
struct Classes {
  Classes() {
    constexpr size_t size = sizeof(Box<char>);
    Class image = simobjc::defineClass("NSImage", "NSObject", size);
    addClassMethod(image,
                   "imageWithSystemSymbolName:accessibilityDescription:", imp(imageWithSymbol));
    addMethod(image, "setTemplate:", imp(imageSetTemplate));
    addMethod(image, "isTemplate", imp(imageIsTemplate));
    addMethod(image, "dealloc", imp(imageDealloc));

    Class button = simobjc::defineClass("NSStatusBarButton", "NSObject", size);
    addMethod(button, "setImage:", imp(buttonSetImage));
    addMethod(button, "image", imp(buttonImage));
    addMethod(button, "setTitle:", imp(buttonSetTitle));
    addMethod(button, "title", imp(buttonTitle));
    addMethod(button, "setToolTip:", imp(buttonSetToolTip));
    addMethod(button, "toolTip", imp(buttonToolTip));
    addMethod(button, "dealloc", imp(buttonDealloc));

    // The status bar has no payload, so an instance needs room for its class pointer alone; get
    // must not be used on one.
    Class bar = simobjc::defineClass("NSStatusBar", "NSObject", sizeof(Class));
    addClassMethod(bar, "systemStatusBar", imp(systemStatusBar));
    addMethod(bar, "statusItemWithLength:", imp(statusItemWithLength));

    Class item = simobjc::defineClass("NSStatusItem", "NSObject", size);
    addMethod(item, "button", imp(statusItemButton));
    addMethod(item, "setMenu:", imp(statusItemSetMenu));
    addMethod(item, "menu", imp(statusItemMenu));
    addMethod(item, "dealloc", imp(statusItemDealloc));

    Class menu = simobjc::defineClass("NSMenu", "NSObject", size);
    addMethod(menu, "initWithTitle:", imp(menuInitWithTitle));
    addMethod(menu, "setAutoenablesItems:", imp(menuSetAutoenables));
    addMethod(menu, "autoenablesItems", imp(menuAutoenables));
    addMethod(menu, "addItem:", imp(menuAddItem));
    addMethod(menu, "removeAllItems", imp(menuRemoveAllItems));
    addMethod(menu, "numberOfItems", imp(menuNumberOfItems));
    addMethod(menu, "dealloc", imp(menuDealloc));

    Class mi = simobjc::defineClass("NSMenuItem", "NSObject", size);
    addClassMethod(mi, "separatorItem", imp(separatorItem));
    addMethod(mi, "initWithTitle:action:keyEquivalent:", imp(itemInitWithTitle));
    addMethod(mi, "setTarget:", imp(itemSet<id, &ItemData::target>));
    addMethod(mi, "target", imp(itemGet<id, &ItemData::target>));
    addMethod(mi, "setAction:", imp(itemSet<SEL, &ItemData::action>));
    addMethod(mi, "action", imp(itemGet<SEL, &ItemData::action>));
    addMethod(mi, "setTag:", imp(itemSet<long, &ItemData::tag>));
    addMethod(mi, "tag", imp(itemGet<long, &ItemData::tag>));
    addMethod(mi, "setState:", imp(itemSet<long, &ItemData::state>));
    addMethod(mi, "state", imp(itemGet<long, &ItemData::state>));
    addMethod(mi, "setEnabled:", imp(itemSetEnabled));
    addMethod(mi, "isEnabled", imp(itemIsEnabled));
    addMethod(mi, "setTitle:", imp(itemSetTitle));
    addMethod(mi, "title", imp(itemTitle));
    addMethod(mi, "setSubmenu:", imp(itemSetSubmenu));
    addMethod(mi, "submenu", imp(itemGet<id, &ItemData::submenu>));
    addMethod(mi, "isSeparatorItem", imp(itemIsSeparator));
    addMethod(mi, "dealloc", imp(itemDealloc));
  }
} classes;

}  // namespace

// Setting the flag writes nothing by itself, so several changes within one unit of work end up in
// a single record.
void markDirty() { model().dirty = true; }

void flushMenu() {
  Model& m = model();
  // The flag is cleared before the tree is read: a change made by another thread meanwhile sets it
  // again and is picked up by the next flush.
  if (!m.dirty.exchange(false)) return;
  Lock g(m.mu);
  // The cleared flag loses nothing here, as creating a status item marks the model dirty again.
  if (!m.statusItem) return;
  const auto& item = get<StatusItemData>(m.statusItem);
  simmac::Record r("menu");
  r.addRaw("button", buttonJson(item.button)).addRaw("items", itemsJson(item.menu, 0));
  std::string text = r.text();
  // A change that was undone gives the same text: a title set from A to B and back to A within one
  // unit adds no record.
  if (text == m.lastRecord) return;
  m.lastRecord = std::move(text);
  simmac::recordCall(r);
}

// Walks one menu level per title. For the path Settings, Log the first step finds Settings and
// moves to its submenu; the second finds Log, the last title, and fills in the result. The lock is
// held throughout, so the tree cannot change during the walk.
ClickTarget clickTarget(const std::vector<std::string>& path) {
  Lock g(model().mu);
  ClickTarget t;
  if (!model().statusItem || path.empty()) return t;
  id menu = get<StatusItemData>(model().statusItem).menu;
  for (size_t i = 0; i < path.size(); ++i) {
    // Reached when the status item has no menu, or when the path goes on below an item that has no
    // submenu.
    if (!menu) return t;
    id found = nullptr;
    for (id item : get<MenuData>(menu).items) {
      const auto& d = get<ItemData>(item);
      // When titles repeat, the first match in menu order wins, even if it is disabled and a later
      // one is not.
      if (!d.separator && d.title == path[i]) {
        found = item;
        break;
      }
    }
    if (!found) return t;
    // A disabled item cannot be chosen, nor can its submenu be opened.
    const auto& d = get<ItemData>(found);
    if (!d.enabled) return t;
    if (i + 1 < path.size()) {
      menu = d.submenu;
      continue;
    }
    // An item with a submenu opens it rather than sending an action, so a path ending there
    // reaches nothing.
    if (d.submenu || !d.target || !d.action) return t;
    t.found = true;
    // The retain keeps the sender alive while its action runs, even if that action empties the
    // menu. The target is handed over without one, so its owner has to keep it alive.
    t.item = simobjc::retain(found);
    t.target = d.target;
    t.action = d.action;
  }
  return t;
}

}  // namespace simappkit

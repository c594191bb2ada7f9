// Menus as plain data: the application menu and the tray menu are built as
// these records and handed to the desktop layer, which makes the real ones.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform {

class AppHandle;

// Items whose behaviour the desktop layer supplies.
enum class StandardItem { about, quit, undo, redo, cut, copy, paste, select_all, minimize, close_window };

struct MenuItem {
  enum class Kind { text, separator, submenu, standard };
  Kind kind = Kind::text;
  std::string id;           // text items: what the menu handler is told
  std::string label;
  std::string accelerator;  // GTK's form ("<Primary>q"); empty for none
  StandardItem standard = StandardItem::about;
  std::vector<MenuItem> items;  // a submenu's items

  static MenuItem text(std::string id, std::string label, std::string accelerator = {});
  static MenuItem separator();
  static MenuItem submenu(std::string label, std::vector<MenuItem> items);
  static MenuItem standard_item(StandardItem which, std::string label, std::string accelerator = {});
};

// The top-level items of a menu bar, or the items of a tray menu.
using Menu = std::vector<MenuItem>;

// Called on the main thread with the chosen item's id.
using MenuHandler = std::function<void(AppHandle& app, std::string_view id)>;

// "CmdOrCtrl+Q" → "<Primary>q". None when the text can't be read.
std::optional<std::string> parse_accelerator(std::string_view text);

// The desktop layer's standard menu bar: an application submenu (About,
// Quit), then Edit and Window.
Menu standard_menu(std::string_view product_name);

// The tray item: an icon in the desktop's StatusNotifier area with a menu.
struct TrayOptions {
  std::string id;
  std::string tooltip;
  // A monochrome symbolic SVG, recoloured by the panel like any symbolic icon.
  std::string icon_svg;
  Menu menu;
  MenuHandler on_menu;
  // When add_tray failed for want of a StatusNotifier host and one comes
  // later: called on the main thread once the item is shown after all.
  std::function<void(AppHandle& app)> on_shown;
};

}  // namespace vantrel::platform
